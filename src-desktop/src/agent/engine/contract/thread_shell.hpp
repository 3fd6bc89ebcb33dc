#pragma once

// The thread-list row: everything the thread list shows of one thread, stored beside the thread's
// events so that listing threads never replays them. It repeats the thread record's fields (in an
// order of its own) and adds summaries of the thread's runs, requests, messages and items. The row
// holds no logic: the engine core derives every value from the thread's projection.
//
// The records here that hold lists, optional records or variants are copied, moved, destroyed and
// compared by functions defined once, in thread_shell.cpp, where the lists of them are built too: a
// unit that copies a row calls those functions instead of compiling them again.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <boost/json/fwd.hpp>

#include "agent/engine/contract/actor.hpp"
#include "agent/engine/contract/mode.hpp"
#include "agent/engine/contract/provider.hpp"
#include "agent/engine/contract/pull_request_link.hpp"
#include "agent/engine/contract/request.hpp"
#include "agent/engine/contract/thread.hpp"
#include "agent/engine/time.hpp"
#include "model/json/declare.hpp"

namespace agent::engine::contract {

// The thread's status in the list: "idle", then the ten run statuses in their order.
enum class ShellThreadStatus : std::uint8_t {
  idle,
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

// The phase of the run that is active now; only the four phases of a run that is under way.
enum class ActivityRunStatus : std::uint8_t { preparing, starting, running, waiting };

struct LatestVisibleMessageSummary {
  std::string id;
  MessageRole role = MessageRole::user;
  std::string text;
  time::DateTimeUtc updated_at;

  bool operator==(const LatestVisibleMessageSummary&) const = default;
};

// The runtime request that the thread waits on.
struct PendingRuntimeRequestSummary {
  std::string id;
  RuntimeRequestKind kind{};
  time::DateTimeUtc created_at;

  bool operator==(const PendingRuntimeRequestSummary&) const = default;
};

// The variants of a pending background task. Their own namespace keeps the task variant `Subagent`
// apart from the subagent record that it is derived from.
namespace pending_task {

struct Subagent {
  std::string task_id;
  std::optional<std::string> description;
  // The thread that holds the subagent's own conversation.
  std::optional<std::string> child_thread_id;

  bool operator==(const Subagent&) const = default;
};

struct Command {
  std::string task_id;
  std::optional<std::string> description;

  bool operator==(const Command&) const = default;
};

struct Monitor {
  std::string task_id;
  std::optional<std::string> description;

  bool operator==(const Monitor&) const = default;
};

struct BackgroundTask {
  std::string task_id;
  std::optional<std::string> description;

  bool operator==(const BackgroundTask&) const = default;
};

}  // namespace pending_task

// Background work of a thread that has not finished yet. Lists of tasks keep their order and their
// duplicates.
struct PendingBackgroundTask
    : std::variant<pending_task::Subagent, pending_task::Command, pending_task::Monitor, pending_task::BackgroundTask> {
  using variant::variant;

  PendingBackgroundTask();
  PendingBackgroundTask(const PendingBackgroundTask&);
  PendingBackgroundTask(PendingBackgroundTask&&) noexcept;
  PendingBackgroundTask& operator=(const PendingBackgroundTask&);
  PendingBackgroundTask& operator=(PendingBackgroundTask&&) noexcept;
  ~PendingBackgroundTask();
  bool operator==(const PendingBackgroundTask&) const;
};

struct ThreadShell {
  // The thread record's first fields.
  Actor created_by = Actor::user;
  CreationSource creation_source = CreationSource::web;
  std::string id;
  std::string title;
  std::string provider_instance_id;
  ModelSelection model_selection;
  RuntimeMode runtime_mode = RuntimeMode::approval_required;
  InteractionMode interaction_mode = InteractionMode::default_;
  std::optional<std::string> branch;
  std::string worktree_path;
  std::optional<std::vector<ThreadPullRequestLink>> pull_requests;
  AppThreadLineage lineage;
  std::optional<ThreadForkSource> forked_from;
  std::optional<LimitRecovery> limit_recovery;
  std::optional<std::string> active_provider_thread_id;

  // Summaries of the thread's runs, requests, messages and items.
  std::optional<std::string> latest_run_id;
  std::optional<time::DateTimeUtc> latest_run_requested_at;
  std::optional<time::DateTimeUtc> latest_run_started_at;
  std::optional<time::DateTimeUtc> latest_run_completed_at;
  std::optional<std::string> active_run_id;
  std::optional<time::DateTimeUtc> activity_run_started_at;
  std::optional<ActivityRunStatus> activity_run_status;
  ShellThreadStatus status = ShellThreadStatus::idle;
  std::optional<std::string> last_error;
  std::optional<ProviderFailureClass> last_error_class;
  // The provider's usage-limit reset time, kept as text; recovery updates are compared with it as text.
  std::optional<std::string> usage_limit_reset_at;
  std::optional<PendingRuntimeRequestSummary> pending_runtime_request;
  std::optional<LatestVisibleMessageSummary> latest_visible_message;
  std::optional<time::DateTimeUtc> latest_user_message_at;
  bool has_actionable_proposed_plan = false;
  // Has no absent state: an empty list is left out and a missing key reads as empty.
  std::vector<PendingBackgroundTask> pending_background_tasks;
  std::uint32_t item_count = 0;
  std::uint32_t visible_item_count = 0;

  // The thread record's closing fields.
  time::DateTimeUtc created_at;
  time::DateTimeUtc updated_at;
  std::optional<time::DateTimeUtc> archived_at;
  std::optional<SettledOverride> settled_override;
  std::optional<time::DateTimeUtc> settled_at;
  std::optional<time::DateTimeUtc> unsettled_at;

  ThreadShell();
  ThreadShell(const ThreadShell&);
  ThreadShell(ThreadShell&&) noexcept;
  ThreadShell& operator=(const ThreadShell&);
  ThreadShell& operator=(ThreadShell&&) noexcept;
  ~ThreadShell();
  bool operator==(const ThreadShell&) const;
};

// ---- JSON forms (instantiated once, in thread_shell.cpp) ------------------------------------------

// The stored text of a row, which is also the answer of the commands that return one row.
std::string to_json(const ThreadShell& row);
// The answer of the list commands: the rows' texts in a JSON array.
std::string to_json(std::span<const ThreadShell> rows);
boost::json::value to_json_value(const ThreadShell& row);
std::expected<ThreadShell, json::Error> read_thread_shell(std::string_view text);

}  // namespace agent::engine::contract

// Built once, in thread_shell.cpp.
extern template class std::vector<agent::engine::contract::PendingBackgroundTask>;
extern template class std::vector<agent::engine::contract::ThreadShell>;

// Read and written out of line: the tables live in thread_shell_codec.hpp, the reader and
// writer are built once, in thread_shell.cpp.
JSON_CODEC(agent::engine::contract::ShellThreadStatus, enumeration, "ShellThreadStatus");
JSON_CODEC(agent::engine::contract::ActivityRunStatus, enumeration, "ActivityRunStatus");
JSON_CODEC(agent::engine::contract::LatestVisibleMessageSummary, record, "LatestVisibleMessageSummary");
JSON_CODEC(agent::engine::contract::PendingRuntimeRequestSummary, record, "PendingRuntimeRequestSummary");
JSON_CODEC(agent::engine::contract::pending_task::Subagent, record, "Subagent");
JSON_CODEC(agent::engine::contract::pending_task::Command, record, "Command");
JSON_CODEC(agent::engine::contract::pending_task::Monitor, record, "Monitor");
JSON_CODEC(agent::engine::contract::pending_task::BackgroundTask, record, "BackgroundTask");
JSON_CODEC(agent::engine::contract::PendingBackgroundTask, internal_union, "PendingBackgroundTask");
JSON_CODEC(agent::engine::contract::ThreadShell, record, "ThreadShell");

