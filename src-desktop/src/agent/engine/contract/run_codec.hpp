/*
 * Maps each record and enumeration of run.hpp to its JSON form. Each Enum specialization gives a
 * type's name and the words its enumerators are written as. Each Record specialization gives a
 * name and a tuple of fields, each pairing a camelCase key with a member pointer and, for optional
 * members, a presence rule: nullable or omit_absent. run.cpp builds the codecs that run.hpp's
 * JSON_CODEC lines declare from these tables, so a member added to a struct there is not read or
 * written until it gets a field here. Members whose types come from other headers, such as
 * model_selection or created_by, are written through those types' own codecs.
 */
#pragma once

// The JSON tables of run.hpp's records: their keys in order, presence rules, spellings and tags.
// Only run.cpp, which builds their readers and writers, and the tests that look at the tables
// include this; every other unit reads and writes these records through the codecs run.hpp
// declares.

#include "agent/engine/contract/run.hpp"
#include "model/json/declare.hpp"

// The words follow RunStatus's declaration order one for one, ten for ten. An enumerator added or
// moved in run.hpp needs the same change here and a matching array size.
template <>
struct json::Enum<agent::engine::contract::RunStatus> {
  // The same string as the third argument of this type's JSON_CODEC line in run.hpp, as with every
  // name in this file.
  static constexpr std::string_view name = "RunStatus";
  static constexpr std::array<std::string_view, 10> words{"preparing", "queued",     "starting",    "running",
                                                          "waiting",   "completed",  "interrupted", "failed",
                                                          "cancelled", "rolled_back"};
};

// Six words for the six QueueHoldReason enumerators, in order. Run's queueHoldReason key is
// written as one of them.
template <>
struct json::Enum<agent::engine::contract::QueueHoldReason> {
  static constexpr std::string_view name = "QueueHoldReason";
  static constexpr std::array<std::string_view, 6> words{"edited",        "stopped",   "turn_failed",
                                                         "session_ended", "restarted", "delivery_unconfirmed"};
};

template <>
struct json::Record<agent::engine::contract::Run> {
  using T = agent::engine::contract::Run;
  static constexpr std::string_view name = "Run";
  // Keys follow Run's member order, so contextHandoffId comes first in the object and checkpointId
  // last. The three queue keys (queuePosition, queueHeld, queueHoldReason) take omit_absent, while
  // every other optional of Run takes nullable. Plain members such as id, ordinal and requestedAt
  // are required keys.
  static constexpr auto fields = std::tuple{
      json::field("contextHandoffId", &T::context_handoff_id, json::nullable),
      json::field("id", &T::id),
      json::field("threadId", &T::thread_id),
      json::field("ordinal", &T::ordinal),
      json::field("providerInstanceId", &T::provider_instance_id),
      json::field("modelSelection", &T::model_selection),
      json::field("providerThreadId", &T::provider_thread_id, json::nullable),
      json::field("userMessageId", &T::user_message_id),
      json::field("rootNodeId", &T::root_node_id, json::nullable),
      json::field("activeAttemptId", &T::active_attempt_id, json::nullable),
      json::field("status", &T::status),
      json::field("queuePosition", &T::queue_position, json::omit_absent),
      json::field("queueHeld", &T::queue_held, json::omit_absent),
      json::field("queueHoldReason", &T::queue_hold_reason, json::omit_absent),
      json::field("requestedAt", &T::requested_at),
      json::field("startedAt", &T::started_at, json::nullable),
      json::field("completedAt", &T::completed_at, json::nullable),
      json::field("checkpointId", &T::checkpoint_id, json::nullable),
  };
};

// Four words in declaration order; initial, first, matches RunAttempt's default reason.
template <>
struct json::Enum<agent::engine::contract::RunAttemptReason> {
  static constexpr std::string_view name = "RunAttemptReason";
  static constexpr std::array<std::string_view, 4> words{"initial", "steering_restart", "retry", "provider_recovery"};
};

// Seven words in declaration order. Superseded, last, has no counterpart among the RunStatus
// words.
template <>
struct json::Enum<agent::engine::contract::RunAttemptStatus> {
  static constexpr std::string_view name = "RunAttemptStatus";
  static constexpr std::array<std::string_view, 7> words{"pending", "running",   "completed", "interrupted",
                                                         "failed",  "cancelled", "superseded"};
};

template <>
struct json::Record<agent::engine::contract::RunAttempt> {
  using T = agent::engine::contract::RunAttempt;
  static constexpr std::string_view name = "RunAttempt";
  // nativeThreadId is this record's one omit_absent key, while providerTurnId, startedAt and
  // completedAt are nullable. rootNodeId and providerThreadId, optional on Run, are required plain
  // strings here.
  static constexpr auto fields = std::tuple{
      json::field("id", &T::id),
      json::field("nativeThreadId", &T::native_thread_id, json::omit_absent),
      json::field("runId", &T::run_id),
      json::field("attemptOrdinal", &T::attempt_ordinal),
      json::field("rootNodeId", &T::root_node_id),
      json::field("providerInstanceId", &T::provider_instance_id),
      json::field("providerThreadId", &T::provider_thread_id),
      json::field("providerTurnId", &T::provider_turn_id, json::nullable),
      json::field("reason", &T::reason),
      json::field("status", &T::status),
      json::field("startedAt", &T::started_at, json::nullable),
      json::field("completedAt", &T::completed_at, json::nullable),
  };
};

// Eleven words in ExecutionNodeKind order; root_turn comes first, as it is the default kind of a
// new ExecutionNode.
template <>
struct json::Enum<agent::engine::contract::ExecutionNodeKind> {
  static constexpr std::string_view name = "ExecutionNodeKind";
  static constexpr std::array<std::string_view, 11> words{
      "root_turn",        "assistant_message",  "reasoning", "plan", "todo_list", "tool_call",
      "approval_request", "user_input_request", "subagent",  "hook", "system"};
};

// Nine words. The three that is_in_flight accepts (pending, running, waiting) sit between idle and
// the five ended states, as in the enum.
template <>
struct json::Enum<agent::engine::contract::ExecutionNodeStatus> {
  static constexpr std::string_view name = "ExecutionNodeStatus";
  static constexpr std::array<std::string_view, 9> words{
      "idle", "pending", "running", "waiting", "completed", "interrupted", "failed", "cancelled", "rolled_back"};
};

template <>
struct json::Record<agent::engine::contract::ExecutionNode> {
  using T = agent::engine::contract::ExecutionNode;
  static constexpr std::string_view name = "ExecutionNode";
  // Every optional member here is nullable and none is omit_absent. countsForRun is a required
  // boolean key, and nativeItemRef holds a ProviderRef written through that type's codec, not a
  // table in this file.
  static constexpr auto fields = std::tuple{
      json::field("id", &T::id),
      json::field("threadId", &T::thread_id),
      json::field("runId", &T::run_id, json::nullable),
      json::field("parentNodeId", &T::parent_node_id, json::nullable),
      json::field("rootNodeId", &T::root_node_id),
      json::field("kind", &T::kind),
      json::field("status", &T::status),
      json::field("countsForRun", &T::counts_for_run),
      json::field("providerThreadId", &T::provider_thread_id, json::nullable),
      json::field("providerTurnId", &T::provider_turn_id, json::nullable),
      json::field("nativeItemRef", &T::native_item_ref, json::nullable),
      json::field("runtimeRequestId", &T::runtime_request_id, json::nullable),
      json::field("checkpointScopeId", &T::checkpoint_scope_id, json::nullable),
      json::field("startedAt", &T::started_at, json::nullable),
      json::field("completedAt", &T::completed_at, json::nullable),
  };
};

// Two words, with provider_native first to match Subagent's default origin.
template <>
struct json::Enum<agent::engine::contract::SubagentOrigin> {
  static constexpr std::string_view name = "SubagentOrigin";
  static constexpr std::array<std::string_view, 2> words{"provider_native", "app_owned"};
};

template <>
struct json::Record<agent::engine::contract::Subagent> {
  using T = agent::engine::contract::Subagent;
  static constexpr std::string_view name = "Subagent";
  // progress is the one omit_absent key; the other optionals are nullable. createdBy and status
  // use the Actor and WorkStatus codecs. updatedAt, unlike startedAt and completedAt, is a
  // required key.
  static constexpr auto fields = std::tuple{
      json::field("id", &T::id),
      json::field("threadId", &T::thread_id),
      json::field("runId", &T::run_id, json::nullable),
      json::field("parentNodeId", &T::parent_node_id),
      json::field("origin", &T::origin),
      json::field("createdBy", &T::created_by),
      json::field("driver", &T::driver),
      json::field("providerInstanceId", &T::provider_instance_id),
      json::field("providerThreadId", &T::provider_thread_id, json::nullable),
      json::field("childThreadId", &T::child_thread_id, json::nullable),
      json::field("nativeTaskRef", &T::native_task_ref, json::nullable),
      json::field("prompt", &T::prompt),
      json::field("title", &T::title, json::nullable),
      json::field("model", &T::model, json::nullable),
      json::field("status", &T::status),
      json::field("progress", &T::progress, json::omit_absent),
      json::field("result", &T::result, json::nullable),
      json::field("startedAt", &T::started_at, json::nullable),
      json::field("completedAt", &T::completed_at, json::nullable),
      json::field("updatedAt", &T::updated_at),
  };
};

// Five words in declaration order; root_run comes first, as CheckpointScope's default kind.
template <>
struct json::Enum<agent::engine::contract::CheckpointScopeKind> {
  static constexpr std::string_view name = "CheckpointScopeKind";
  static constexpr std::array<std::string_view, 5> words{"root_run", "subagent", "tool", "provider_thread", "manual"};
};

template <>
struct json::Record<agent::engine::contract::CheckpointScope> {
  using T = agent::engine::contract::CheckpointScope;
  static constexpr std::string_view name = "CheckpointScope";
  // No key here is omit_absent. runId, parentScopeId and providerThreadId are nullable, and all
  // the rest are required, including advancesAppRunCount and cwd.
  static constexpr auto fields = std::tuple{
      json::field("id", &T::id),
      json::field("threadId", &T::thread_id),
      json::field("runId", &T::run_id, json::nullable),
      json::field("nodeId", &T::node_id),
      json::field("parentScopeId", &T::parent_scope_id, json::nullable),
      json::field("providerThreadId", &T::provider_thread_id, json::nullable),
      json::field("kind", &T::kind),
      json::field("ordinalWithinParent", &T::ordinal_within_parent),
      json::field("advancesAppRunCount", &T::advances_app_run_count),
      json::field("cwd", &T::cwd),
      json::field("createdAt", &T::created_at),
  };
};

// Four words in declaration order; ready comes first, as Checkpoint's default status.
template <>
struct json::Enum<agent::engine::contract::CheckpointStatus> {
  static constexpr std::string_view name = "CheckpointStatus";
  static constexpr std::array<std::string_view, 4> words{"ready", "missing", "error", "stale"};
};

// kind is a plain string member, not an enumeration, so it has no words table and any word is
// written as it stands. additions and deletions are unsigned 32-bit counts.
template <>
struct json::Record<agent::engine::contract::CheckpointFileSummary> {
  using T = agent::engine::contract::CheckpointFileSummary;
  static constexpr std::string_view name = "CheckpointFileSummary";
  static constexpr auto fields = std::tuple{
      json::field("path", &T::path),
      json::field("kind", &T::kind),
      json::field("additions", &T::additions),
      json::field("deletions", &T::deletions),
  };
};

template <>
struct json::Record<agent::engine::contract::Checkpoint> {
  using T = agent::engine::contract::Checkpoint;
  static constexpr std::string_view name = "Checkpoint";
  // files is written as a list of CheckpointFileSummary records through the table above, with no
  // presence rule. parentCheckpointId, runId and appRunOrdinal are nullable, and ref is a required
  // string.
  static constexpr auto fields = std::tuple{
      json::field("id", &T::id),
      json::field("threadId", &T::thread_id),
      json::field("scopeId", &T::scope_id),
      json::field("runId", &T::run_id, json::nullable),
      json::field("nodeId", &T::node_id),
      json::field("parentCheckpointId", &T::parent_checkpoint_id, json::nullable),
      json::field("ordinalWithinScope", &T::ordinal_within_scope),
      json::field("appRunOrdinal", &T::app_run_ordinal, json::nullable),
      json::field("ref", &T::ref),
      json::field("status", &T::status),
      json::field("files", &T::files),
      json::field("capturedAt", &T::captured_at),
  };
};
