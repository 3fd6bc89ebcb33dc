#pragma once

// The Cursor account's usage windows, read from the Cursor web API's usage summary: the included
// plan usage (one window, or Cursor's own models and other models apart), the on-demand spending,
// the personal cap and the team pool, all resetting at the end of the billing cycle, with the
// membership as the plan. Spending arrives in cents and is shown in US dollars. And the session
// cookie that the web API takes in place of a bearer token.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "agent/model/quota.hpp"
#include "agent/quota/parse.hpp"

namespace agent::quota::credentials {
struct Credentials;
}

namespace agent::quota::cursor {

inline constexpr std::string_view no_windows = "Cursor returned no active quota windows.";
inline constexpr std::string_view incomplete_login = "The Cursor login is incomplete. Sign in again.";

std::expected<oauth::QuotaReading, std::string> parse_usage_summary(const boost::json::value& answer);

// Appends a plan window: the percent clamped, no amount.
void add_plan_windows(std::string_view key, std::string_view label, double percent,
                      const std::optional<std::string>& cycle_end, std::vector<model::QuotaWindow>& windows);

// Appends a spending window (cents shown as dollars) when `value` is an object not disabled with a
// positive "limit".
void add_cents_window(const boost::json::value* value, std::string_view key, std::string_view label,
                      const std::optional<std::string>& cycle_end, std::vector<model::QuotaWindow>& windows);

// "WorkosCursorSessionToken=<user id>%3A%3A<access token>": the user id is the credentials' account
// id, else the one in the access token's claims; `incomplete_login` without one.
std::expected<std::string, std::string> cookie_header(const credentials::Credentials& credentials);

}  // namespace agent::quota::cursor
