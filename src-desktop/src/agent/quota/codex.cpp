/*
 * Turns the usage answer into quota windows and, on success, a plan. parse_usage reads the
 * rate-limit object under either of two names and adds a short and a long window through
 * add_window. It then adds the monthly spend-credit window, then the credit-balance window, whose
 * presence depends on whether the monthly one was added. Relative reset times count from the
 * passed `now`, so one reading uses one clock value. The reading fails only when no window
 * results.
 */
#include "agent/quota/codex.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "agent/quota/labels.hpp"
#include "base/lenient_json.hpp"

namespace agent::quota::codex {

namespace {

namespace lenient = base::lenient;
using model::QuotaWindow;

// "reset_at", else "resets_at" when `other_name` is given, as reset times; else
// "reset_after_seconds" counted from now.
std::optional<std::string> reset_of(const boost::json::object& owner, bool also_resets_at, UtcTime now) {
  // An absolute "reset_at" comes first, then "resets_at" when allowed, and only then the relative
  // seconds.
  if (auto at = parse::reset_time(lenient::member(owner, "reset_at"))) return at;
  if (also_resets_at) {
    if (auto at = parse::reset_time(lenient::member(owner, "resets_at"))) return at;
  }
  return parse::seconds_from(now, lenient::member(owner, "reset_after_seconds"));
}

std::string length_label(std::optional<double> minutes, std::string_view default_label) {
  // Thresholds run from largest to smallest: 10080 gives "Weekly", 300 gives "Session (5h)", 90
  // rounds 1.5 to "Session (2h)", and 45 or an absent length give the default label.
  if (minutes && *minutes >= 10000) return "Weekly";
  if (minutes && *minutes >= 60) return fmt::format("Session ({}h)", std::llround(*minutes / 60));
  return std::string(default_label);
}

// Appends the monthly spend-credits window; false when the answer has no such limit.
bool add_monthly_credits(const boost::json::value* spend_control, UtcTime now, std::vector<QuotaWindow>& windows) {
  // Without an "individual_limit" object or a numeric "limit" there is no monthly window, and the
  // credit-balance step is told so.
  const auto* individual = lenient::object_of(spend_control, "individual_limit");
  if (individual == nullptr) return false;
  const auto limit = parse::number(lenient::member(*individual, "limit"));
  if (!limit) return false;

  double used = 0;
  // The stated use is taken, else the limit minus the remainder, each floored at zero: a limit of
  // 100 with 130 remaining gives 0.
  if (const auto stated = parse::number(lenient::member(*individual, "used"))) {
    used = std::max(*stated, 0.0);
  } else if (const auto remaining = parse::number(lenient::member(*individual, "remaining"))) {
    used = std::max(*limit - *remaining, 0.0);
  }
  double percent = 0;
  // A stated percent wins, then 100 minus the remaining percent, then the derived share; a zero or
  // negative limit leaves 0. The result is clamped below.
  if (const auto stated = parse::number(lenient::member(*individual, "used_percent"))) {
    percent = *stated;
  } else if (const auto remaining = parse::number(lenient::member(*individual, "remaining_percent"))) {
    percent = 100 - *remaining;
  } else if (*limit > 0) {
    percent = used / *limit * 100;
  }
  windows.push_back({.key = "monthly_credits",
                     .label = "Monthly credits",
                     .used_percent = parse::clamp_percent(percent),
                     .resets_at = reset_of(*individual, false, now),
                     .amount = model::QuotaAmount{.used = used, .total = *limit, .unit = "credits"},
                     .paid = true});
  return true;
}

void add_credit_balance(const boost::json::object& credits, const boost::json::value* spend_control,
                        bool monthly_added, std::vector<QuotaWindow>& windows) {
  // An unlimited balance wins over everything else: 0 percent and no amount.
  if (lenient::is_true(lenient::member(credits, "unlimited"))) {
    windows.push_back({.key = "credits", .label = "Credits", .used_percent = 0, .unlimited = true, .paid = true});
    return;
  }
  if (!lenient::is_true(lenient::member(credits, "has_credits"))) return;
  const auto balance = parse::number(lenient::member(credits, "balance"));
  const bool positive = balance && *balance > 0;
  const bool reached = lenient::is_true(lenient::member(credits, "overage_limit_reached")) ||
                       lenient::is_true(lenient::member(spend_control, "reached"));
  // A missing or non-positive balance is hidden only when the monthly window already shows the
  // spend and no limit was reached. Otherwise the window stays: at 100 percent when reached, and
  // without an amount when the balance is not positive.
  if (!positive && monthly_added && !reached) return;
  windows.push_back({.key = "credits",
                     .label = "Credits",
                     .used_percent = reached ? 100.0 : 0.0,
                     .amount = positive ? std::optional(add_credits(*balance)) : std::nullopt,
                     .paid = true});
}

}  // namespace

void add_window(const boost::json::object& limits, std::string_view name, std::string_view other_name,
                std::string_view key, std::string_view default_label, UtcTime now, std::vector<QuotaWindow>& windows) {
  const auto* window = lenient::object_of(limits, name);
  // `other_name` is tried only when `name` gives no object.
  if (window == nullptr) window = lenient::object_of(limits, other_name);
  if (window == nullptr) return;
  // A "used_percent" that is there but unusable is not replaced by "percent_used".
  const auto* stated = lenient::member(*window, "used_percent");
  if (stated == nullptr) stated = lenient::member(*window, "percent_used");
  const auto percent = parse::number(stated);
  if (!percent) return;
  std::optional<double> minutes;
  // Seconds take precedence and are turned into minutes: 18000 seconds is 300 minutes, which gives
  // "Session (5h)".
  if (const auto seconds = parse::number(lenient::member(*window, "limit_window_seconds"))) {
    minutes = *seconds / 60;
  } else {
    minutes = parse::number(lenient::member(*window, "window_minutes"));
  }
  windows.push_back({.key = std::string(key),
                     .label = length_label(minutes, default_label),
                     .used_percent = parse::clamp_percent(*percent),
                     .resets_at = reset_of(*window, true, now)});
}

// Only the total is set; the used part keeps its default.
model::QuotaAmount add_credits(double balance) { return {.total = balance, .unit = "credits"}; }

std::expected<oauth::QuotaReading, std::string> parse_usage(const boost::json::value& answer, UtcTime now) {
  std::vector<QuotaWindow> windows;
  const auto* limits = lenient::object_of(answer, "rate_limit");
  // "rate_limit" is preferred; "rate_limits" is read only when the first is no object.
  if (limits == nullptr) limits = lenient::object_of(answer, "rate_limits");
  if (limits != nullptr) {
    add_window(*limits, "primary_window", "primary", "primary", "Session (5h)", now, windows);
    add_window(*limits, "secondary_window", "secondary", "secondary", "Weekly", now, windows);
  }
  const auto* spend_control = lenient::member(answer, "spend_control");
  // Must run before the balance step, because its result decides whether an empty balance is
  // shown.
  const bool monthly_added = add_monthly_credits(spend_control, now, windows);
  if (const auto* credits = lenient::object_of(answer, "credits"))
    add_credit_balance(*credits, spend_control, monthly_added, windows);
  if (windows.empty()) return std::unexpected(std::string(no_windows));

  oauth::QuotaReading reading{.windows = std::move(windows)};
  // The plan is attached only to a successful reading.
  if (const auto* plan = lenient::text_of(answer, "plan_type"))
    reading.identity = model::QuotaIdentity{.plan = plan_label(*plan)};
  return reading;
}

}  // namespace agent::quota::codex
