#pragma once

// Instants as the providers and the quota files write them: RFC 3339 texts with any offset and up to
// nanoseconds, kept as seconds since 1970 plus a fraction. Only the years 0000 to 9999 exist here,
// the years a four-digit RFC 3339 text can name: a time that would fall outside them (a token
// lifetime far in the future) is no time at all, never a text with a five-digit year.

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace agent::quota {

struct UtcTime {
  std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z; negative before
  std::uint32_t nanos = 0;   // 0 to 999'999'999, after `seconds`

  friend auto operator<=>(const UtcTime&, const UtcTime&) = default;
};

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
inline constexpr std::int64_t first_utc_second = -62'167'219'200;
inline constexpr std::int64_t last_utc_second = 253'402'300'799;

UtcTime utc_time(std::chrono::system_clock::time_point time);

// Whole seconds since 1970 as an instant; none outside the years 0000 to 9999.
std::optional<UtcTime> utc_from_seconds(std::int64_t seconds);

// `time` plus whole seconds (negative ones go back); none when the sum leaves the years 0000 to 9999.
std::optional<UtcTime> add_seconds(UtcTime time, std::int64_t seconds);

// "2024-05-01T12:00:00Z", "2024-05-01t12:00:00.5+02:00": date, "T" (or "t"), time with optional
// fraction (digits past the ninth are dropped), "Z" (or "z") or a numeric offset. The date must exist
// and the instant in UTC must lie within the years 0000 to 9999; a leap second (":60") is read as the
// first second of the next minute.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

// How a UTC text ends: "Z", or the numeric offset "+00:00".
enum class UtcSuffix : std::uint8_t { z, offset };

// The instant in UTC; seconds carry 3, 6 or 9 fraction digits, the fewest that show the fraction
// exactly, and none when it is zero.
std::string format_rfc3339(UtcTime time, UtcSuffix suffix);

}  // namespace agent::quota
