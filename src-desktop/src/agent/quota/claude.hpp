#pragma once

// The Claude account's usage windows, read from the Anthropic OAuth usage answer: the five-hour
// session, the week, one weekly window per model the answer lists, and the paid extra usage; and the
// account's identity, read from its profile answer. The usage reading carries no identity of its own
// (the profile gives it). Malformed parts only drop what depends on them.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "agent/model/quota.hpp"
#include "agent/quota/parse.hpp"

namespace agent::quota::claude {

inline constexpr std::string_view invalid_usage = "Claude returned invalid quota data.";
inline constexpr std::string_view no_windows = "Claude returned no active quota windows.";

std::expected<oauth::QuotaReading, std::string> parse_usage(const boost::json::value& answer);

// Appends the window under `key` when it is an object with a usable "utilization".
void add_window(const boost::json::object& answer, std::string_view key, std::string_view label,
                std::vector<model::QuotaWindow>& windows);

// "Fable" for that name in any case, else "<name> (weekly)".
std::string weekly_model_label(std::string_view name);

// The account's user id, e-mail and plan (its rate-limit tier's caption, else its billing or
// organisation type) from a profile answer; fields not found are absent.
model::QuotaIdentity parse_profile(const boost::json::value& profile);

}  // namespace agent::quota::claude
