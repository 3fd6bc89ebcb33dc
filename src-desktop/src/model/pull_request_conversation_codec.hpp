/*
 * Each conversation type gets its JSON shape from a specialization here. json::Enum gives
 * ReviewState a spelling for each enumerator. Each json::Record pairs camelCase keys with member
 * pointers, in the order the keys are written, and may add a presence rule. The tables nest: a
 * thread's comments are written through the comment table, and a thread's side through the
 * DiffSide table in repository_codec.hpp.
 */
#pragma once

// The JSON tables of pull_request_conversation.hpp's records: their keys in order, presence rules,
// spellings and tags. Only pull_request_conversation.cpp, which builds their readers and writers,
// and the tests that look at the tables include this; every other unit reads and writes these
// records through the codecs pull_request_conversation.hpp declares.

#include "model/pull_request_conversation.hpp"
#include "model/json/declare.hpp"

template <>
struct json::Enum<model::ReviewState> {
  static constexpr std::string_view name = "ReviewState";
  // A word's position in this array is what ties it to an enumerator, as change_kind_word shows
  // for ChangeKind, so the order must follow ReviewState's declaration; "changes_requested" keeps
  // its underscore, unlike the records' camelCase keys.
  static constexpr std::array<std::string_view, 4> words{"approved", "changes_requested", "commented", "dismissed"};
};

template <>
struct json::Record<model::PullRequestComment> {
  using T = model::PullRequestComment;
  static constexpr std::string_view name = "PullRequestComment";
  // The presence rules differ: with json::nullable an empty author is written as "author": null,
  // while json::omit_absent drops the "authorIsBot" key entirely when the forge gave no answer.
  // Fields with no rule are plain members.
  static constexpr auto fields = std::tuple{
      json::field("id", &T::id),
      json::field("author", &T::author, json::nullable),
      json::field("authorAvatarUrl", &T::author_avatar_url, json::nullable),
      json::field("authorIsBot", &T::author_is_bot, json::omit_absent),
      json::field("body", &T::body),
      json::field("createdAt", &T::created_at),
      json::field("url", &T::url, json::nullable),
      json::field("system", &T::system),
  };
};

template <>
struct json::Record<model::PullRequestReview> {
  using T = model::PullRequestReview;
  static constexpr std::string_view name = "PullRequestReview";
  // Same layout as a comment's, ending with the state word, e.g. ReviewState::dismissed written as
  // "dismissed".
  static constexpr auto fields = std::tuple{
      json::field("id", &T::id),
      json::field("author", &T::author, json::nullable),
      json::field("authorAvatarUrl", &T::author_avatar_url, json::nullable),
      json::field("authorIsBot", &T::author_is_bot, json::omit_absent),
      json::field("body", &T::body),
      json::field("createdAt", &T::created_at),
      json::field("url", &T::url, json::nullable),
      json::field("state", &T::state),
  };
};

template <>
struct json::Record<model::PullRequestThread> {
  using T = model::PullRequestThread;
  static constexpr std::string_view name = "PullRequestThread";
  // A thread's comments are written as an array through the comment table above, so each comment
  // drops its own "authorIsBot" when unknown.
  static constexpr auto fields = std::tuple{
      json::field("id", &T::id),
      json::field("path", &T::path, json::nullable),
      json::field("line", &T::line, json::nullable),
      json::field("side", &T::side, json::nullable),
      json::field("resolved", &T::resolved, json::nullable),
      json::field("outdated", &T::outdated),
      json::field("diffHunk", &T::diff_hunk, json::nullable),
      json::field("comments", &T::comments),
      json::field("incomplete", &T::incomplete),
  };
};

template <>
struct json::Record<model::PullRequestConversation> {
  using T = model::PullRequestConversation;
  static constexpr std::string_view name = "PullRequestConversation";
  // Only the key names and order live here; the conversation's Codec is declared by hand in
  // pull_request_conversation.hpp, with its write defined in pull_request_conversation.cpp.
  static constexpr auto fields = std::tuple{
      json::field("comments", &T::comments),
      json::field("reviews", &T::reviews),
      json::field("threads", &T::threads),
      json::field("incomplete", &T::incomplete),
      json::field("unavailable", &T::unavailable),
  };
};
