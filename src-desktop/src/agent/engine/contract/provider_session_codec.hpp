/*
 * Each session-related record and status enum in provider_session.hpp is described here to the
 * JSON codec. An enum lists its spellings. A record lists its fields as key, member pointer and,
 * where needed, a presence rule. Keys are camelCase forms of the member names and follow the
 * members' declaration order. Types from other headers, such as ProviderRef, the capability
 * matrix, times and token usage, are named here only by member, and their own layouts are defined
 * where those types are.
 */
#pragma once

// The JSON tables of provider_session.hpp's records: their keys in order, presence rules, spellings
// and tags. Only provider_session.cpp, which builds their readers and writers, and the tests that
// look at the tables include this; every other unit reads and writes these records through the
// codecs provider_session.hpp declares.

#include "agent/engine/contract/provider_session.hpp"
#include "model/json/declare.hpp"

template <>
struct json::Enum<agent::engine::contract::ProviderSessionStatus> {
  static constexpr std::string_view name = "ProviderSessionStatus";
  // Spellings equal the enumerator names in declaration order. Keep the count of six in step with
  // the enum.
  static constexpr std::array<std::string_view, 6> words{"starting", "ready", "running", "waiting", "stopped", "error"};
};

template <>
struct json::Record<agent::engine::contract::ProviderSession> {
  using T = agent::engine::contract::ProviderSession;
  static constexpr std::string_view name = "ProviderSession";
  // model and lastError are the only optional members, and both take nullable. The rest are plain,
  // including the capability matrix and the two times.
  static constexpr auto fields = std::tuple{
      json::field("id", &T::id),
      json::field("driver", &T::driver),
      json::field("providerInstanceId", &T::provider_instance_id),
      json::field("status", &T::status),
      json::field("cwd", &T::cwd),
      json::field("model", &T::model, json::nullable),
      json::field("capabilities", &T::capabilities),
      json::field("createdAt", &T::created_at),
      json::field("updatedAt", &T::updated_at),
      json::field("lastError", &T::last_error, json::nullable),
  };
};

template <>
struct json::Record<agent::engine::contract::ProviderSessionDetached> {
  using T = agent::engine::contract::ProviderSessionDetached;
  static constexpr std::string_view name = "ProviderSessionDetached";
  // reason takes omit_absent, unlike the nullable optional strings of ProviderSession, so these
  // two records handle a missing optional string under different rules.
  static constexpr auto fields = std::tuple{
      json::field("providerSessionId", &T::provider_session_id),
      json::field("detachedAt", &T::detached_at),
      json::field("reason", &T::reason, json::omit_absent),
  };
};

template <>
struct json::Enum<agent::engine::contract::ProviderThreadStatus> {
  static constexpr std::string_view name = "ProviderThreadStatus";
  // The not_loaded spelling keeps the enumerator's underscore; only record keys use camelCase.
  static constexpr std::array<std::string_view, 6> words{"not_loaded", "idle", "active", "archived", "closed", "error"};
};

template <>
struct json::Record<agent::engine::contract::ProviderThread> {
  using T = agent::engine::contract::ProviderThread;
  static constexpr std::string_view name = "ProviderThread";
  // Four presence rules appear here. handoffIds takes defaulted. The session, app thread, owner,
  // both native references and both run ordinals take nullable. The task list takes omit_empty,
  // and contextUsage and nativeMetadata take omit_absent. handoffIds leads because it is the
  // struct's first member.
  static constexpr auto fields = std::tuple{
      json::field("handoffIds", &T::handoff_ids, json::defaulted),
      json::field("id", &T::id),
      json::field("driver", &T::driver),
      json::field("providerInstanceId", &T::provider_instance_id),
      json::field("providerSessionId", &T::provider_session_id, json::nullable),
      json::field("appThreadId", &T::app_thread_id, json::nullable),
      json::field("ownerNodeId", &T::owner_node_id, json::nullable),
      json::field("nativeThreadRef", &T::native_thread_ref, json::nullable),
      json::field("nativeConversationHeadRef", &T::native_conversation_head_ref, json::nullable),
      json::field("status", &T::status),
      json::field("firstRunOrdinal", &T::first_run_ordinal, json::nullable),
      json::field("lastRunOrdinal", &T::last_run_ordinal, json::nullable),
      json::field("pendingBackgroundTasks", &T::pending_background_tasks, json::omit_empty),
      json::field("contextUsage", &T::context_usage, json::omit_absent),
      json::field("nativeMetadata", &T::native_metadata, json::omit_absent),
      json::field("createdAt", &T::created_at),
      json::field("updatedAt", &T::updated_at),
  };
};

template <>
struct json::Enum<agent::engine::contract::ProviderTurnStatus> {
  static constexpr std::string_view name = "ProviderTurnStatus";
  // The order matters beyond spelling, because provider_session.hpp treats completed and every
  // status after it as a finished turn. Where a new status is placed therefore changes that set.
  static constexpr std::array<std::string_view, 6> words{"pending",     "running", "completed",
                                                         "interrupted", "failed",  "cancelled"};
};

template <>
struct json::Record<agent::engine::contract::ProviderTurn> {
  using T = agent::engine::contract::ProviderTurn;
  static constexpr std::string_view name = "ProviderTurn";
  // Of the five optional members, only tokenUsage takes omit_absent; the run attempt, the native
  // turn reference and both times take nullable. ordinal is plain and defaults to 0 in the struct.
  static constexpr auto fields = std::tuple{
      json::field("id", &T::id),
      json::field("providerThreadId", &T::provider_thread_id),
      json::field("nodeId", &T::node_id),
      json::field("runAttemptId", &T::run_attempt_id, json::nullable),
      json::field("nativeTurnRef", &T::native_turn_ref, json::nullable),
      json::field("ordinal", &T::ordinal),
      json::field("status", &T::status),
      json::field("startedAt", &T::started_at, json::nullable),
      json::field("completedAt", &T::completed_at, json::nullable),
      json::field("tokenUsage", &T::token_usage, json::omit_absent),
  };
};
