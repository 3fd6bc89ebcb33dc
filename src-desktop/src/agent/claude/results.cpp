// Turn results, token usage and usage limits. A "result" line ends the program's work on the
// messages it was given: it ends the provider turn (unless steer messages of that turn are still
// unechoed), adds to the session's running totals, and tells a usage limit or a lost sign-in apart
// from other failures. "rate_limit_event" lines keep, per limit, whether it rejects requests now.

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "agent/claude/translate.hpp"
#include "agent/claude/translate_parts.hpp"
#include "agent/engine/time.hpp"
#include "agent/usage_limits/usage_limits.hpp"
#include "base/lenient_json.hpp"

namespace agent::claude {

namespace lenient = base::lenient;

namespace {

using detail::emit;
using model::AgentEvent;
using Code = model::AgentEvent::ThreadStatus::Code;

// The end of a turn as the tracker gives it up; none when the turn goes on.
struct TurnEnd {
  std::string id;
  bool interrupted = false;
  std::uint64_t started_at_ms = 0;
};

// Returns nullopt only while a live, uninterrupted turn has unechoed steers; otherwise it always
// clears the turn, even when none was active (the end then has an empty id), and moves the pending
// steer ids into carried_steers.
std::optional<TurnEnd> take_turn(ClaudeState& state) {
  return state.turn.with([](TurnTracker& t) -> std::optional<TurnEnd> {
    // Steer messages written into the turn and not echoed yet: the program still works on them.
    if (t.active && !t.interrupted && !t.pending_steers.empty()) return std::nullopt;
    TurnEnd end{.id = t.active.value_or(std::string()), .interrupted = t.interrupted, .started_at_ms = t.started_at_ms};
    t.active.reset();
    t.interrupted = false;
    // merge leaves behind any id carried_steers already holds; the clear below drops those
    // leftovers.
    t.carried_steers.merge(t.pending_steers);
    t.pending_steers.clear();
    return end;
  });
}

// The usage of this one turn, as the line reports it.
model::TokenUsage turn_usage(const boost::json::value& usage) {
  model::TokenUsage u;
  u.input_tokens = lenient::count(lenient::member(&usage, "input_tokens"));
  const auto read = lenient::count(lenient::member(&usage, "cache_read_input_tokens"));
  const auto created = lenient::count(lenient::member(&usage, "cache_creation_input_tokens"));
  // Cached input is cache reads plus cache writes and stays unset when neither is given; e.g. read
  // 300 with created absent gives 300, and read 300 with created 50 gives 350.
  if (read || created) u.cached_input_tokens = read.value_or(0) + created.value_or(0);
  u.output_tokens = lenient::count(lenient::member(&usage, "output_tokens"));
  return u;
}

model::TokenUsage add_to_totals(ClaudeState& state, const boost::json::object& line,
                                const std::optional<model::TokenUsage>& turn) {
  // The largest contextWindow among all entries of modelUsage wins; e.g. 200000 and 1000000 give
  // 1000000.
  std::optional<std::uint64_t> window;
  if (const auto* models = line.if_contains("modelUsage"); models != nullptr && models->is_object()) {
    for (const auto& entry : models->get_object()) {
      if (auto w = lenient::count(lenient::member(&entry.value(), "contextWindow")); w && (!window || *w > *window))
        window = w;
    }
  }
  return state.usage.with([&](model::TokenUsage& totals) {
    // The window is updated even when the line has no usage; the token sums change only when it
    // has.
    if (window) totals.context_window = window;
    if (turn) {
      auto add = [](std::optional<std::uint64_t>& total, const std::optional<std::uint64_t>& part) {
        if (part) total = total.value_or(0) + *part;
      };
      add(totals.input_tokens, turn->input_tokens);
      add(totals.cached_input_tokens, turn->cached_input_tokens);
      add(totals.output_tokens, turn->output_tokens);
      // total_tokens is recomputed from the three running sums rather than accumulated by itself;
      // e.g. 1000 input, 4000 cached and 500 output give 5500.
      totals.total_tokens = totals.input_tokens.value_or(0) + totals.cached_input_tokens.value_or(0) +
                            totals.output_tokens.value_or(0);
    }
    // A copy of the totals, taken under the lock.
    return totals;
  });
}

// True on an explicit limit signal (blocking_limit or status 429); otherwise only when some limit
// is recorded as rejecting and the failure states no other cause.
bool usage_limited(const boost::json::object& line, ClaudeState& state, const std::string& subtype, bool is_error) {
  const auto* reason = line.if_contains("terminal_reason");
  const auto* status = line.if_contains("api_error_status");
  if (lenient::is_text(reason, "blocking_limit") || lenient::is_integer(status, 429)) return true;
  // With no limit rejecting now, a failure without explicit signals is an ordinary failure.
  if (state.limit_resets.with([](const auto& m) { return m.empty(); })) return false;
  // A limit that rejects requests now, and a failure without any other stated cause.
  const bool failure = (subtype == "success" && is_error) || subtype == "error_during_execution";
  const bool no_status = status == nullptr || status->is_null();
  const bool plain_reason = reason == nullptr || reason->is_null() || lenient::is_text(reason, "blocking_limit") ||
                            lenient::is_text(reason, "api_error");
  return failure && no_status && plain_reason;
}

// Picks the greatest reset text by string comparison over all rejecting limits; limits with no
// known reset are skipped.
std::optional<std::string> latest_reset(ClaudeState& state) {
  return state.limit_resets.with([](const auto& m) {
    std::optional<std::string> latest;
    for (const auto& [type, reset] : m)
      if (reset && (!latest || *reset > *latest)) latest = reset;
    return latest;
  });
}

// Order of preference: every string in errors joined by newlines, then a fixed text for the two
// limit subtypes, then a non-empty result text, then a generic one.
std::string failure_text(const boost::json::object& line, const std::string& subtype) {
  std::vector<std::string> errors;
  if (const auto* list = line.if_contains("errors"); list != nullptr && list->is_array()) {
    for (const auto& e : list->get_array())
      if (e.is_string()) errors.emplace_back(e.get_string());
  }
  if (!errors.empty()) {
    std::string joined = errors.front();
    for (std::size_t i = 1; i < errors.size(); ++i) joined += "\n" + errors[i];
    return joined;
  }
  if (subtype == "error_max_turns") return "The turn limit was reached.";
  if (subtype == "error_max_budget_usd") return "The budget limit was reached.";
  if (auto text = lenient::text(line.if_contains("result")); text && !text->empty()) return *text;
  return "Claude reported an error.";
}

}  // namespace

// Only a positive numeric total_cost_usd gives a notice; the negated comparison also rejects NaN,
// and e.g. 0.5 is written as "0.5000".
std::optional<model::AgentEvent::Notice> cost_notice(const boost::json::object& line) {
  const auto* cost = line.if_contains("total_cost_usd");
  if (cost == nullptr || !cost->is_number()) return std::nullopt;
  const double usd = cost->to_number<double>();
  if (!(usd > 0)) return std::nullopt;
  return AgentEvent::Notice{.level = model::NoticeLevel::info, .code = "cost", .text = fmt::format("{:.4f}", usd)};
}

namespace detail {

std::optional<std::string> iso_seconds(const boost::json::value* v) {
  if (v == nullptr) return std::nullopt;
  return usage_limits::iso_seconds(*v);
}

void rate_limit_event(const boost::json::object& line, ClaudeState& state, std::vector<Translated>& out) {
  const auto* info = line.if_contains("rate_limit_info");
  // Overage in use lifts a rejection; three fields can say so, tried in this order, and the last
  // defaults to false.
  bool overage = false;
  if (const auto* st = lenient::member(info, "overageStatus"); lenient::is_text(st, "allowed") ||
                                                               lenient::is_text(st, "allowed_warning")) {
    overage = true;
  } else if (lenient::is_true(lenient::member(info, "isUsingOverage"))) {
    overage = true;
  } else {
    overage = lenient::boolean(lenient::member(info, "overageInUse")).value_or(false);
  }
  // Limits without a type share the single "unknown" key.
  const std::string type = lenient::text(lenient::member(info, "rateLimitType")).value_or("unknown");
  const auto* status = lenient::member(info, "status");

  state.limit_resets.with([&](auto& m) {
    // A rejected limit without overage records its reset, possibly none; an allowed limit or any
    // overage forgets it; any other status leaves the map as it was.
    if (lenient::is_text(status, "rejected") && !overage) {
      m.insert_or_assign(type, iso_seconds(lenient::member(info, "resetsAt")));
    } else if (overage || lenient::is_text(status, "allowed") || lenient::is_text(status, "allowed_warning")) {
      m.erase(type);
    }
  });
  // The raw info is passed on whatever the map did, with the sign-in state left unknown.
  emit(out, AgentEvent::RateLimits{.reading = lenient::copy_or_null(info), .sign_in = model::AgentAuthState::unknown});
}

void result(const boost::json::object& line, ClaudeState& state, std::vector<Translated>& out) {
  const std::uint64_t now = state.now_ms();
  // Taken first: while steers are unechoed, the line only updates usage and cost.
  const std::optional<TurnEnd> end = take_turn(state);

  const std::string subtype = lenient::text(line.if_contains("subtype")).value_or("success");
  const bool is_error = lenient::boolean(line.if_contains("is_error")).value_or(false);
  std::optional<model::TokenUsage> usage;
  if (const auto* u = line.if_contains("usage"); u != nullptr && u->is_object()) usage = turn_usage(*u);
  const model::TokenUsage totals = add_to_totals(state, line, usage);
  auto cost = cost_notice(line);

  // The turn goes on: usage totals and cost still go out, but no turn end or status change.
  if (!end) {
    emit(out, AgentEvent::TokenUsageUpdated{.usage = totals});
    if (cost) emit(out, std::move(*cost));
    return;
  }

  // exchange clears the flag, so one recorded auth failure marks only this turn; a 401 status
  // alone also counts.
  const bool sign_in_lost =
      state.auth_failed.exchange(false) || lenient::is_integer(line.if_contains("api_error_status"), 401);
  // A lost sign-in rules out the usage-limit verdict, so one failure never gives both events.
  const bool limited = !sign_in_lost && usage_limited(line, state, subtype, is_error);
  const auto reset = latest_reset(state);

  model::TurnStatus status = model::TurnStatus::completed;
  // Interruption wins over any failure signal the line carries; e.g. an interrupted turn whose
  // line has is_error true ends as interrupted with no error text.
  if (end->interrupted) {
    status = model::TurnStatus::interrupted;
  } else if (subtype != "success" || limited || is_error) {
    status = model::TurnStatus::failed;
  }

  std::optional<std::string> error;
  if (status == model::TurnStatus::failed) {
    error = failure_text(line, subtype);
    // Both events reuse the failure text; the reset stays unset when no rejecting limit has a
    // known reset.
    if (limited) emit(out, AgentEvent::UsageLimitReached{.reset_at = reset, .text = *error});
    if (sign_in_lost) emit(out, AgentEvent::SignInRequired{.text = *error});
  }
  emit(out, AgentEvent::TurnEnded{.turn = model::Turn{
                                      .id = end->id,
                                      .started_at = end->started_at_ms,
                                      .completed_at = now,
                                      .status = status,
                                      .error = std::move(error),
                                      .stop_reason = lenient::text(line.if_contains("stop_reason")),
                                      .usage = std::move(usage),
                                  }});
  emit(out, AgentEvent::TokenUsageUpdated{.usage = totals});
  // failed maps to error, interrupted to interrupted, completed to idle.
  const Code code = status == model::TurnStatus::failed        ? Code::error
                    : status == model::TurnStatus::interrupted ? Code::interrupted
                                                               : Code::idle;
  emit(out, AgentEvent::ThreadStatus{code});
  // The cost notice is always the last event of the line.
  if (cost) emit(out, std::move(*cost));
}

}  // namespace detail

}  // namespace agent::claude
