#pragma once

// Readers of the usage limits that agent programs report in their own JSON: whether a Codex error
// is a usage or rate limit, when the exhausted window of a Codex rate-limit snapshot resets, and a
// reset time given in whole seconds since 1970 as the engine's timestamp text.
//
// They read leniently and never fail: anything they do not recognise answers false or nothing.
// Timestamp texts are RFC 3339 in UTC with three fraction digits ("1970-01-01T00:00:01.000Z"), so
// two of them compare as texts in the order of the moments they name. Years stay four-digit: a
// count past the end of 9999 (up to the last one the engine's reader takes) is written as
// 9999-12-31T23:59:59.000Z.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/fwd.hpp>

namespace agent::usage_limits {

// The largest seconds count read at all; larger counts give nothing.
inline constexpr std::int64_t max_seconds = 185'480'451'503'999;

// True when the error (or an error's data) has a "codexErrorInfo" that names a usage or rate limit:
// the text "usageLimitExceeded" or "rateLimitExceeded", or an object whose first member name in
// byte order is one of those.
bool codex_is_limited(const boost::json::value& error);

// The time at which the exhausted windows ("primary", "secondary", "usedPercent" at least 100) of a
// rate-limit snapshot have all reset: the later of their "resetsAt". Nothing when no window is
// exhausted, or when an exhausted window has no usable "resetsAt".
std::optional<std::string> codex_reset(const boost::json::value& snapshot);

// A positive whole count of seconds since 1970 (at most max_seconds) as a timestamp text; anything
// else (zero, negative, a fraction, a text, null) gives nothing.
std::optional<std::string> iso_seconds(const boost::json::value& seconds);

}  // namespace agent::usage_limits
