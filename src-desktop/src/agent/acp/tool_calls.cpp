/*
 * Turns the agent's tool-call notifications into items. merge_tool_call folds each update into the
 * call's accumulated JSON under the tool-call lock. It then picks a body by the merged kind (file
 * change, command execution or generic tool) and a started, updated or completed event. A finished
 * call is removed from the map, so a later update with the same id starts a new call. The path
 * helpers and pseudo_diff render diff entries and locations as folder-relative paths and
 * line-prefixed text.
 */
#include "agent/acp/tool_calls.hpp"

#include <array>
#include <utility>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "agent/acp/state.hpp"
#include "agent/acp/updates.hpp"
#include "agent/adapter/shown_text.hpp"
#include "base/lenient_json.hpp"

namespace agent::acp {

namespace lenient = base::lenient;

namespace {

// Only these members are copied from an update; an absent or null member keeps the earlier value,
// so an update carrying only a status keeps the title and content.
constexpr std::array<std::string_view, 8> merged_members{"kind",    "title",     "name",     "status",
                                                         "content", "locations", "rawInput", "rawOutput"};
// Size limit on the compact serialization of a structured rawOutput; anything longer is replaced
// by bounded text.
constexpr std::size_t result_limit = 65'536;

// Only "edit", "move" and "delete" are file changes; every other kind, "execute" included, yields
// none.
std::optional<model::FileChangeKind> change_kind(std::string_view kind) {
  if (kind == "edit") return model::FileChangeKind::modify;
  if (kind == "move") return model::FileChangeKind::rename;
  if (kind == "delete") return model::FileChangeKind::delete_;
  return std::nullopt;
}

bool has_diff_entry(const boost::json::array& content) {
  for (const auto& entry : content) {
    if (lenient::string_of(entry, "type") == "diff") return true;
  }
  return false;
}

// Diff entries take precedence: when the content holds at least one, each diff becomes a change.
// Otherwise each location with a path becomes a change with no diff text, and every change gets
// the call's kind.
model::ItemBody file_change_body(const boost::json::object& merged, const AcpState& state, model::FileChangeKind kind) {
  model::ItemBody::FileChange body;
  const auto* content = lenient::array_of(merged, "content");
  if (content && has_diff_entry(*content)) {
    body.changes = file_changes(*content, state, kind);
  } else if (const auto* locations = lenient::array_of(merged, "locations")) {
    for (const auto& location : *locations) {
      if (const auto* path = lenient::text_of(location, "path")) {
        body.changes.push_back({.path = state.relative(*path), .kind = kind});
      }
    }
  }
  return body;
}

// The "text" of every content entry of type "content", and how many there were.
std::pair<std::string, std::size_t> content_text(const boost::json::object& merged) {
  std::string out;
  std::size_t found = 0;
  const auto* content = lenient::array_of(merged, "content");
  if (!content) return {out, found};
  for (const auto& entry : *content) {
    if (lenient::string_of(entry, "type") != "content") continue;
    const auto* block = lenient::member(entry, "content");
    const auto* text = block ? lenient::text_of(*block, "text") : nullptr;
    if (!text) continue;
    // The newline goes only between texts that were found, so entries without text add no blank
    // lines.
    if (found++ > 0) out += '\n';
    out += *text;
  }
  return {out, found};
}

// Only leading and trailing backquotes are removed, so "`ls -la`" becomes "ls -la" while inner
// backquotes stay.
std::string strip_backquotes(std::string_view text) {
  while (!text.empty() && text.front() == '`') text.remove_prefix(1);
  while (!text.empty() && text.back() == '`') text.remove_suffix(1);
  return std::string(text);
}

model::ItemBody command_body(const boost::json::object& merged) {
  model::ItemBody::CommandExecution body;
  const auto* raw_input = lenient::member(merged, "rawInput");
  const auto* command = raw_input ? lenient::text_of(*raw_input, "command") : nullptr;
  // The command comes from rawInput.command when it is non-empty; otherwise it comes from the
  // title with its backquotes stripped.
  if (command && !command->empty()) {
    body.command = std::string(*command);
  } else if (const auto* title = lenient::text_of(merged, "title")) {
    body.command = strip_backquotes(*title);
  }
  if (const auto* cwd = raw_input ? lenient::text_of(*raw_input, "cwd") : nullptr) body.cwd = std::string(*cwd);

  // The output starts as the content text. A rawOutput object with stdout or stderr replaces it,
  // joined by a newline only when both are non-empty: stdout "a" and stderr "b" give "a\nb".
  auto [output, found] = content_text(merged);
  (void)found;
  const auto* raw_output = lenient::member(merged, "rawOutput");
  if (const auto* object = raw_output ? raw_output->if_object() : nullptr) {
    const std::string_view out = lenient::string_of(*raw_output, "stdout");
    const std::string_view err = lenient::string_of(*raw_output, "stderr");
    if (!out.empty() || !err.empty()) {
      output.clear();
      output += out;
      if (!out.empty() && !err.empty()) output += '\n';
      output += err;
    }
    // exitCode is read whether it is stored as int64 or uint64 and narrowed to int32; any other
    // type leaves the exit code unset.
    if (const auto* code = object->if_contains("exitCode")) {
      if (code->is_int64()) body.exit_code = static_cast<std::int32_t>(code->get_int64());
      if (code->is_uint64()) body.exit_code = static_cast<std::int32_t>(code->get_uint64());
    }
  } else if (raw_output && raw_output->is_string() && output.empty()) {
    output = std::string(raw_output->get_string());
  }
  if (!output.empty()) body.output = adapter::bounded(output);
  return body;
}

model::ItemBody tool_body(const boost::json::object& merged, std::string_view kind) {
  model::ItemBody::DynamicTool body;
  const auto* name = lenient::text_of(merged, "name");
  const auto* title = lenient::text_of(merged, "title");
  // The tool name falls back from name to title to the kind, which is "other" when the call has
  // none.
  if (name && !name->empty()) {
    body.tool = std::string(*name);
  } else if (title && !title->empty()) {
    body.tool = std::string(*title);
  } else {
    body.tool = std::string(kind);
  }
  const auto* raw_input = lenient::member(merged, "rawInput");
  if (raw_input && !raw_input->is_null()) body.arguments = *raw_input;

  const auto* raw_output = lenient::member(merged, "rawOutput");
  // A string result becomes bounded text. Other non-null JSON is kept as is when its compact form
  // is at most 65,536 characters, and is otherwise replaced by the bounded serialized text.
  // Without rawOutput, the content texts become the result, provided at least one was found.
  if (raw_output && !raw_output->is_null()) {
    if (const auto* text = raw_output->if_string()) {
      body.result = boost::json::value(adapter::bounded(std::string(*text)));
    } else {
      std::string compact = boost::json::serialize(*raw_output);
      body.result = compact.size() <= result_limit ? *raw_output : boost::json::value(adapter::bounded(compact));
    }
  } else if (auto [text, found] = content_text(merged); found > 0) {
    body.result = boost::json::value(adapter::bounded(text));
  }
  return body;
}

model::ItemBody body_of(const boost::json::object& merged, const AcpState& state) {
  const auto* kind_text = lenient::text_of(merged, "kind");
  // A call without a kind is treated as "other" and gets a generic tool body.
  const std::string_view kind = kind_text ? std::string_view(*kind_text) : "other";
  if (const auto change = change_kind(kind)) return file_change_body(merged, state, *change);
  if (kind == "execute") return command_body(merged);
  return tool_body(merged, kind);
}

// Any other status, including an absent one, counts as still in progress.
model::ItemStatus status_of(const boost::json::object& merged) {
  const std::string_view status = lenient::string_of(merged, "status");
  if (status == "completed") return model::ItemStatus::completed;
  if (status == "failed") return model::ItemStatus::failed;
  return model::ItemStatus::in_progress;
}

}  // namespace

MergedToolCall::MergedToolCall(model::Item item_, model::AgentEvent event_)
    : item(std::move(item_)), event(std::move(event_)) {}
MergedToolCall::MergedToolCall(const MergedToolCall&) = default;
MergedToolCall::MergedToolCall(MergedToolCall&&) noexcept = default;
MergedToolCall& MergedToolCall::operator=(const MergedToolCall&) = default;
MergedToolCall& MergedToolCall::operator=(MergedToolCall&&) noexcept = default;
MergedToolCall::~MergedToolCall() = default;

MergedToolCall merge_tool_call(const boost::json::object& update, AcpState& state) {
  // The whole merge runs under the tool-call lock. active_turn() takes the turn lock inside it,
  // which is the one nesting that state.hpp allows.
  return state.tool_calls.with([&](std::map<std::string, ToolCall>& calls) {
    const std::uint64_t now = state.now_ms();
    const auto* id_text = lenient::text_of(update, "toolCallId");
    const std::string id = id_text ? std::string(*id_text) : std::string();

    // A new call holds only its id and starts now; an update without toolCallId is keyed by the
    // empty string.
    ToolCall call{.merged = {{"toolCallId", id}}, .started = now};
    const auto known = calls.find(id);
    const bool was_known = known != calls.end();
    // A known call is moved out and erased, so it returns to the map only if it is still in
    // progress after this update.
    if (was_known) {
      call = std::move(known->second);
      calls.erase(known);
    }
    for (const auto key : merged_members) {
      const auto* value = update.if_contains(key);
      if (value && !value->is_null()) call.merged[key] = *value;
    }

    const model::ItemStatus status = status_of(call.merged);
    const auto* title = lenient::text_of(call.merged, "title");
    const auto* call_id = lenient::text_of(call.merged, "toolCallId");
    // The item id is built from created_at and the call id, so every update of one call produces
    // the same item id; the turn id is "" when no turn is running.
    model::Item item{
        .id = "acp-" + std::to_string(state.created_at) + "-tool-" + (call_id ? std::string(*call_id) : ""),
        .turn_id = state.active_turn().value_or(""),
        .title = title && !title->empty() ? std::optional<std::string>(*title) : std::nullopt,
        .body = body_of(call.merged, state),
        .started_at = call.started,
        .status = status,
    };
    // A completed or failed call is not put back into the map; it is stamped with the current time
    // and reported as ItemCompleted.
    if (status != model::ItemStatus::in_progress) {
      item.completed_at = now;
      return MergedToolCall{item, model::AgentEvent::ItemCompleted{item}};
    }
    calls.emplace(id, std::move(call));
    if (was_known) return MergedToolCall{item, model::AgentEvent::ItemUpdated{item}};
    return MergedToolCall{item, model::AgentEvent::ItemStarted{item}};
  });
}

// Paths are collected in this order: diff entries, then locations, then rawInput.path or else
// rawInput.file_path. Duplicates are kept.
std::vector<std::string> raw_call_paths(const boost::json::value& call) {
  std::vector<std::string> out;
  if (const auto* content = lenient::array_of(call, "content")) {
    for (const auto& entry : *content) {
      if (lenient::string_of(entry, "type") != "diff") continue;
      if (const auto* path = lenient::text_of(entry, "path")) out.emplace_back(*path);
    }
  }
  if (const auto* locations = lenient::array_of(call, "locations")) {
    for (const auto& location : *locations) {
      if (const auto* path = lenient::text_of(location, "path")) out.emplace_back(*path);
    }
  }
  if (const auto* raw_input = lenient::member(call, "rawInput")) {
    if (const auto* path = lenient::text_of(*raw_input, "path")) {
      out.emplace_back(*path);
    } else if (const auto* file_path = lenient::text_of(*raw_input, "file_path")) {
      out.emplace_back(*file_path);
    }
  }
  return out;
}

std::vector<std::string> call_paths(const boost::json::value& call, const AcpState& state) {
  auto paths = raw_call_paths(call);
  for (auto& path : paths) path = state.relative(path);
  return paths;
}

// Each diff entry becomes one change. Its text is the "-" lines of a non-empty oldText, followed
// by the "+" lines of newText on a new line: oldText "a" and newText "b" give "-a\n+b". A missing
// path is shown as relative("").
std::vector<model::FileChange> file_changes(const boost::json::array& content, const AcpState& state,
                                            model::FileChangeKind kind) {
  std::vector<model::FileChange> out;
  for (const auto& entry : content) {
    if (lenient::string_of(entry, "type") != "diff") continue;
    const auto* path = lenient::text_of(entry, "path");
    const auto* old_text = lenient::text_of(entry, "oldText");
    const auto* new_text = lenient::text_of(entry, "newText");
    std::string diff;
    if (old_text && !old_text->empty()) diff = pseudo_diff('-', *old_text);
    if (new_text) {
      if (!diff.empty()) diff += '\n';
      diff += pseudo_diff('+', *new_text);
    }
    out.push_back({
        .path = state.relative(path ? std::string_view(*path) : std::string_view()),
        .kind = kind == model::FileChangeKind::modify && !old_text ? model::FileChangeKind::add : kind,
        .diff = diff.empty() ? std::nullopt : std::optional<std::string>(adapter::bounded(diff)),
    });
  }
  return out;
}

// Each line gets the prefix, and a carriage return before a newline is dropped. A final newline
// adds no empty line: with '+', "x\r\ny\n" becomes "+x\n+y", and empty text gives "".
std::string pseudo_diff(char prefix, std::string_view text) {
  std::string out;
  bool first = true;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!first) out += '\n';
    first = false;
    out += prefix;
    out += line;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace agent::acp
