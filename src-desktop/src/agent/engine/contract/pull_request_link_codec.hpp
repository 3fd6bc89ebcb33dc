/*
 * Declares the JSON tables for the thread pull-request link records: the spellings of the link
 * source and, for each record, its name and an ordered list of keys bound to members, some with a
 * presence rule. The link record holds the snapshot and stack records as optional members. It
 * takes the key record through json::flatten rather than under a named key. The codecs are built
 * elsewhere from these tables, so a change here changes every written and read form of these
 * records.
 */
#pragma once

// The JSON tables of pull_request_link.hpp's records: their keys in order, presence rules,
// spellings and tags. Only pull_request_link.cpp, which builds their readers and writers, and the
// tests that look at the tables include this; every other unit reads and writes these records
// through the codecs pull_request_link.hpp declares.

#include "agent/engine/contract/pull_request_link.hpp"
#include "model/json/declare.hpp"

template <>
struct json::Enum<agent::engine::contract::ThreadPullRequestLinkSource> {
  static constexpr std::string_view name = "ThreadPullRequestLinkSource";
  // Six spellings, written exactly as they stand; "stack-dismissed" keeps its hyphen, so renaming
  // a word changes what is written and accepted for that source.
  static constexpr std::array<std::string_view, 6> words{"manual", "created",         "agent",
                                                         "stack",  "stack-dismissed", "branch"};
};

template <>
struct json::Record<agent::engine::contract::ThreadPullRequestKey> {
  using T = agent::engine::contract::ThreadPullRequestKey;
  static constexpr std::string_view name = "ThreadPullRequestKey";
  static constexpr auto fields = std::tuple{
      json::field("host", &T::host),
      json::field("repository", &T::repository),
      json::field("number", &T::number),
  };
};

template <>
struct json::Record<agent::engine::contract::ThreadPullRequestSnapshot> {
  using T = agent::engine::contract::ThreadPullRequestSnapshot;
  static constexpr std::string_view name = "ThreadPullRequestSnapshot";
  // updatedAt uses json::nullable, while closedAt and mergedAt use json::omit_absent, so the two
  // groups follow different presence rules; the other six keys carry no rule at all.
  static constexpr auto fields = std::tuple{
      json::field("state", &T::state),
      json::field("title", &T::title),
      json::field("headBranch", &T::head_branch),
      json::field("baseBranch", &T::base_branch),
      json::field("isDraft", &T::is_draft),
      json::field("updatedAt", &T::updated_at, json::nullable),
      json::field("syncedAt", &T::synced_at),
      json::field("closedAt", &T::closed_at, json::omit_absent),
      json::field("mergedAt", &T::merged_at, json::omit_absent),
  };
};

template <>
struct json::Record<agent::engine::contract::ThreadPullRequestStackLayer> {
  using T = agent::engine::contract::ThreadPullRequestStackLayer;
  static constexpr std::string_view name = "ThreadPullRequestStackLayer";
  static constexpr auto fields = std::tuple{
      json::field("number", &T::number),
      json::field("headBranch", &T::head_branch),
      json::field("state", &T::state),
  };
};

template <>
struct json::Record<agent::engine::contract::ThreadPullRequestStack> {
  using T = agent::engine::contract::ThreadPullRequestStack;
  static constexpr std::string_view name = "ThreadPullRequestStack";
  static constexpr auto fields = std::tuple{
      json::field("kind", &T::kind), json::field("id", &T::id),     json::field("number", &T::number),
      json::field("url", &T::url),   json::field("base", &T::base), json::field("layers", &T::layers),
  };
};

template <>
struct json::Record<agent::engine::contract::ThreadPullRequestLink> {
  using T = agent::engine::contract::ThreadPullRequestLink;
  static constexpr std::string_view name = "ThreadPullRequestLink";
  // Keys run in this table's order: the flattened key first, then url, source and linkedAt, then
  // the two nullable records and the optional title.
  static constexpr auto fields = std::tuple{
      json::flatten(&T::key),
      json::field("url", &T::url),
      json::field("source", &T::source),
      json::field("linkedAt", &T::linked_at),
      json::field("snapshot", &T::snapshot, json::nullable),
      json::field("stack", &T::stack, json::nullable),
      json::field("title", &T::title, json::omit_absent),
  };
};
