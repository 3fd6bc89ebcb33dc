/*
 * Maps app-server notifications, given as a method name and JSON params, to lists of agent events;
 * translate_notification picks a handler by exact method string, and an unknown method gives an
 * empty list. Handlers read params through the lenient helpers and fall back to defaults or empty
 * optionals where a member gives nothing. PumpState is shared across calls: file-change items and
 * their changes are recorded so later patch updates can rebuild the item, turn starts and ends are
 * reported to it, and rate-limit readings are merged into its snapshot. read_turn and
 * read_file_changes are exported for other parsing code.
 */
#include "agent/codex/notifications.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <limits>
#include <string>

#include "agent/codex/params.hpp"
#include "agent/codex/state.hpp"
#include "agent/quota/labels.hpp"
#include "agent/usage_limits/usage_limits.hpp"
#include "base/lenient_json.hpp"
#include "base/text.hpp"

namespace agent::codex {

namespace lenient = base::lenient;

namespace {

namespace json = boost::json;
using model::AgentEvent;
using Events = std::vector<AgentEvent>;

using lenient::at;
using lenient::count;
using lenient::text;
using lenient::text_or_empty;

std::optional<std::uint32_t> low_32_bits(const json::value& value) {
  // Keeps only the low half of the count, so 2^32 + 5 becomes 5.
  const std::optional<std::uint64_t> n = count(value);
  if (!n) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

std::optional<std::uint64_t> seconds_to_ms(const json::value& value) {
  const std::optional<std::uint64_t> seconds = count(value);
  // Counts above the maximum divided by 1000 are rejected so the product cannot overflow; 90
  // seconds gives 90000 ms.
  if (!seconds || *seconds > std::numeric_limits<std::uint64_t>::max() / 1000) return std::nullopt;
  return *seconds * 1000;
}

// An optional JSON member: none when missing or null.
std::optional<json::value> optional_json(const json::value& value) {
  // Any other value, including false, zero or an empty string, is kept.
  if (value.is_null()) return std::nullopt;
  return value;
}

// An exit code: the low 32 bits of an integer; an unsigned value of 2^63 or more, or a number with a
// fraction, gives none.
std::optional<std::int32_t> exit_code(const json::value& value) {
  std::uint64_t bits = 0;
  // A signed value is reinterpreted as unsigned bits before truncation, so -1 stays -1 after the
  // round trip, and an unsigned 4294967295 becomes -1.
  if (value.is_int64()) {
    bits = static_cast<std::uint64_t>(value.get_int64());
  } else if (value.is_uint64() && value.get_uint64() < (std::uint64_t{1} << 63)) {
    bits = value.get_uint64();
  } else {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
}

// Texts of a list and the "text" texts of its object members, joined by line feeds.
std::optional<std::string> joined(const json::value& value) {
  // An array with no usable member gives none rather than an empty text; ["a", {"text": "b"}, 3]
  // gives "a\nb".
  const json::array* list = value.if_array();
  if (list == nullptr) return std::nullopt;
  std::optional<std::string> out;
  for (const json::value& member : *list) {
    std::optional<std::string> piece = text(member);
    if (!piece && member.is_object()) piece = text(at(member, "text"));
    if (!piece) continue;
    if (out) {
      out->push_back('\n');
      *out += *piece;
    } else {
      out = std::move(piece);
    }
  }
  return out;
}

model::TurnStatus turn_status(std::string_view status) {
  if (status == "completed") return model::TurnStatus::completed;
  if (status == "failed") return model::TurnStatus::failed;
  if (status == "interrupted") return model::TurnStatus::interrupted;
  // Unknown texts count as still in progress; a missing status is defaulted by the caller instead.
  return model::TurnStatus::in_progress;
}

AgentEvent thread_status(model::AgentEvent::ThreadStatus::Code code) { return model::AgentEvent::ThreadStatus{code}; }

// --- Items -----------------------------------------------------------------------------------------

model::ItemBody item_body(const json::value& item, std::string_view type, std::optional<std::string>& title) {
  using Body = model::ItemBody;
  // The title is set only for the tool-call kinds below; other kinds leave the caller's title
  // untouched.
  if (type == "agentMessage") return Body::AssistantMessage{text_or_empty(at(item, "text"))};
  if (type == "reasoning") return Body::Reasoning{joined(at(item, "summary")), joined(at(item, "content"))};
  if (type == "plan") return Body::ProposedPlan{std::nullopt, text_or_empty(at(item, "text")), {}};
  if (type == "commandExecution") {
    return Body::CommandExecution{
        .command = text_or_empty(at(item, "command")),
        .cwd = text(at(item, "cwd")),
        .output = text(at(item, "aggregatedOutput")),
        .exit_code = exit_code(at(item, "exitCode")),
        .duration_ms = count(at(item, "durationMs")),
    };
  }
  if (type == "fileChange") return Body::FileChange{read_file_changes(at(item, "changes"))};
  if (type == "mcpToolCall") {
    std::string server = text_or_empty(at(item, "server"));
    std::string tool = text_or_empty(at(item, "tool"));
    // The title joins server and tool with a dot, as in "fs.read", and is ".x" when the server is
    // missing.
    title = server + "." + tool;
    std::optional<json::value> result = optional_json(at(item, "result"));
    // A call with no result reports its error member in the result slot instead.
    if (!result) result = optional_json(at(item, "error"));
    return Body::McpToolCall{std::move(server), std::move(tool), optional_json(at(item, "arguments")),
                             std::move(result)};
  }
  if (type == "dynamicToolCall") {
    std::string tool = text_or_empty(at(item, "tool"));
    title = tool;
    return Body::DynamicTool{std::move(tool), optional_json(at(item, "arguments")),
                             optional_json(at(item, "contentItems"))};
  }
  if (type == "collabAgentToolCall") {
    std::string tool = text(at(item, "tool")).value_or("collab");
    title = tool;
    const json::value& receivers = at(item, "receiverThreadIds");
    std::optional<std::string> child;
    // Only the first receiver thread becomes the child; an empty or missing list leaves none.
    if (const json::array* list = receivers.if_array(); list != nullptr && !list->empty()) child = text(list->front());
    json::object arguments{
        {"prompt", at(item, "prompt")},
        {"model", at(item, "model")},
        {"receiverThreadIds", receivers},
    };
    return Body::Subagent{std::move(tool), json::value(std::move(arguments)), std::move(child),
                          optional_json(at(item, "agentsStates"))};
  }
  if (type == "webSearch") return Body::WebSearch{text_or_empty(at(item, "query")), optional_json(at(item, "results"))};
  if (type == "imageView") return Body::ViewImage{text_or_empty(at(item, "path"))};
  if (type == "enteredReviewMode") return Body::ReviewStarted{};
  if (type == "exitedReviewMode") return Body::ReviewEnded{};
  if (type == "contextCompaction") return Body::Compaction{std::nullopt};
  // Unknown item types keep their type name and the whole raw item.
  return Body::Other{std::string(type), item};
}

model::ItemStatus item_status(const json::value& status, bool completed) {
  // A known status text wins; any other or missing status follows whether the notification was a
  // completion.
  if (const json::string* s = status.if_string()) {
    if (*s == "inProgress") return model::ItemStatus::in_progress;
    if (*s == "completed") return model::ItemStatus::completed;
    if (*s == "failed") return model::ItemStatus::failed;
    if (*s == "declined") return model::ItemStatus::declined;
  }
  return completed ? model::ItemStatus::completed : model::ItemStatus::in_progress;
}

Events item_event(const json::value& params, PumpState& state, bool completed, std::uint64_t now_ms) {
  const json::value& raw = at(params, "item");
  std::optional<std::string> id = text(at(raw, "id"));
  // Items without a text id, and user messages, produce no events.
  if (!id) return {};
  const std::string type = text_or_empty(at(raw, "type"));
  if (type == "userMessage") return {};

  // The start time prefers startedAtMs, then completedAtMs, then the local clock; a completed item
  // gets that same time as its end, so its duration reads zero.
  std::optional<std::uint64_t> time = count(at(params, "startedAtMs"));
  if (!time) time = count(at(params, "completedAtMs"));
  model::Item item;
  item.id = std::move(*id);
  item.turn_id = text_or_empty(at(params, "turnId"));
  item.body = item_body(raw, type, item.title);
  item.started_at = time.value_or(now_ms);
  if (completed) item.completed_at = item.started_at;
  item.status = item_status(at(raw, "status"), completed);

  // File-change items are recorded with their changes so a later patch update for the same id can
  // rebuild and resend the item.
  if (const auto* changes = std::get_if<model::ItemBody::FileChange>(&item.body)) {
    state.set_file_changes(item.id, changes->changes);
    state.set_item(item.id, item);
  }
  if (completed) return {AgentEvent::ItemCompleted{std::move(item)}};
  return {AgentEvent::ItemStarted{std::move(item)}};
}

Events patch_updated(const json::value& params, PumpState& state) {
  std::optional<std::string> id = text(at(params, "itemId"));
  const json::value& changes = at(params, "changes");
  if (!id || !changes.is_array()) return {};
  std::vector<model::FileChange> read = read_file_changes(changes);
  // The changes are stored even when no item is known for the id, but an event is sent only when
  // the state returns an updated item; an empty array replaces earlier changes with none.
  state.set_file_changes(*id, read);
  std::optional<model::Item> updated = state.update_item_changes(*id, std::move(read));
  if (!updated) return {};
  return {AgentEvent::ItemUpdated{std::move(*updated)}};
}

// --- Turns and plans -------------------------------------------------------------------------------

Events turn_started(const json::value& params, PumpState& state, std::uint64_t now_ms) {
  model::Turn turn = read_turn(at(params, "turn"), state, model::TurnStatus::in_progress, now_ms);
  // The state learns of the turn before the events go out; TurnStarted comes before the active
  // status.
  state.turn_started(turn.id);
  return {AgentEvent::TurnStarted{std::move(turn)}, thread_status(AgentEvent::ThreadStatus::Code::active)};
}

Events turn_completed(const json::value& params, PumpState& state, std::uint64_t now_ms) {
  const json::value& raw = at(params, "turn");
  // A missing status is taken as completed, while an unrecognized text becomes in progress and
  // ends the thread as idle below.
  const model::TurnStatus status = turn_status(text(at(raw, "status")).value_or("completed"));
  model::Turn turn = read_turn(raw, state, status, now_ms);
  state.turn_completed(turn.id);

  Events events;
  if (status == model::TurnStatus::failed) {
    const json::value& error = at(raw, "error");
    // A failed turn's error is checked for sign-in and for usage limits separately, so one error
    // can emit both events before the turn ends.
    if (is_sign_in_error(error)) {
      events.emplace_back(AgentEvent::SignInRequired{turn.error.value_or("Codex is not signed in.")});
    }
    if (usage_limits::codex_is_limited(error)) {
      events.emplace_back(
          AgentEvent::UsageLimitReached{state.limit_reset(), turn.error.value_or("Codex usage limit reached.")});
    }
  }
  using Code = AgentEvent::ThreadStatus::Code;
  // Failed maps to error, interrupted to interrupted, and everything else to idle; the status
  // follows TurnEnded.
  const Code after = status == model::TurnStatus::failed        ? Code::error
                     : status == model::TurnStatus::interrupted ? Code::interrupted
                                                                : Code::idle;
  events.emplace_back(AgentEvent::TurnEnded{std::move(turn)});
  events.push_back(thread_status(after));
  return events;
}

std::vector<model::PlanStep> plan_steps(const json::value& plan) {
  std::vector<model::PlanStep> steps;
  const json::array* list = plan.if_array();
  if (list == nullptr) return steps;
  for (const json::value& member : *list) {
    // Unknown or missing statuses become pending, and a missing step text becomes empty.
    const std::string status = text_or_empty(at(member, "status"));
    steps.push_back(model::PlanStep{
        .text = text_or_empty(at(member, "step")),
        .status = status == "inProgress"  ? model::PlanStep::Status::in_progress
                  : status == "completed" ? model::PlanStep::Status::completed
                                          : model::PlanStep::Status::pending,
    });
  }
  return steps;
}

// --- Threads, accounts, notices, errors -------------------------------------------------------------

Events thread_status_changed(const json::value& params) {
  const json::value& status = at(params, "status");
  const std::string type = text_or_empty(at(status, "type"));
  using Code = AgentEvent::ThreadStatus::Code;
  if (type == "idle") return {thread_status(Code::idle)};
  if (type == "active") {
    const json::array* flags = at(status, "activeFlags").if_array();
    // An active thread with any active flag is reported as waiting; unknown status types emit
    // nothing.
    return {thread_status(flags != nullptr && !flags->empty() ? Code::waiting : Code::active)};
  }
  if (type == "systemError") return {thread_status(Code::error)};
  return {};
}

Events token_usage(const json::value& params) {
  const json::value& usage = at(params, "tokenUsage");
  const json::value& total = at(usage, "total");
  // Totals come from "total", while the context in use comes from the last request's total and the
  // window from "modelContextWindow".
  return {AgentEvent::TokenUsageUpdated{model::TokenUsage{
      .input_tokens = count(at(total, "inputTokens")),
      .cached_input_tokens = count(at(total, "cachedInputTokens")),
      .output_tokens = count(at(total, "outputTokens")),
      .reasoning_output_tokens = count(at(total, "reasoningOutputTokens")),
      .total_tokens = count(at(total, "totalTokens")),
      .context_window = count(at(usage, "modelContextWindow")),
      .tokens_in_use = count(at(at(usage, "last"), "totalTokens")),
  }}};
}

Events rate_limits_updated(const json::value& params, PumpState& state) {
  const json::value& reading = at(params, "rateLimits");
  const json::value& limit_id = at(reading, "limitId");
  const json::string* limit = limit_id.if_string();
  json::value snapshot;
  // Only a reading with no limit id, an empty one or the default id is merged; any other reading,
  // or a non-object, resends the current snapshot unchanged.
  if (reading.is_object() && (limit == nullptr || limit->empty() || *limit == "codex")) {
    snapshot = state.merge_rate_limits(reading.get_object());
  } else {
    snapshot = state.rate_limits();
  }
  return {AgentEvent::RateLimits{std::move(snapshot), std::nullopt, std::nullopt, model::AgentAuthState::unknown}};
}

Events account_updated(const json::value& params) {
  // The plan is read from the account object first, then from the top level; an empty or "unknown"
  // plan gives no label, yet the account is still reported as signed in.
  std::optional<std::string> plan = text(at(at(params, "account"), "planType"));
  if (!plan) plan = text(at(params, "planType"));
  std::optional<std::string> label;
  if (plan && !plan->empty() && *plan != "unknown") label = "ChatGPT " + quota::codex::plan_label(*plan);
  return {AgentEvent::RateLimits{std::nullopt, std::move(label), std::nullopt, model::AgentAuthState::authenticated}};
}

std::string notice_text(const json::value& params) {
  if (params.is_object()) {
    // The first text among these keys wins in this order; otherwise the whole params are
    // serialized, so {"code":5} becomes its JSON text.
    for (const std::string_view key : {"message", "reason", "summary", "text"}) {
      if (std::optional<std::string> found = text(at(params, key))) return *found;
    }
  }
  return json::serialize(params);
}

Events notice(model::NoticeLevel level, std::string_view method, const json::value& params) {
  return {AgentEvent::Notice{level, std::string(method), notice_text(params)}};
}

Events error_reported(const json::value& params, PumpState& state) {
  const json::value& error = at(params, "error");
  std::string message = text(at(error, "message")).value_or("Codex reported an error.");
  const json::value& retry = at(params, "willRetry");
  // A retrying error is reported with its second flag set and skips the limit and sign-in checks;
  // those are tried in that order before a plain error.
  if (retry.is_bool() && retry.get_bool()) return {AgentEvent::Error{false, true, std::move(message)}};
  if (usage_limits::codex_is_limited(error)) return {AgentEvent::UsageLimitReached{state.limit_reset(), std::move(message)}};
  if (is_sign_in_error(error)) return {AgentEvent::SignInRequired{std::move(message)}};
  return {AgentEvent::Error{false, false, std::move(message)}};
}

Events text_delta(model::AgentEvent::TextDelta::Kind kind, const json::value& params, std::string_view index_key) {
  // An index is read only when a key is named, and then only its low 32 bits.
  return {AgentEvent::TextDelta{
      .kind = kind,
      .index = index_key.empty() ? std::nullopt : low_32_bits(at(params, index_key)),
      .item_id = text_or_empty(at(params, "itemId")),
      .delta = text_or_empty(at(params, "delta")),
  }};
}

}  // namespace

model::Turn read_turn(const json::value& turn, const PumpState& state, model::TurnStatus status, std::uint64_t now_ms) {
  model::Turn out;
  out.id = text_or_empty(at(turn, "id"));
  out.thread_id = state.thread_id();
  // Times arrive in seconds and are stored in milliseconds; a missing start falls back to the
  // local clock.
  out.started_at = seconds_to_ms(at(turn, "startedAt")).value_or(now_ms);
  out.completed_at = seconds_to_ms(at(turn, "completedAt"));
  // A finished turn without an end time is stamped with the local clock; a turn in progress keeps
  // none.
  if (!out.completed_at && status != model::TurnStatus::in_progress) out.completed_at = now_ms;
  out.error = text(at(at(turn, "error"), "message"));
  out.status = status;
  return out;
}

std::vector<model::FileChange> read_file_changes(const json::value& changes) {
  std::vector<model::FileChange> out;
  const json::array* list = changes.if_array();
  if (list == nullptr) return out;
  for (const json::value& member : *list) {
    std::optional<std::string> path = text(at(member, "path"));
    // Entries without a text path are skipped.
    if (!path) continue;
    model::FileChange change;
    change.diff = text(at(member, "diff"));
    const json::value& kind = at(member, "kind");
    const std::string type = text_or_empty(at(kind, "type"));
    std::optional<std::string> moved_to = text(at(kind, "move_path"));
    // Add and delete need an object kind and take precedence over a move path; a move path
    // otherwise makes a rename whose path is the destination and whose previous path is the
    // original; anything else is a modification.
    if (kind.is_object() && type == "add") {
      change.kind = model::FileChangeKind::add;
      change.path = std::move(*path);
    } else if (kind.is_object() && type == "delete") {
      change.kind = model::FileChangeKind::delete_;
      change.path = std::move(*path);
    } else if (moved_to) {
      change.kind = model::FileChangeKind::rename;
      change.path = std::move(*moved_to);
      change.previous_path = std::move(*path);
    } else {
      change.kind = model::FileChangeKind::modify;
      change.path = std::move(*path);
    }
    out.push_back(std::move(change));
  }
  return out;
}

std::vector<model::AgentEvent> translate_notification(std::string_view method, const json::value& params,
                                                      PumpState& state, std::uint64_t now_ms) {
  using Kind = AgentEvent::TextDelta::Kind;
  // Only the reasoning deltas carry a part index, read from their own key.
  if (method == "item/agentMessage/delta") return text_delta(Kind::message, params, {});
  if (method == "item/reasoning/textDelta") return text_delta(Kind::reasoning, params, "contentIndex");
  if (method == "item/reasoning/summaryTextDelta") return text_delta(Kind::reasoning_summary, params, "summaryIndex");
  if (method == "item/plan/delta") return text_delta(Kind::plan, params, {});
  if (method == "item/commandExecution/outputDelta") return text_delta(Kind::command_output, params, {});
  if (method == "item/fileChange/outputDelta") return text_delta(Kind::file_change_output, params, {});
  if (method == "item/started") return item_event(params, state, false, now_ms);
  if (method == "item/completed") return item_event(params, state, true, now_ms);
  if (method == "item/fileChange/patchUpdated") return patch_updated(params, state);
  if (method == "turn/started") return turn_started(params, state, now_ms);
  if (method == "turn/completed") return turn_completed(params, state, now_ms);
  if (method == "turn/plan/updated") {
    return {AgentEvent::PlanUpdated{text(at(params, "explanation")), text_or_empty(at(params, "turnId")),
                                    plan_steps(at(params, "plan"))}};
  }
  if (method == "turn/diff/updated") {
    return {AgentEvent::DiffUpdated{text_or_empty(at(params, "turnId")), text_or_empty(at(params, "diff"))}};
  }
  if (method == "thread/status/changed") return thread_status_changed(params);
  if (method == "thread/name/updated") {
    std::optional<std::string> name = text(at(params, "threadName"));
    // Missing or blank thread names change nothing.
    if (!name || base::is_blank(*name)) return {};
    return {AgentEvent::TitleChanged{std::move(*name)}};
  }
  if (method == "thread/tokenUsage/updated") return token_usage(params);
  if (method == "account/rateLimits/updated") return rate_limits_updated(params, state);
  // Both account notifications share one handler.
  if (method == "account/updated" || method == "account/login/completed") return account_updated(params);
  if (method == "model/rerouted") return notice(model::NoticeLevel::info, method, params);
  if (method == "warning" || method == "configWarning" || method == "guardianWarning" ||
      method == "deprecationNotice" || method == "autoApprovalReview/strictReviewRequired") {
    return notice(model::NoticeLevel::warning, method, params);
  }
  if (method == "error") return error_reported(params, state);
  return {};
}

}  // namespace agent::codex
