#include "agent/claude/tool_items.hpp"

#include <utility>

#include "agent/adapter/shown_text.hpp"
#include "base/lenient_json.hpp"

namespace agent::claude {

namespace lenient = base::lenient;

namespace {

using model::ItemBody;

// Any status other than "in_progress" or "completed", missing included, gives pending; a missing
// "content" gives empty text.
std::vector<model::PlanStep> todo_steps(const boost::json::array& todos) {
  std::vector<model::PlanStep> steps;
  steps.reserve(todos.size());
  for (const auto& todo : todos) {
    const auto* status = lenient::member(&todo, "status");
    auto state = model::PlanStep::Status::pending;
    if (lenient::is_text(status, "in_progress")) state = model::PlanStep::Status::in_progress;
    if (lenient::is_text(status, "completed")) state = model::PlanStep::Status::completed;
    steps.push_back(model::PlanStep{.text = lenient::text_or_empty(lenient::member(&todo, "content")), .status = state});
  }
  return steps;
}

// "mcp__server__tool": server and tool; the tool keeps any further "__".
std::pair<std::string, std::string> mcp_names(std::string_view name) {
  // Skips the five characters of "mcp__", which the caller has already checked:
  // "mcp__git__log__all" gives ("git", "log__all"), and "mcp__solo" gives ("solo", "").
  std::string_view rest = name.substr(5);
  const auto sep = rest.find("__");
  if (sep == std::string_view::npos) return {std::string(rest), std::string()};
  return {std::string(rest.substr(0, sep)), std::string(rest.substr(sep + 2))};
}

}  // namespace

// Marks each line and joins them with "\n": with '+', "a\r\nb\n" gives "+a\n+b", because a final
// newline adds no empty line; "a\n\nb" gives "+a\n+\n+b", and empty text gives "".
std::string prefix_lines(char marker, std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16 + 2);
  std::size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // A carriage return is dropped only before a newline, so one ending the last segment is kept.
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!first) out += '\n';
    out += marker;
    out += line;
    first = false;
    start = end + 1;
  }
  return out;
}

// Old lines get '-' and new lines '+', old first; an empty side is left out, and both empty give
// "".
std::string edit_diff(const boost::json::value& edit) {
  const std::string old_text = lenient::text_or_empty(lenient::member(&edit, "old_string"));
  const std::string new_text = lenient::text_or_empty(lenient::member(&edit, "new_string"));
  std::string out;
  if (!old_text.empty()) out = prefix_lines('-', old_text);
  if (!new_text.empty()) {
    if (!out.empty()) out += '\n';
    out += prefix_lines('+', new_text);
  }
  return out;
}

// The path comes from file_path, else notebook_path, else stays empty; the result always holds
// exactly one change of kind modify.
std::vector<model::FileChange> file_changes(std::string_view tool, const boost::json::value& input) {
  std::string path;
  if (auto p = lenient::text(lenient::member(&input, "file_path"))) {
    path = std::move(*p);
  } else if (auto n = lenient::text(lenient::member(&input, "notebook_path"))) {
    path = std::move(*n);
  }

  std::string diff;
  // Write has no old text, so its whole content shows as added lines.
  if (tool == "Write") {
    if (auto content = lenient::text(lenient::member(&input, "content"))) diff = prefix_lines('+', *content);
  } else if (tool == "MultiEdit") {
    // Each edit's diff is joined by a newline, so an edit whose strings are both empty still
    // leaves an empty line between its neighbours.
    if (const auto* edits = lenient::member(&input, "edits"); edits != nullptr && edits->is_array()) {
      bool first = true;
      for (const auto& edit : edits->get_array()) {
        if (!first) diff += '\n';
        diff += edit_diff(edit);
        first = false;
      }
    }
  } else {
    diff = edit_diff(input);
  }

  model::FileChange change{.path = std::move(path), .kind = model::FileChangeKind::modify};
  // The diff is set only when non-empty and passes through adapter::bounded.
  if (!diff.empty()) change.diff = adapter::bounded(std::move(diff));
  return {std::move(change)};
}

ToolItem tool_item(std::string tool_use_id, std::string_view tool, const boost::json::value& input,
                   std::string turn_id, std::optional<std::string> parent, std::uint64_t now_ms) {
  ToolItem out;
  model::Item& item = out.item;
  item.turn_id = std::move(turn_id);
  item.parent_id = std::move(parent);
  item.started_at = now_ms;
  item.status = model::ItemStatus::in_progress;

  if (tool == "Bash" || tool == "PowerShell") {
    item.body = ItemBody::CommandExecution{.command = lenient::text_or_empty(lenient::member(&input, "command")),
                                           .cwd = lenient::text(lenient::member(&input, "cwd"))};
  } else if (tool == "Edit" || tool == "Write" || tool == "MultiEdit" || tool == "NotebookEdit") {
    item.body = ItemBody::FileChange{.changes = file_changes(tool, input)};
  } else if (tool == "Task" || tool == "Agent") {
    item.title = lenient::text(lenient::member(&input, "description"));
    // child_id copies tool_use_id here, before the move at the end; moving it earlier would leave
    // the child id empty.
    item.body = ItemBody::Subagent{.tool = std::string(tool), .arguments = input, .child_id = tool_use_id};
  } else if (tool == "WebSearch") {
    item.body = ItemBody::WebSearch{.query = lenient::text_or_empty(lenient::member(&input, "query"))};
  } else if (tool == "TodoWrite") {
    item.title = "Plan";
    item.body = ItemBody::DynamicTool{.tool = "TodoWrite", .arguments = input};
    if (const auto* todos = lenient::member(&input, "todos"); todos != nullptr && todos->is_array())
      out.plan = todo_steps(todos->get_array());
  } else if (tool == "ExitPlanMode") {
    item.body = ItemBody::ProposedPlan{.text = lenient::text(lenient::member(&input, "plan"))};
  } else if (tool.starts_with("mcp__")) {
    // Reached only for names starting with "mcp__", which mcp_names relies on; the title joins
    // server and tool with a dot, such as "git.log__all".
    auto [server, name] = mcp_names(tool);
    item.title = server + "." + name;
    item.body = ItemBody::McpToolCall{.server = std::move(server), .tool = std::move(name), .arguments = input};
  } else {
    item.title = std::string(tool);
    item.body = ItemBody::DynamicTool{.tool = std::string(tool), .arguments = input};
  }
  // Assigned last because the Subagent branch still reads tool_use_id.
  item.id = std::move(tool_use_id);
  return out;
}

}  // namespace agent::claude
