// Subagent tasks: the program runs background work (subagents started by a tool call, shell
// commands left running, monitors) as tasks and reports them with "system" lines. One task record
// is kept per task id, never removed, so a finished task keeps its final status; `task_parents`
// maps the starting tool call to the task, which gives later lines their parent reference.

#include <utility>

#include "agent/claude/translate_parts.hpp"
#include "base/lenient_json.hpp"

namespace agent::claude::detail {

namespace lenient = base::lenient;

namespace {

using model::AgentEvent;
using model::SubagentTask;

// A "local_bash" or "shell" task started through the Monitor tool watches rather than runs.
bool started_by_monitor(ClaudeState& state, const std::optional<std::string>& tool_use_id) {
  if (!tool_use_id) return false;
  return state.items.with([&](const auto& items) {
    auto it = items.find(*tool_use_id);
    if (it == items.end()) return false;
    const auto* tool = std::get_if<model::ItemBody::DynamicTool>(&it->second.body);
    return tool != nullptr && tool->tool == "Monitor";
  });
}

SubagentTask::Kind kind_of(const std::string& task_type, bool monitor_tool) {
  if (task_type == "local_bash" || task_type == "shell")
    return monitor_tool ? SubagentTask::Kind::monitor : SubagentTask::Kind::shell;
  if (task_type == "monitor" || task_type == "monitor_mcp") return SubagentTask::Kind::monitor;
  return SubagentTask::Kind::agent;
}

SubagentTask::Status status_of(std::string_view text) {
  if (text == "pending") return SubagentTask::Status::pending;
  if (text == "paused") return SubagentTask::Status::paused;
  if (text == "completed") return SubagentTask::Status::completed;
  if (text == "failed") return SubagentTask::Status::failed;
  if (text == "killed" || text == "stopped") return SubagentTask::Status::stopped;
  return SubagentTask::Status::running;
}

bool is_final(SubagentTask::Status s) {
  return s == SubagentTask::Status::completed || s == SubagentTask::Status::failed ||
         s == SubagentTask::Status::stopped;
}

}  // namespace

void task_started(const boost::json::object& line, ClaudeState& state, const LineContext& ctx,
                  std::vector<Translated>& out) {
  const std::string task_id = lenient::text_or_empty(line.if_contains("task_id"));
  const auto tool_use_id = lenient::text(line.if_contains("tool_use_id"));
  if (tool_use_id) state.task_parents.with([&](auto& m) { m.insert_or_assign(*tool_use_id, task_id); });
  const std::string task_type = lenient::text(line.if_contains("task_type")).value_or("subagent");
  const bool monitor_tool = started_by_monitor(state, tool_use_id);

  SubagentTask task{
      .task_id = task_id,
      .turn_id = ctx.turn_id,
      .subagent_type = lenient::text(line.if_contains("subagent_type")),
      .description = lenient::text(line.if_contains("description")),
      .tool_use_id = tool_use_id,
      .started_at = ctx.now,
      .kind = kind_of(task_type, monitor_tool),
      .status = SubagentTask::Status::running,
  };
  state.subagents.with([&](auto& m) { m.insert_or_assign(task_id, task); });
  emit(out, AgentEvent::SubagentStarted{.task = std::move(task)});
}

void task_changed(const boost::json::object& line, ClaudeState& state, const LineContext& ctx,
                  std::vector<Translated>& out) {
  const std::string task_id = lenient::text_or_empty(line.if_contains("task_id"));
  const auto* patch = line.if_contains("patch");

  // The task lock is held through the update; the turn is read inside it (tasks before turn).
  SubagentTask task = state.subagents.with([&](auto& tasks) {
    SubagentTask t;
    if (auto it = tasks.find(task_id); it != tasks.end()) {
      t = it->second;
    } else {
      t = SubagentTask{.task_id = task_id,
                       .turn_id = state.active_turn().value_or(std::string()),
                       .started_at = ctx.now,
                       .kind = SubagentTask::Kind::agent,
                       .status = SubagentTask::Status::running};
    }

    auto status = lenient::text(line.if_contains("status"));
    if (!status) status = lenient::text(lenient::member(patch, "status"));
    if (status) t.status = status_of(*status);
    if (is_final(t.status) && !t.completed_at) t.completed_at = ctx.now;

    if (auto type = lenient::text(line.if_contains("subagent_type"))) t.subagent_type = std::move(type);
    auto description = lenient::text(line.if_contains("description"));
    if (!description) description = lenient::text(lenient::member(patch, "description"));
    if (!description) description = lenient::text(line.if_contains("summary"));
    if (description) t.description = std::move(description);

    if (const auto* usage = line.if_contains("usage"); usage != nullptr && usage->is_object())
      t.usage = model::TokenUsage{.total_tokens = lenient::count(lenient::member(usage, "total_tokens"))};

    tasks.insert_or_assign(task_id, t);
    return t;
  });
  emit(out, AgentEvent::SubagentUpdated{.task = std::move(task)});
}

}  // namespace agent::claude::detail
