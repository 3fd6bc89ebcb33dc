/*
 * Specialises the json tables for the row and everything inside it. That covers two status enums,
 * the message and request summaries, the four task records, the task union and ThreadShell itself.
 * For the fields it shares with AppThread, the row table uses the same keys and flags, but in the
 * row's own order. A field added to AppThread therefore has to be added here as well for the list
 * to carry it.
 */
#pragma once

// The JSON tables of thread_shell.hpp's records: their keys in order, presence rules, spellings and
// tags. Only thread_shell.cpp, which builds their readers and writers, and the tests that look at
// the tables include this; every other unit reads and writes these records through the codecs
// thread_shell.hpp declares.

#include "agent/engine/contract/thread_shell.hpp"
#include "model/json/declare.hpp"

template <>
struct json::Enum<agent::engine::contract::ShellThreadStatus> {
  static constexpr std::string_view name = "ShellThreadStatus";
  // There are eleven words, in the enumerators' order. rolled_back keeps its underscore in JSON,
  // unlike the camelCase record keys.
  static constexpr std::array<std::string_view, 11> words{
      "idle",      "preparing",   "queued", "starting",  "running",    "waiting",
      "completed", "interrupted", "failed", "cancelled", "rolled_back"};
};

template <>
struct json::Enum<agent::engine::contract::ActivityRunStatus> {
  static constexpr std::string_view name = "ActivityRunStatus";
  // These four words also appear in ShellThreadStatus, but the two enums number them differently:
  // preparing is 1 there and 0 here. Casting one enum to the other would therefore not keep the
  // phase, so match them by word.
  static constexpr std::array<std::string_view, 4> words{"preparing", "starting", "running", "waiting"};
};

template <>
struct json::Record<agent::engine::contract::LatestVisibleMessageSummary> {
  using T = agent::engine::contract::LatestVisibleMessageSummary;
  static constexpr std::string_view name = "LatestVisibleMessageSummary";
  static constexpr auto fields = std::tuple{
      json::field("id", &T::id),
      json::field("role", &T::role),
      json::field("text", &T::text),
      json::field("updatedAt", &T::updated_at),
  };
};

template <>
struct json::Record<agent::engine::contract::PendingRuntimeRequestSummary> {
  using T = agent::engine::contract::PendingRuntimeRequestSummary;
  static constexpr std::string_view name = "PendingRuntimeRequestSummary";
  static constexpr auto fields = std::tuple{
      json::field("id", &T::id),
      json::field("kind", &T::kind),
      json::field("createdAt", &T::created_at),
  };
};

template <>
struct json::Record<agent::engine::contract::pending_task::Subagent> {
  using T = agent::engine::contract::pending_task::Subagent;
  static constexpr std::string_view name = "Subagent";
  // Only Subagent carries childThreadId. Its two optional keys use the same omit_absent flag as
  // the description of the other task records.
  static constexpr auto fields = std::tuple{
      json::field("taskId", &T::task_id),
      json::field("description", &T::description, json::omit_absent),
      json::field("childThreadId", &T::child_thread_id, json::omit_absent),
  };
};

template <>
struct json::Record<agent::engine::contract::pending_task::Command> {
  using T = agent::engine::contract::pending_task::Command;
  static constexpr std::string_view name = "Command";
  static constexpr auto fields = std::tuple{
      json::field("taskId", &T::task_id),
      json::field("description", &T::description, json::omit_absent),
  };
};

template <>
struct json::Record<agent::engine::contract::pending_task::Monitor> {
  using T = agent::engine::contract::pending_task::Monitor;
  static constexpr std::string_view name = "Monitor";
  static constexpr auto fields = std::tuple{
      json::field("taskId", &T::task_id),
      json::field("description", &T::description, json::omit_absent),
  };
};

template <>
struct json::Record<agent::engine::contract::pending_task::BackgroundTask> {
  using T = agent::engine::contract::pending_task::BackgroundTask;
  static constexpr std::string_view name = "BackgroundTask";
  static constexpr auto fields = std::tuple{
      json::field("taskId", &T::task_id),
      json::field("description", &T::description, json::omit_absent),
  };
};

template <>
struct json::Union<agent::engine::contract::PendingBackgroundTask> {
  static constexpr std::string_view name = "PendingBackgroundTask";
  static constexpr std::string_view tag = "kind";
  // The words follow the variant's alternative order: Subagent, Command, Monitor, BackgroundTask.
  // The tag key is "kind", where ThreadForkSource uses "type". No task record has a field of its
  // own named "kind".
  static constexpr std::array<std::string_view, 4> words{"subagent", "command", "monitor", "background_task"};
};

template <>
struct json::Record<agent::engine::contract::ThreadShell> {
  using T = agent::engine::contract::ThreadShell;
  static constexpr std::string_view name = "ThreadShell";
  // A stored row given as an array of more than its values is text after a whole row.
  static constexpr bool longer_array_trails = true;
  // Of the summary fields, latestRunId, activeRunId, pendingRuntimeRequest, latestVisibleMessage
  // and latestUserMessageAt are nullable. The run timestamps, activityRunStatus, the two error
  // fields and usageLimitResetAt are omit_absent. pendingBackgroundTasks is the only field marked
  // omit_empty. Together with the 15 leading and 6 closing thread fields, the row has 39 keys.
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
      json::field("lineage", &T::lineage),
      json::field("forkedFrom", &T::forked_from, json::nullable),
      json::field("limitRecovery", &T::limit_recovery, json::omit_absent),
      json::field("activeProviderThreadId", &T::active_provider_thread_id, json::nullable),
      json::field("latestRunId", &T::latest_run_id, json::nullable),
      json::field("latestRunRequestedAt", &T::latest_run_requested_at, json::omit_absent),
      json::field("latestRunStartedAt", &T::latest_run_started_at, json::omit_absent),
      json::field("latestRunCompletedAt", &T::latest_run_completed_at, json::omit_absent),
      json::field("activeRunId", &T::active_run_id, json::nullable),
      json::field("activityRunStartedAt", &T::activity_run_started_at, json::omit_absent),
      json::field("activityRunStatus", &T::activity_run_status, json::omit_absent),
      json::field("status", &T::status),
      json::field("lastError", &T::last_error, json::omit_absent),
      json::field("lastErrorClass", &T::last_error_class, json::omit_absent),
      json::field("usageLimitResetAt", &T::usage_limit_reset_at, json::omit_absent),
      json::field("pendingRuntimeRequest", &T::pending_runtime_request, json::nullable),
      json::field("latestVisibleMessage", &T::latest_visible_message, json::nullable),
      json::field("latestUserMessageAt", &T::latest_user_message_at, json::nullable),
      json::field("hasActionableProposedPlan", &T::has_actionable_proposed_plan),
      json::field("pendingBackgroundTasks", &T::pending_background_tasks, json::omit_empty),
      json::field("itemCount", &T::item_count),
      json::field("visibleItemCount", &T::visible_item_count),
      json::field("createdAt", &T::created_at),
      json::field("updatedAt", &T::updated_at),
      json::field("archivedAt", &T::archived_at, json::nullable),
      json::field("settledOverride", &T::settled_override, json::nullable),
      json::field("settledAt", &T::settled_at, json::nullable),
      json::field("unsettledAt", &T::unsettled_at, json::omit_absent),
  };
};
