/*
 * Tables that tell the shared JSON codec how each review-action type maps to JSON. Enumerations
 * become word lists, and records become ordered lists of key and member with presence flags. Keys
 * are camelCase while members are snake_case, so "headOid" fills head_oid. An unflagged field is
 * required, as with "branchBases" in the request-targets table. nullable marks the std::optional
 * members, defaulted marks the review's body and comments, and omit_absent marks the review
 * error's count.
 */
#pragma once

// The JSON tables of review_actions.hpp's records: their keys in order, presence rules, spellings
// and tags. Only review_actions.cpp, which builds their readers and writers, and the tests that
// look at the tables include this; every other unit reads and writes these records through the
// codecs review_actions.hpp declares.

#include "model/review_actions.hpp"
#include "model/json/declare.hpp"

template <>
struct json::Enum<model::ReviewVerdict> {
  static constexpr std::string_view name = "ReviewVerdict";
  // One word per enumerator, in declaration order, three for three. Unlike the record keys,
  // request_changes keeps its underscore.
  static constexpr std::array<std::string_view, 3> words{"comment", "approve", "request_changes"};
};

template <>
struct json::Record<model::ReviewLineComment> {
  using T = model::ReviewLineComment;
  static constexpr std::string_view name = "ReviewLineComment";
  // The four nullable keys are the optional members. "side" carries no flag, so it must be present
  // even though the struct defaults it to right, and so must "line" and "body".
  static constexpr auto fields = std::tuple{
      json::field("path", &T::path),
      json::field("oldPath", &T::old_path, json::nullable),
      json::field("side", &T::side),
      json::field("line", &T::line),
      json::field("startLine", &T::start_line, json::nullable),
      json::field("startSide", &T::start_side, json::nullable),
      json::field("pairedLine", &T::paired_line, json::nullable),
      json::field("body", &T::body),
  };
};

template <>
struct json::Record<model::PullRequestReviewInput> {
  using T = model::PullRequestReviewInput;
  static constexpr std::string_view name = "PullRequestReviewInput";
  // Only "body" and "comments" may be left out: an input with no "comments" key reads as a review
  // with no line comments. "verdict" and the identifying keys are all required.
  static constexpr auto fields = std::tuple{
      json::field("number", &T::number),
      json::field("url", &T::url),
      json::field("headOid", &T::head_oid),
      json::field("accountLogin", &T::account_login),
      json::field("verdict", &T::verdict),
      json::field("body", &T::body, json::defaulted),
      json::field("comments", &T::comments, json::defaulted),
  };
};

template <>
struct json::Record<model::PullRequestCommentInput> {
  using T = model::PullRequestCommentInput;
  static constexpr std::string_view name = "PullRequestCommentInput";
  // "threadId" given as null or left out reads as an empty thread_id, which makes this a top-level
  // comment. "body" is required here, unlike in the review input.
  static constexpr auto fields = std::tuple{
      json::field("number", &T::number),
      json::field("url", &T::url),
      json::field("accountLogin", &T::account_login),
      json::field("body", &T::body),
      json::field("threadId", &T::thread_id, json::nullable),
  };
};

template <>
struct json::Record<model::PullRequestThreadResolveInput> {
  using T = model::PullRequestThreadResolveInput;
  static constexpr std::string_view name = "PullRequestThreadResolveInput";
  // Here "threadId" is required, and so is "resolved": a missing key fails the read rather than
  // taking the member's false.
  static constexpr auto fields = std::tuple{
      json::field("number", &T::number),
      json::field("url", &T::url),
      json::field("accountLogin", &T::account_login),
      json::field("threadId", &T::thread_id),
      json::field("resolved", &T::resolved),
  };
};

template <>
struct json::Record<model::PullRequestFileViewedInput> {
  using T = model::PullRequestFileViewedInput;
  static constexpr std::string_view name = "PullRequestFileViewedInput";
  // "viewed" is required like "resolved" above, so clearing a mark needs an explicit false.
  static constexpr auto fields = std::tuple{
      json::field("number", &T::number),
      json::field("url", &T::url),
      json::field("accountLogin", &T::account_login),
      json::field("path", &T::path),
      json::field("viewed", &T::viewed),
  };
};

template <>
struct json::Enum<model::PullRequestReviewCode> {
  static constexpr std::string_view name = "PullRequestReviewCode";
  // Eleven words in the enumerators' order, one for each PullRequestReviewCode.
  static constexpr std::array<std::string_view, 11> words{
      "authentication", "forbidden",           "context_changed", "head_changed", "not_open",        "invalid_input",
      "verdict_unavailable", "rate_limited", "rejected",         "failed",       "outcome_unknown",
  };
};

template <>
struct json::Record<model::PullRequestReviewError> {
  using T = model::PullRequestReviewError;
  static constexpr std::string_view name = "PullRequestReviewError";
  // "code" is required. omit_absent drops "posted" from the output when no count was set, so a
  // plain failure writes only "code".
  static constexpr auto fields = std::tuple{
      json::field("code", &T::code),
      json::field("posted", &T::posted, json::omit_absent),
  };
};

template <>
struct json::Enum<model::PullRequestCommentError> {
  static constexpr std::string_view name = "PullRequestCommentError";
  // Nine words in enumerator order. They share the first three and the last four words with the
  // other failure lists, and differ only between them.
  static constexpr std::array<std::string_view, 9> words{
      "authentication", "forbidden", "context_changed", "invalid_body",   "thread_unavailable",
      "rate_limited",   "rejected",  "failed",          "outcome_unknown",
  };
};

template <>
struct json::Enum<model::PullRequestThreadResolveError> {
  static constexpr std::string_view name = "PullRequestThreadResolveError";
  static constexpr std::array<std::string_view, 8> words{
      "authentication", "forbidden", "context_changed", "thread_unavailable",
      "rate_limited",   "rejected",  "failed",          "outcome_unknown",
  };
};

template <>
struct json::Enum<model::PullRequestFileViewedError> {
  static constexpr std::string_view name = "PullRequestFileViewedError";
  // Eight words; "unsupported" stands where the thread-resolve list has "thread_unavailable".
  static constexpr std::array<std::string_view, 8> words{
      "authentication", "forbidden", "context_changed", "unsupported",
      "rate_limited",   "rejected",  "failed",          "outcome_unknown",
  };
};
