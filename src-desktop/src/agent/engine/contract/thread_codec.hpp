/*
 * Specialises json::Enum, json::Record or json::Union for each type thread.hpp reads and writes.
 * Each table gives a name and then either the enum's words, the record's fields or the union's tag
 * key and words. A record field pairs a JSON key with a member pointer and, for most optional
 * members, a presence flag. Renaming a key or changing a flag here changes the text of every
 * thread record written afterwards, and also which stored texts still read.
 */
#pragma once

// The JSON tables of thread.hpp's records: their keys in order, presence rules, spellings and tags.
// Only thread.cpp, which builds their readers and writers, and the tests that look at the tables
// include this; every other unit reads and writes these records through the codecs thread.hpp
// declares.

#include "agent/engine/contract/thread.hpp"
#include "model/json/declare.hpp"

template <>
struct json::Enum<agent::engine::contract::ThreadRelationship> {
  static constexpr std::string_view name = "ThreadRelationship";
  // Each word sits at its enumerator's position (fork is 0, subagent is 1). A new enumerator
  // therefore needs its word at the same index and the array size raised with it.
  static constexpr std::array<std::string_view, 2> words{"fork", "subagent"};
};

template <>
struct json::Enum<agent::engine::contract::SettledOverride> {
  static constexpr std::string_view name = "SettledOverride";
  static constexpr std::array<std::string_view, 2> words{"settled", "active"};
};

template <>
struct json::Enum<agent::engine::contract::UnsettleReason> {
  static constexpr std::string_view name = "UnsettleReason";
  static constexpr std::array<std::string_view, 1> words{"user"};
};

template <>
struct json::Record<agent::engine::contract::AppThreadLineage> {
  using T = agent::engine::contract::AppThreadLineage;
  static constexpr std::string_view name = "AppThreadLineage";
  // rootThreadId has no presence flag, unlike the two parent fields. It is a plain string that
  // every lineage carries, parent or not.
  static constexpr auto fields = std::tuple{
      json::field("parentThreadId", &T::parent_thread_id, json::nullable),
      json::field("relationshipToParent", &T::relationship_to_parent, json::nullable),
      json::field("rootThreadId", &T::root_thread_id),
  };
};

template <>
struct json::Record<agent::engine::contract::NodeForkSource> {
  using T = agent::engine::contract::NodeForkSource;
  static constexpr std::string_view name = "NodeForkSource";
  static constexpr auto fields = std::tuple{json::field("nodeId", &T::node_id)};
};

template <>
struct json::Union<agent::engine::contract::ThreadForkSource> {
  static constexpr std::string_view name = "ThreadForkSource";
  static constexpr std::string_view tag = "type";
  // The tag key "type" and the word "node" name the variant's single alternative, NodeForkSource.
  // A new alternative needs its word appended at its variant index.
  static constexpr std::array<std::string_view, 1> words{"node"};
};

template <>
struct json::Record<agent::engine::contract::LimitRecovery> {
  using T = agent::engine::contract::LimitRecovery;
  static constexpr std::string_view name = "LimitRecovery";
  // requestId is the only member with a flag. autoResume here is a plain bool, unlike the optional
  // autoResume of LimitRecoveryUpdate.
  static constexpr auto fields = std::tuple{
      json::field("requestId", &T::request_id, json::omit_absent),
      json::field("runId", &T::run_id),
      json::field("resetAt", &T::reset_at),
      json::field("autoResume", &T::auto_resume),
  };
};

template <>
struct json::Record<agent::engine::contract::LimitRecoveryUpdate> {
  using T = agent::engine::contract::LimitRecoveryUpdate;
  static constexpr std::string_view name = "LimitRecoveryUpdate";
  // Uses the same runId and resetAt keys as LimitRecovery but has no requestId. Here autoResume is
  // optional and carries the omit_absent flag.
  static constexpr auto fields = std::tuple{
      json::field("runId", &T::run_id),
      json::field("resetAt", &T::reset_at),
      json::field("autoResume", &T::auto_resume, json::omit_absent),
  };
};

template <>
struct json::Record<agent::engine::contract::AppThread> {
  using T = agent::engine::contract::AppThread;
  static constexpr std::string_view name = "AppThread";
  // Keys follow AppThread's member order. The optionals use two different flags: pullRequests,
  // limitRecovery and unsettledAt are omit_absent, and the other six are nullable. Moving a field
  // from one flag to the other changes how stored threads are written and read.
  static constexpr auto fields = std::tuple{
      json::field("createdBy", &T::created_by),
      json::field("creationSource", &T::creation_source),
      json::field("id", &T::id),
      json::field("title", &T::title),
      json::field("providerInstanceId", &T::provider_instance_id),
      json::field("modelSelection", &T::model_selection),
      json::field("runtimeMode", &T::runtime_mode),
      json::field("interactionMode", &T::interaction_mode),
      json::field("branch", &T::branch, json::nullable),
      json::field("worktreePath", &T::worktree_path),
      json::field("pullRequests", &T::pull_requests, json::omit_absent),
      json::field("limitRecovery", &T::limit_recovery, json::omit_absent),
      json::field("activeProviderThreadId", &T::active_provider_thread_id, json::nullable),
      json::field("lineage", &T::lineage),
      json::field("forkedFrom", &T::forked_from, json::nullable),
      json::field("createdAt", &T::created_at),
      json::field("updatedAt", &T::updated_at),
      json::field("archivedAt", &T::archived_at, json::nullable),
      json::field("settledOverride", &T::settled_override, json::nullable),
      json::field("settledAt", &T::settled_at, json::nullable),
      json::field("unsettledAt", &T::unsettled_at, json::omit_absent),
  };
};
