/*
 * Turns the usage summary into windows that all reset at the billing-cycle end, and builds the
 * session cookie for requests. parse_usage_summary computes the cycle end once, then adds the
 * individual plan windows, on-demand, the personal cap and the team pool in that order.
 * add_plan_windows and add_cents_window are the two builders every path shares. Cent amounts are
 * shown in dollars, divided by 100. cookie_header takes the user id from the stored account id,
 * else from the token's claims.
 */
#include "agent/quota/cursor.hpp"

#include <boost/json/value.hpp>

#include "agent/quota/credentials.hpp"
#include "agent/quota/labels.hpp"
#include "agent/quota/utc_time.hpp"
#include "base/lenient_json.hpp"

namespace agent::quota::cursor {

namespace {

namespace lenient = base::lenient;
using model::QuotaWindow;

// Not the JSON boolean false.
bool not_disabled(const boost::json::value& owner) {
  const auto* enabled = lenient::member(owner, "enabled");
  // A missing or non-boolean "enabled" counts as enabled; only a literal false disables.
  return enabled == nullptr || !enabled->is_bool() || enabled->get_bool();
}

// The cycle end as the same instant in UTC with "+00:00".
std::optional<std::string> cycle_end_of(const boost::json::value& answer) {
  // Parsing and reformatting gives every window the same "+00:00" form. A value that
  // parse::reset_time accepts but parse_rfc3339 rejects leaves every window without a reset time.
  const auto text = parse::reset_time(lenient::member(answer, "billingCycleEnd"));
  if (!text) return std::nullopt;
  const auto time = parse_rfc3339(*text);
  if (!time) return std::nullopt;
  return format_rfc3339(*time, UtcSuffix::offset);
}

void add_plan(const boost::json::value& plan, const std::optional<std::string>& cycle_end,
              std::vector<QuotaWindow>& windows) {
  const auto automatic = parse::number(lenient::member(plan, "autoPercentUsed"));
  const auto api = parse::number(lenient::member(plan, "apiPercentUsed"));
  // The split percentages win: when either exists, the total and used/limit fallbacks are ignored.
  // In the last fallback, 250 used of a 500 limit gives 50.
  if (automatic) add_plan_windows("cursor_models", "Cursor Models", *automatic, cycle_end, windows);
  if (api) add_plan_windows("other_models", "Other Models", *api, cycle_end, windows);
  if (automatic || api) return;
  if (const auto total = parse::number(lenient::member(plan, "totalPercentUsed"))) {
    add_plan_windows("plan", "Plan", *total, cycle_end, windows);
    return;
  }
  const auto used = parse::number(lenient::member(plan, "used"));
  const auto limit = parse::number(lenient::member(plan, "limit"));
  if (used && limit && *limit > 0) add_plan_windows("plan", "Plan", *used / *limit * 100, cycle_end, windows);
}

void add_individual(const boost::json::value& individual, const std::optional<std::string>& cycle_end,
                    std::vector<QuotaWindow>& windows) {
  const auto* plan = lenient::member(individual, "plan");
  // A non-object or disabled plan is skipped, but on-demand and the overall cap are still read.
  if (lenient::as_object(plan) != nullptr && not_disabled(*plan)) add_plan(*plan, cycle_end, windows);

  if (const auto* on_demand = lenient::member(individual, "onDemand"); lenient::as_object(on_demand) != nullptr) {
    const auto limit = parse::number(lenient::member(on_demand, "limit"));
    // A positive limit gives a cents window; without one, an "enabled" true gives an unlimited
    // window at 0 percent.
    if (limit && *limit > 0) {
      add_cents_window(on_demand, "on_demand", "On-demand", cycle_end, windows);
    } else if (lenient::is_true(lenient::member(on_demand, "enabled"))) {
      windows.push_back({.key = "on_demand",
                         .label = "On-demand",
                         .used_percent = 0,
                         .resets_at = cycle_end,
                         .unlimited = true,
                         .paid = true});
    }
  }
  // add_cents_window does its own object and enabled checks, so a missing "overall" adds nothing.
  add_cents_window(lenient::member(individual, "overall"), "overall", "Personal cap", cycle_end, windows);
}

}  // namespace

void add_plan_windows(std::string_view key, std::string_view label, double percent,
                      const std::optional<std::string>& cycle_end, std::vector<QuotaWindow>& windows) {
  windows.push_back({.key = std::string(key),
                     .label = std::string(label),
                     .used_percent = parse::clamp_percent(percent),
                     .resets_at = cycle_end});
}

void add_cents_window(const boost::json::value* value, std::string_view key, std::string_view label,
                      const std::optional<std::string>& cycle_end, std::vector<QuotaWindow>& windows) {
  if (lenient::as_object(value) == nullptr || !not_disabled(*value)) return;
  const auto limit = parse::number(lenient::member(value, "limit"));
  // A missing, zero or negative limit drops the window; a missing use counts as 0. For example,
  // 1234 used of a 2000 limit gives 61.7 percent, shown as 12.34 of 20 USD.
  if (!limit || *limit <= 0) return;
  const double used = parse::number(lenient::member(value, "used")).value_or(0);
  windows.push_back({.key = std::string(key),
                     .label = std::string(label),
                     .used_percent = parse::clamp_percent(used / *limit * 100),
                     .resets_at = cycle_end,
                     .amount = model::QuotaAmount{.used = used / 100, .total = *limit / 100, .unit = "USD"},
                     .paid = true});
}

std::expected<oauth::QuotaReading, std::string> parse_usage_summary(const boost::json::value& answer) {
  const auto cycle_end = cycle_end_of(answer);
  std::vector<QuotaWindow> windows;
  if (const auto* individual = lenient::member(answer, "individualUsage"); lenient::as_object(individual) != nullptr)
    add_individual(*individual, cycle_end, windows);
  if (const auto* team = lenient::member(answer, "teamUsage"); lenient::as_object(team) != nullptr)
    add_cents_window(lenient::member(team, "pooled"), "pooled", "Team pool", cycle_end, windows);
  if (windows.empty()) return std::unexpected(std::string(no_windows));

  oauth::QuotaReading reading{.windows = std::move(windows)};
  // Only a non-empty membership text sets the plan, and only on success.
  if (const auto membership = lenient::non_empty_text(lenient::member(answer, "membershipType")))
    reading.identity = model::QuotaIdentity{.plan = oauth::title_case(*membership)};
  return reading;
}

std::expected<std::string, std::string> cookie_header(const credentials::Credentials& credentials) {
  std::optional<std::string> user_id = credentials.account_id;
  // The stored account id wins. The token's claims are decoded only without it, and an undecodable
  // token passes null to user_id_from_claims.
  if (!user_id) {
    const auto claims = oauth::decode_jwt_claims(credentials.access_token.view());
    user_id = user_id_from_claims(claims ? &*claims : nullptr);
  }
  // Without a user id from either source no cookie is built.
  if (!user_id) return std::unexpected(std::string(incomplete_login));
  std::string cookie = "WorkosCursorSessionToken=";
  cookie += *user_id;
  cookie += "%3A%3A";
  cookie += credentials.access_token.view();
  return cookie;
}

}  // namespace agent::quota::cursor
