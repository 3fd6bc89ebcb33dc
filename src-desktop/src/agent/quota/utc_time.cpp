/*
 * Converts instants between the system clock, whole seconds, RFC 3339 text and `UtcTime`, a pair
 * of signed seconds since 1970 and nanoseconds after them. Every function here except `utc_time`
 * checks its result against `first_utc_second` and `last_utc_second` and answers none outside
 * them. Parsing reads the date and time at fixed positions, then an optional fraction, then "Z" or
 * a numeric offset, and it accepts the text only when nothing follows. Formatting splits the
 * seconds into a day and a time of day and writes the fraction with the fewest exact digits.
 */
#include "agent/quota/utc_time.hpp"

#include <fmt/format.h>

namespace agent::quota {

namespace {

namespace chrono = std::chrono;

// The weight the fraction loop starts from: after its first division the first fraction digit
// counts 100'000'000 nanoseconds.
constexpr std::int64_t nanos_per_second = 1'000'000'000;

bool in_range(std::int64_t seconds) { return seconds >= first_utc_second && seconds <= last_utc_second; }

// Fixed-width decimal digits at `pos`; none when any of them is not a digit.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t count) {
  // A text too short for the field fails here instead of reading past its end; for example
  // digits("2024-05", 5, 2) is 5, and digits("2024-0", 5, 2) is none.
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// False past the end of the text, so a missing separator or suffix fails the match and causes no
// out-of-range read.
bool at(std::string_view text, std::size_t pos, char c) { return pos < text.size() && text[pos] == c; }

}  // namespace

UtcTime utc_time(chrono::system_clock::time_point time) {
  const auto since = time.time_since_epoch();
  // Flooring keeps `nanos` non-negative before 1970: half a second before the epoch becomes
  // seconds -1 and nanos 500'000'000.
  const auto whole = chrono::floor<chrono::seconds>(since);
  return {whole.count(), static_cast<std::uint32_t>(chrono::duration_cast<chrono::nanoseconds>(since - whole).count())};
}

std::optional<UtcTime> utc_from_seconds(std::int64_t seconds) {
  if (!in_range(seconds)) return std::nullopt;
  return UtcTime{seconds, 0};
}

std::optional<UtcTime> add_seconds(UtcTime time, std::int64_t seconds) {
  std::int64_t sum = 0;
  // The builtin catches a signed 64-bit overflow before the range check, which on its own would
  // see a wrapped sum.
  if (__builtin_add_overflow(time.seconds, seconds, &sum) || !in_range(sum)) return std::nullopt;
  return UtcTime{sum, time.nanos};
}

std::optional<UtcTime> parse_rfc3339(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS
  const auto year = digits(text, 0, 4);
  const auto month = digits(text, 5, 2);
  const auto day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2);
  const auto minute = digits(text, 14, 2);
  const auto second = digits(text, 17, 2);
  // The digits are read first and the separators at positions 4, 7, 10, 13 and 16 checked
  // afterwards; a text shorter than 19 characters fails on its digits.
  if (!year || !month || !day || !hour || !minute || !second || !at(text, 4, '-') || !at(text, 7, '-') ||
      !(at(text, 10, 'T') || at(text, 10, 't')) || !at(text, 13, ':') || !at(text, 16, ':'))
    return std::nullopt;
  const chrono::year_month_day date{chrono::year{*year}, chrono::month{static_cast<unsigned>(*month)},
                                    chrono::day{static_cast<unsigned>(*day)}};
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (at(text, pos, '.')) {
    ++pos;
    const std::size_t first = pos;
    std::int64_t scale = nanos_per_second;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (scale > 1) {
        scale /= 10;
        nanos += (text[pos] - '0') * scale;
      }
      ++pos;
    }
    // A dot with no digit after it is not a fraction.
    if (pos == first) return std::nullopt;
  }

  std::int64_t offset = 0;
  if (at(text, pos, 'Z') || at(text, pos, 'z')) {
    ++pos;
  } else if (at(text, pos, '+') || at(text, pos, '-')) {
    const auto offset_hour = digits(text, pos + 1, 2);
    const auto offset_minute = digits(text, pos + 4, 2);
    if (!offset_hour || !offset_minute || !at(text, pos + 3, ':') || *offset_hour > 23 || *offset_minute > 59)
      return std::nullopt;
    offset = (*offset_hour * 60 + *offset_minute) * 60;
    if (text[pos] == '-') offset = -offset;
    // Skips the sign, two hour digits, the colon and two minute digits.
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  // `sys_days` counts days since 1970-01-01, so 1970-01-02 gives 1 and dates before 1970 give
  // negative counts.
  const std::int64_t days = chrono::sys_days(date).time_since_epoch().count();
  const std::int64_t seconds = days * 86'400 + *hour * 3600 + *minute * 60 + *second - offset;
  // The range is checked after the offset is applied: 0000-01-01T00:00:00+01:00 lies one hour
  // before `first_utc_second` and fails.
  if (!in_range(seconds)) return std::nullopt;
  return UtcTime{seconds, static_cast<std::uint32_t>(nanos)};
}

std::string format_rfc3339(UtcTime time, UtcSuffix suffix) {
  const chrono::sys_seconds instant{chrono::seconds(time.seconds)};
  // Flooring to whole days makes a negative second count fall on the previous day with a
  // non-negative time of day, which `hh_mm_ss` needs.
  const auto day = chrono::floor<chrono::days>(instant);
  const chrono::year_month_day date{day};
  const chrono::hh_mm_ss time_of_day{instant - day};
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                 time_of_day.hours().count(), time_of_day.minutes().count(),
                                 time_of_day.seconds().count());
  if (time.nanos != 0) {
    // For example 500'000'000 is written ".500", 123'456'000 is written ".123456" and 1'500 is
    // written ".000001500".
    if (time.nanos % 1'000'000 == 0) {
      text += fmt::format(".{:03}", time.nanos / 1'000'000);
    } else if (time.nanos % 1'000 == 0) {
      text += fmt::format(".{:06}", time.nanos / 1'000);
    } else {
      text += fmt::format(".{:09}", time.nanos);
    }
  }
  text += suffix == UtcSuffix::z ? "Z" : "+00:00";
  return text;
}

}  // namespace agent::quota
