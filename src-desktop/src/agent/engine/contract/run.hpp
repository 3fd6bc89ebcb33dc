#pragma once

// Runs and their attempts, the execution tree with its subagents, and checkpoint scopes with their
// checkpoints: the records of the work a thread does. Each travels whole as an event payload (an
// update carries the complete record, never a part) and is kept one per "id" in the projection.
// Equality covers every field, times included: the engine relies on it to emit no update for a
// record that did not change.
//
// The records here that hold lists, optional records or variants are copied, moved, destroyed and
// compared by functions defined once, in run.cpp, where the lists of them are built too: a unit
// that copies one of them calls those functions instead of compiling them again.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/json/fwd.hpp>

#include "agent/engine/contract/actor.hpp"
#include "agent/engine/contract/mode.hpp"
#include "agent/engine/contract/provider.hpp"
#include "agent/engine/contract/work.hpp"
#include "agent/engine/time.hpp"
#include "model/json/declare.hpp"

namespace agent::engine::contract {

// ---- Runs ----

// "preparing", "starting", "running" and "waiting" are a run in progress; the last five are ended.
enum class RunStatus : std::uint8_t {
  preparing,
  queued,
  starting,
  running,
  waiting,
  completed,
  interrupted,
  failed,
  cancelled,
  rolled_back,
};

// A run in flight: preparing, starting, running or waiting. A queued run has not started; the last
// five have ended.
constexpr bool is_in_flight(RunStatus status) noexcept {
  return status == RunStatus::preparing || status == RunStatus::starting || status == RunStatus::running ||
         status == RunStatus::waiting;
}

enum class QueueHoldReason : std::uint8_t {
  edited,
  stopped,
  turn_failed,
  session_ended,
  restarted,
  delivery_unconfirmed,
};

// One request of the user that a thread carries out.
struct Run {
  std::optional<std::string> context_handoff_id;
  std::string id;
  std::string thread_id;
  std::uint32_t ordinal = 0;
  std::string provider_instance_id;
  ModelSelection model_selection;
  std::optional<std::string> provider_thread_id;
  std::string user_message_id;
  std::optional<std::string> root_node_id;
  std::optional<std::string> active_attempt_id;
  RunStatus status = RunStatus::preparing;
  // Counted from 1 among the queued runs; absent outside the queue.
  std::optional<std::uint32_t> queue_position;
  // Three states: absent, false, true.
  std::optional<bool> queue_held;
  std::optional<QueueHoldReason> queue_hold_reason;
  time::DateTimeUtc requested_at;
  std::optional<time::DateTimeUtc> started_at;
  std::optional<time::DateTimeUtc> completed_at;
  std::optional<std::string> checkpoint_id;

  Run();
  Run(const Run&);
  Run(Run&&) noexcept;
  Run& operator=(const Run&);
  Run& operator=(Run&&) noexcept;
  ~Run();
  bool operator==(const Run&) const;
};

enum class RunAttemptReason : std::uint8_t { initial, steering_restart, retry, provider_recovery };

enum class RunAttemptStatus : std::uint8_t { pending, running, completed, interrupted, failed, cancelled, superseded };

// One attempt to execute a run on a provider thread.
struct RunAttempt {
  std::string id;
  std::optional<std::string> native_thread_id;
  std::string run_id;
  std::uint32_t attempt_ordinal = 0;
  std::string root_node_id;
  std::string provider_instance_id;
  std::string provider_thread_id;
  std::optional<std::string> provider_turn_id;
  RunAttemptReason reason = RunAttemptReason::initial;
  RunAttemptStatus status = RunAttemptStatus::pending;
  std::optional<time::DateTimeUtc> started_at;
  std::optional<time::DateTimeUtc> completed_at;

  RunAttempt();
  RunAttempt(const RunAttempt&);
  RunAttempt(RunAttempt&&) noexcept;
  RunAttempt& operator=(const RunAttempt&);
  RunAttempt& operator=(RunAttempt&&) noexcept;
  ~RunAttempt();
  bool operator==(const RunAttempt&) const;
};

// ---- Execution tree ----

enum class ExecutionNodeKind : std::uint8_t {
  root_turn,
  assistant_message,
  reasoning,
  plan,
  todo_list,
  tool_call,
  approval_request,
  user_input_request,
  subagent,
  hook,
  system,
};

enum class ExecutionNodeStatus : std::uint8_t {
  idle,
  pending,
  running,
  waiting,
  completed,
  interrupted,
  failed,
  cancelled,
  rolled_back,
};

// A node in flight: pending, running or waiting. An idle node has not started; the rest have ended.
constexpr bool is_in_flight(ExecutionNodeStatus status) noexcept {
  return status == ExecutionNodeStatus::pending || status == ExecutionNodeStatus::running ||
         status == ExecutionNodeStatus::waiting;
}

// One element of the tree of work inside a thread.
struct ExecutionNode {
  std::string id;
  std::string thread_id;
  std::optional<std::string> run_id;
  std::optional<std::string> parent_node_id;
  std::string root_node_id;
  ExecutionNodeKind kind = ExecutionNodeKind::root_turn;
  ExecutionNodeStatus status = ExecutionNodeStatus::idle;
  bool counts_for_run = false;
  std::optional<std::string> provider_thread_id;
  std::optional<std::string> provider_turn_id;
  std::optional<ProviderRef> native_item_ref;
  std::optional<std::string> runtime_request_id;
  std::optional<std::string> checkpoint_scope_id;
  std::optional<time::DateTimeUtc> started_at;
  std::optional<time::DateTimeUtc> completed_at;

  ExecutionNode();
  ExecutionNode(const ExecutionNode&);
  ExecutionNode(ExecutionNode&&) noexcept;
  ExecutionNode& operator=(const ExecutionNode&);
  ExecutionNode& operator=(ExecutionNode&&) noexcept;
  ~ExecutionNode();
  bool operator==(const ExecutionNode&) const;
};

// Who runs a subagent: the agent program itself, or the application.
enum class SubagentOrigin : std::uint8_t { provider_native, app_owned };

// One subagent task started under a node of a run.
struct Subagent {
  std::string id;
  std::string thread_id;
  std::optional<std::string> run_id;
  std::string parent_node_id;
  SubagentOrigin origin = SubagentOrigin::provider_native;
  Actor created_by = Actor::agent;
  std::string driver;
  std::string provider_instance_id;
  std::optional<std::string> provider_thread_id;
  std::optional<std::string> child_thread_id;
  std::optional<ProviderRef> native_task_ref;
  std::string prompt;
  std::optional<std::string> title;
  std::optional<std::string> model;
  WorkStatus status = WorkStatus::pending;
  std::optional<std::string> progress;
  std::optional<std::string> result;
  std::optional<time::DateTimeUtc> started_at;
  std::optional<time::DateTimeUtc> completed_at;
  time::DateTimeUtc updated_at;

  Subagent();
  Subagent(const Subagent&);
  Subagent(Subagent&&) noexcept;
  Subagent& operator=(const Subagent&);
  Subagent& operator=(Subagent&&) noexcept;
  ~Subagent();
  bool operator==(const Subagent&) const;
};

// ---- Checkpoints ----

enum class CheckpointScopeKind : std::uint8_t { root_run, subagent, tool, provider_thread, manual };

// One line of checkpoints, e.g. those of a root run.
struct CheckpointScope {
  std::string id;
  std::string thread_id;
  std::optional<std::string> run_id;
  std::string node_id;
  std::optional<std::string> parent_scope_id;
  std::optional<std::string> provider_thread_id;
  CheckpointScopeKind kind = CheckpointScopeKind::root_run;
  std::uint32_t ordinal_within_parent = 0;
  bool advances_app_run_count = false;
  std::string cwd;
  time::DateTimeUtc created_at;

  CheckpointScope();
  CheckpointScope(const CheckpointScope&);
  CheckpointScope(CheckpointScope&&) noexcept;
  CheckpointScope& operator=(const CheckpointScope&);
  CheckpointScope& operator=(CheckpointScope&&) noexcept;
  ~CheckpointScope();
  bool operator==(const CheckpointScope&) const;
};

enum class CheckpointStatus : std::uint8_t { ready, missing, error, stale };

// One changed file of a capture. `kind` is the git layer's change-kind word, kept as free text so that
// a word this build does not know still reads.
struct CheckpointFileSummary {
  std::string path;
  std::string kind;
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;

  bool operator==(const CheckpointFileSummary&) const = default;
};

// One capture of a worktree within a scope. `ref` is whatever the worktree capture returned.
struct Checkpoint {
  std::string id;
  std::string thread_id;
  std::string scope_id;
  std::optional<std::string> run_id;
  std::string node_id;
  std::optional<std::string> parent_checkpoint_id;
  std::uint32_t ordinal_within_scope = 0;
  std::optional<std::uint32_t> app_run_ordinal;
  std::string ref;
  CheckpointStatus status = CheckpointStatus::ready;
  std::vector<CheckpointFileSummary> files;
  time::DateTimeUtc captured_at;

  Checkpoint();
  Checkpoint(const Checkpoint&);
  Checkpoint(Checkpoint&&) noexcept;
  Checkpoint& operator=(const Checkpoint&);
  Checkpoint& operator=(Checkpoint&&) noexcept;
  ~Checkpoint();
  bool operator==(const Checkpoint&) const;
};

// ---- JSON forms ----

std::string to_json(RunStatus status);
boost::json::value to_json_value(RunStatus status);

std::string to_json(const Run& run);
boost::json::value to_json_value(const Run& run);
std::expected<Run, json::Error> read_run(std::string_view text);
std::expected<Run, json::Error> read_run_value(const boost::json::value& value);

std::string to_json(const RunAttempt& attempt);
boost::json::value to_json_value(const RunAttempt& attempt);
std::expected<RunAttempt, json::Error> read_run_attempt(std::string_view text);
std::expected<RunAttempt, json::Error> read_run_attempt_value(const boost::json::value& value);

std::string to_json(const ExecutionNode& node);
boost::json::value to_json_value(const ExecutionNode& node);
std::expected<ExecutionNode, json::Error> read_execution_node(std::string_view text);
std::expected<ExecutionNode, json::Error> read_execution_node_value(const boost::json::value& value);

std::string to_json(const Subagent& subagent);
boost::json::value to_json_value(const Subagent& subagent);
std::expected<Subagent, json::Error> read_subagent(std::string_view text);
std::expected<Subagent, json::Error> read_subagent_value(const boost::json::value& value);

std::string to_json(const CheckpointScope& scope);
boost::json::value to_json_value(const CheckpointScope& scope);
std::expected<CheckpointScope, json::Error> read_checkpoint_scope(std::string_view text);
std::expected<CheckpointScope, json::Error> read_checkpoint_scope_value(const boost::json::value& value);

std::string to_json(const Checkpoint& checkpoint);
boost::json::value to_json_value(const Checkpoint& checkpoint);
std::expected<Checkpoint, json::Error> read_checkpoint(std::string_view text);
std::expected<Checkpoint, json::Error> read_checkpoint_value(const boost::json::value& value);

}  // namespace agent::engine::contract

// Built once, in run.cpp.
extern template class std::vector<agent::engine::contract::Run>;
extern template class std::vector<agent::engine::contract::RunAttempt>;
extern template class std::vector<agent::engine::contract::ExecutionNode>;
extern template class std::vector<agent::engine::contract::Subagent>;
extern template class std::vector<agent::engine::contract::CheckpointScope>;
extern template class std::vector<agent::engine::contract::CheckpointFileSummary>;
extern template class std::vector<agent::engine::contract::Checkpoint>;

// Read and written out of line: the tables live in run_codec.hpp, the reader and
// writer are built once, in run.cpp.
JSON_CODEC(agent::engine::contract::RunStatus, enumeration, "RunStatus");
JSON_CODEC(agent::engine::contract::QueueHoldReason, enumeration, "QueueHoldReason");
JSON_CODEC(agent::engine::contract::Run, record, "Run");
JSON_CODEC(agent::engine::contract::RunAttemptReason, enumeration, "RunAttemptReason");
JSON_CODEC(agent::engine::contract::RunAttemptStatus, enumeration, "RunAttemptStatus");
JSON_CODEC(agent::engine::contract::RunAttempt, record, "RunAttempt");
JSON_CODEC(agent::engine::contract::ExecutionNodeKind, enumeration, "ExecutionNodeKind");
JSON_CODEC(agent::engine::contract::ExecutionNodeStatus, enumeration, "ExecutionNodeStatus");
JSON_CODEC(agent::engine::contract::ExecutionNode, record, "ExecutionNode");
JSON_CODEC(agent::engine::contract::SubagentOrigin, enumeration, "SubagentOrigin");
JSON_CODEC(agent::engine::contract::Subagent, record, "Subagent");
JSON_CODEC(agent::engine::contract::CheckpointScopeKind, enumeration, "CheckpointScopeKind");
JSON_CODEC(agent::engine::contract::CheckpointScope, record, "CheckpointScope");
JSON_CODEC(agent::engine::contract::CheckpointStatus, enumeration, "CheckpointStatus");
JSON_CODEC(agent::engine::contract::CheckpointFileSummary, record, "CheckpointFileSummary");
JSON_CODEC(agent::engine::contract::Checkpoint, record, "Checkpoint");

