#pragma once

// The Codex account's usage windows, read from the ChatGPT backend's usage answer: the short session
// limit and the weekly limit (captioned by their length), the monthly spend credits, and the credit
// balance, in that order, with the ChatGPT plan as the account's plan. Fields of the wrong type only
// drop what depends on them; the reading fails only when no window is left.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "agent/model/quota.hpp"
#include "agent/quota/parse.hpp"
#include "agent/quota/utc_time.hpp"
namespace agent::quota::codex {

inline constexpr std::string_view no_windows = "Codex returned no active quota windows.";

// `now` dates the resets the answer gives as seconds from now.
std::expected<oauth::QuotaReading, std::string> parse_usage(const boost::json::value& answer, UtcTime now);

// Appends the window that stands in `limits` under `name` (or else `other_name`) when it has a usable
// percent: "Weekly" from 10000 minutes, "Session (<hours>h)" from 60, else `default_label`.
void add_window(const boost::json::object& limits, std::string_view name, std::string_view other_name,
                std::string_view key, std::string_view default_label, UtcTime now,
                std::vector<model::QuotaWindow>& windows);

// A credit balance as an amount: the balance as total, in "credits".
model::QuotaAmount add_credits(double balance);

}  // namespace agent::quota::codex
