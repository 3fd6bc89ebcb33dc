/*
 * Dispatches each parsed stream-JSON line by its "type" to a branch that appends its results to
 * one output vector, reading and updating the shared ClaudeState through its `with` accessors.
 * Control answers, system lines (session init, status changes, denials, compaction), sign-in
 * status, replayed steer echoes and tool results are handled here; message blocks, results, limits
 * and subagent tasks go to the detail branches, which get a LineContext built for the line. A tool
 * result completes the item held in state.items under its tool-use id and removes it, so a
 * repeated result for the same id emits nothing. Control requests and cancellations return their
 * own vectors instead of the shared one.
 */
#include "agent/claude/translate.hpp"

#include <utility>

#include "agent/adapter/shown_text.hpp"
#include "agent/claude/permissions.hpp"
#include "agent/claude/translate_parts.hpp"
#include "base/lenient_json.hpp"

namespace agent::claude {

namespace lenient = base::lenient;

namespace {

using detail::emit;
using detail::LineContext;
using model::AgentEvent;
using Code = model::AgentEvent::ThreadStatus::Code;

// Built only for the branches that need it, so each of those lines reads the clock, the active
// turn and the parent task once, and every event of that line shares the same timestamp.
LineContext context_of(const boost::json::object& line, const ClaudeState& state) {
  return LineContext{
      .now = state.now_ms(),
      .turn_id = state.active_turn().value_or(std::string()),
      .parent = parent_task(line, state),
  };
}

// The program answers one of the session's own control requests.
void control_response(const boost::json::object& line, std::vector<Translated>& out) {
  const auto* response = line.if_contains("response");
  // A response without a request id still yields an answer, with whatever text_or_empty gives for
  // the id.
  std::string id = lenient::text_or_empty(lenient::member(response, "request_id"));
  // The answer variant carries the error text in alternative 1 and the response payload in
  // alternative 0; any subtype other than "error" counts as success.
  if (lenient::is_text(lenient::member(response, "subtype"), "error")) {
    auto error = lenient::text(lenient::member(response, "error")).value_or("control request failed");
    out.emplace_back(Translated::ControlAnswer{std::move(id), ControlResult(std::in_place_index<1>, std::move(error))});
    return;
  }
  out.emplace_back(Translated::ControlAnswer{
      std::move(id), ControlResult(std::in_place_index<0>, lenient::copy_or_null(lenient::member(response, "response")))});
}

void system_init(const boost::json::object& line, ClaudeState& state, std::vector<Translated>& out) {
  const std::string session_id = lenient::text_or_empty(line.if_contains("session_id"));
  // The stored id is compared before it is replaced, so `known` is true only when an init repeats
  // the current session: stored "a" with incoming "a" is known, while incoming "b" replaces it and
  // is new. An empty incoming id never overwrites the stored one, and with nothing stored it still
  // counts as new, because an empty optional never equals a string.
  const bool known = state.session_id.with([&](std::optional<std::string>& stored) {
    const bool same = stored == session_id;
    if (!session_id.empty()) stored = session_id;
    return same;
  });
  std::optional<std::string> label;
  if (auto version = lenient::text(line.if_contains("claude_code_version"))) label = "Claude Code " + *version;

  // A new or changed session announces itself with its working directory; a repeated init only
  // reports the version, as a notice, when the line carries one.
  if (!known) {
    emit(out, AgentEvent::SessionInfo{
                  .session_id = session_id,
                  .details = boost::json::value(boost::json::object{{"cwd", state.cwd}}),
                  .flags = 0,
                  .label = std::move(label),
              });
  } else if (label) {
    emit(out, AgentEvent::Notice{.level = model::NoticeLevel::info, .code = "version", .text = std::move(*label)});
  }

  if (auto model = lenient::text(line.if_contains("model"))) {
    // The lambda returns a copy of the updated selection only when the model text differs, so an
    // init that repeats the current model emits no ModelSelected.
    auto changed = state.selection.with([&](model::ModelSelection& s) -> std::optional<model::ModelSelection> {
      if (s.model == *model) return std::nullopt;
      s.model = *model;
      return s;
    });
    if (changed) emit(out, AgentEvent::ModelSelected{.selection = std::move(*changed)});
  }
}

void compact_boundary(const boost::json::object& line, const LineContext& ctx, std::vector<Translated>& out) {
  std::optional<std::string> summary;
  // The summary is left empty when the metadata has no text trigger.
  if (auto trigger = lenient::text(lenient::member(line.if_contains("compact_metadata"), "trigger")))
    summary = "Context compacted (" + *trigger + ")";
  // The id comes from the millisecond clock, so two compactions in the same millisecond would
  // share an id; the item is complete at once, with equal start and end times.
  emit(out, AgentEvent::ItemCompleted{.item = model::Item{
                                          .id = "compaction-" + std::to_string(ctx.now),
                                          .turn_id = ctx.turn_id,
                                          .body = model::ItemBody::Compaction{.summary = std::move(summary)},
                                          .started_at = ctx.now,
                                          .completed_at = ctx.now,
                                          .status = model::ItemStatus::completed,
                                      }});
}

void system_line(const boost::json::object& line, ClaudeState& state, std::vector<Translated>& out) {
  const auto subtype = lenient::text(line.if_contains("subtype"));
  // Lines without a text subtype, and subtypes not listed below, yield nothing.
  if (!subtype) return;
  if (*subtype == "init") {
    system_init(line, state, out);
  } else if (*subtype == "session_state_changed") {
    const auto* st = line.if_contains("state");
    // Only "running" and "requires_action" map to a status; any other state emits nothing.
    if (lenient::is_text(st, "running")) emit(out, AgentEvent::ThreadStatus{Code::active});
    if (lenient::is_text(st, "requires_action")) emit(out, AgentEvent::ThreadStatus{Code::waiting});
  } else if (*subtype == "permission_denied") {
    // Without a tool name the notice reads "A tool was denied: " followed by the message, which
    // may be empty.
    const std::string tool = lenient::text(line.if_contains("tool_name")).value_or("A tool");
    const std::string message = lenient::text_or_empty(line.if_contains("message"));
    emit(out, AgentEvent::Notice{.level = model::NoticeLevel::warning,
                                 .code = "permission_denied",
                                 .text = tool + " was denied: " + message});
  } else if (*subtype == "compact_boundary") {
    compact_boundary(line, context_of(line, state), out);
  } else if (*subtype == "task_started") {
    detail::task_started(line, state, context_of(line, state), out);
  } else if (*subtype == "task_updated" || *subtype == "task_progress" || *subtype == "task_notification") {
    detail::task_changed(line, state, context_of(line, state), out);
  }
}

void auth_status(const boost::json::object& line, std::vector<Translated>& out) {
  // Only a text "error" member marks failure, and failure is checked before the signing-in flag; a
  // line with neither reports sign-in as finished.
  const bool failed = lenient::text(line.if_contains("error")).has_value();
  const bool signing_in = lenient::is_true(line.if_contains("isAuthenticating"));
  if (failed) {
    emit(out, AgentEvent::Notice{.level = model::NoticeLevel::error, .code = "auth_failed", .text = "Claude sign-in failed."});
  } else if (signing_in) {
    emit(out, AgentEvent::Notice{.level = model::NoticeLevel::info, .code = "auth_signing_in", .text = "Claude is signing in."});
  } else {
    emit(out, AgentEvent::Notice{.level = model::NoticeLevel::info, .code = "auth_done", .text = "Claude sign-in finished."});
  }
}

// The program echoes a user line it took in. An echo of a steer message that arrives after its turn
// ended opens a new turn: the program works on it on its own.
void replayed_user(const boost::json::object& line, ClaudeState& state, std::vector<Translated>& out) {
  const auto uuid = lenient::text(line.if_contains("uuid"));
  if (!uuid) return;
  const std::uint64_t now = state.now_ms();
  std::optional<std::string> opened = state.turn.with([&](TurnTracker& t) -> std::optional<std::string> {
    // Both sets are erased before the active check, so an echo that arrives during a running turn
    // still consumes its steer and cannot open a turn later.
    const bool pending = t.pending_steers.erase(*uuid) > 0;
    const bool carried = t.carried_steers.erase(*uuid) > 0;
    if ((!pending && !carried) || t.active) return std::nullopt;
    // A new turn clears any earlier interruption and records its own start time, taken once before
    // the lock so that it matches the emitted TurnStarted.
    t.active = state.next_turn_id();
    t.interrupted = false;
    t.started_at_ms = now;
    return t.active;
  });
  if (!opened) return;
  // TurnStarted is emitted before the active status, so listeners see the turn before the thread
  // turns busy.
  emit(out, AgentEvent::TurnStarted{.turn = model::Turn{.id = std::move(*opened), .started_at = now}});
  emit(out, AgentEvent::ThreadStatus{Code::active});
}

std::string tool_output(const boost::json::value* content) {
  // Missing or null content gives an empty text; a string is kept as is.
  if (content == nullptr || content->is_null()) return {};
  if (content->is_string()) return std::string(content->get_string());
  if (content->is_array()) {
    std::string out;
    bool first = true;
    // An array is flattened through result_text and joined by line feeds: ["a", {"text": "b"}]
    // gives "a\nb". Any other value becomes compact JSON text.
    for (auto& part : result_text(content->get_array())) {
      if (!first) out += '\n';
      out += part;
      first = false;
    }
    return out;
  }
  return adapter::compact(*content);
}

void set_result(model::ItemBody& body, std::string text) {
  // Visits the body as its underlying variant and stores the text in the field each tool kind
  // keeps for its output; bodies of any other kind, such as file changes, drop it.
  std::visit(
      [&](auto& b) {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, model::ItemBody::CommandExecution>) {
          b.output = std::move(text);
        } else if constexpr (std::is_same_v<B, model::ItemBody::McpToolCall> ||
                             std::is_same_v<B, model::ItemBody::DynamicTool> ||
                             std::is_same_v<B, model::ItemBody::Subagent>) {
          b.result = boost::json::value(text);
        } else if constexpr (std::is_same_v<B, model::ItemBody::WebSearch>) {
          b.results = boost::json::value(text);
        }
      },
      static_cast<model::ItemBody::variant&>(body));
}

// A line without a content array is ignored; within it only "tool_result" elements with a text
// tool_use_id are used.
void tool_results(const boost::json::object& line, ClaudeState& state, std::vector<Translated>& out) {
  const auto* content = lenient::member(line.if_contains("message"), "content");
  if (content == nullptr || !content->is_array()) return;
  for (const auto& element : content->get_array()) {
    if (!lenient::is_text(lenient::member(&element, "type"), "tool_result")) continue;
    const auto tool_use_id = lenient::text(lenient::member(&element, "tool_use_id"));
    if (!tool_use_id) continue;
    // The item is moved out of the map under its lock, so each tool use completes at most once;
    // results for ids with no open item are skipped.
    auto item = state.items.with([&](auto& items) -> std::optional<model::Item> {
      auto it = items.find(*tool_use_id);
      if (it == items.end()) return std::nullopt;
      model::Item taken = std::move(it->second);
      items.erase(it);
      return taken;
    });
    if (!item) continue;

    const bool failed = lenient::is_true(lenient::member(&element, "is_error"));
    // The secret mark is consumed together with the result, and a secret result never reaches the
    // bounded output text.
    const bool secret = state.secret_tool_uses.with([&](auto& s) { return s.erase(*tool_use_id) > 0; });
    std::string text = secret ? std::string("[secret]")
                              : adapter::bounded(tool_output(lenient::member(&element, "content")));
    set_result(item->body, std::move(text));
    item->completed_at = state.now_ms();
    // The item fails only when "is_error" is true; a missing flag counts as success.
    item->status = failed ? model::ItemStatus::failed : model::ItemStatus::completed;
    emit(out, AgentEvent::ItemCompleted{.item = std::move(*item)});
  }
}

}  // namespace

std::optional<std::string> parent_task(const boost::json::object& line, const ClaudeState& state) {
  auto tool_use_id = lenient::text(line.if_contains("parent_tool_use_id"));
  if (!tool_use_id) return std::nullopt;
  auto task = state.task_parents.with([&](const auto& map) -> std::optional<std::string> {
    auto it = map.find(*tool_use_id);
    if (it == map.end()) return std::nullopt;
    return it->second;
  });
  // A nested line whose parent id has no recorded task is attributed to the tool-use id itself.
  return task ? task : tool_use_id;
}

std::vector<std::string> result_text(const boost::json::array& content) {
  std::vector<std::string> out;
  for (const auto& element : content) {
    // Elements that are neither strings nor objects with a text "text" member add nothing.
    if (element.is_string()) {
      out.emplace_back(element.get_string());
    } else if (auto text = lenient::text(lenient::member(&element, "text"))) {
      out.push_back(std::move(*text));
    }
  }
  return out;
}

std::vector<Translated> translate(const boost::json::value& line, ClaudeState& state) {
  // A line that is not a JSON object yields no results.
  if (const auto* object = line.if_object()) return translate(*object, state);
  return {};
}

std::vector<Translated> translate(const boost::json::object& line, ClaudeState& state) {
  std::vector<Translated> out;
  const auto type = lenient::text(line.if_contains("type"));
  if (!type) return out;
  if (*type == "system") {
    system_line(line, state, out);
  } else if (*type == "assistant") {
    detail::assistant(line, state, context_of(line, state), out);
  } else if (*type == "user") {
    // Replayed lines echo user input already sent, which may open a turn; other user lines carry
    // tool results.
    if (lenient::is_true(line.if_contains("isReplay"))) {
      replayed_user(line, state, out);
    } else {
      tool_results(line, state, out);
    }
  } else if (*type == "stream_event") {
    detail::stream_event(line, state, context_of(line, state), out);
  } else if (*type == "result") {
    detail::result(line, state, out);
  } else if (*type == "rate_limit_event") {
    detail::rate_limit_event(line, state, out);
  } else if (*type == "auth_status") {
    auth_status(line, out);
  } else if (*type == "control_request") {
    // Control requests and cancellations build their own result vectors, so they skip the common
    // return.
    return translate_control_request(line, state);
  } else if (*type == "control_response") {
    control_response(line, out);
  } else if (*type == "control_cancel_request") {
    return withdraw_permission(line, state);
  }
  return out;
}

}  // namespace agent::claude
