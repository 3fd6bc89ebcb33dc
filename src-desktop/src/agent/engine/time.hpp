#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "model/json/declare.hpp"

namespace agent::engine::time {

// Why a timestamp text did not read. The display texts are stored with records and shown to the user,
// so they are fixed.
struct TimeError {
  enum class Kind {
    PrematureEnd,       // "premature end of input"
    InvalidCharacters,  // "input contains invalid characters"
    OutOfRange,         // "input is out of range"
    TrailingInput,      // "trailing input"
    Before1970,         // "a time before 1970 is not supported"
  };

  Kind kind;

  std::string_view message() const noexcept;
  friend bool operator==(const TimeError&, const TimeError&) = default;
};

// One UTC instant at whole-millisecond precision, never before 1970. Held as a count of milliseconds
// since 1970-01-01T00:00:00.000Z, which keeps ordering, equality and the conversions trivial.
class DateTimeUtc {
 public:
  // The last millisecond of the year 262142, the latest instant the engine represents.
  static constexpr std::int64_t max_ms = 8'210'266'876'799'999;

  // 1970-01-01T00:00:00.000Z.
  constexpr DateTimeUtc() noexcept = default;

  // The wall clock, cut to whole milliseconds; a clock before 1970 or beyond the range gives 1970.
  static DateTimeUtc now() noexcept;
  // A wall time (a clock's system_now()), cut to whole milliseconds, as `now` reads the wall clock.
  static DateTimeUtc from_time_point(std::chrono::system_clock::time_point time) noexcept;

  // A count from 0 to max_ms is that instant; anything else (negative or larger) gives 1970.
  static constexpr DateTimeUtc from_ms(std::int64_t ms) noexcept {
    DateTimeUtc t;
    t.ms_ = (ms >= 0 && ms <= max_ms) ? ms : 0;
    return t;
  }

  // Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)"; the offset is applied and not kept.
  static std::expected<DateTimeUtc, TimeError> parse(std::string_view text);

  constexpr std::uint64_t as_ms() const noexcept { return static_cast<std::uint64_t>(ms_); }

  // "YYYY-MM-DDTHH:MM:SS.mmmZ" (24 characters) for the years up to 9999. A later year is written in the
  // expanded form with a leading "+" and as many digits as it needs ("+10000-01-01T00:00:00.000Z"),
  // which parse does not read back.
  std::string format() const;
  // Appends the same text, for writers that build one buffer.
  void format_to(std::string& out) const;

  friend constexpr auto operator<=>(DateTimeUtc, DateTimeUtc) noexcept = default;

 private:
  std::int64_t ms_ = 0;
};

}  // namespace agent::engine::time

// The one JSON form of a timestamp: its 24-character text. A string that does not read fails with
// the reading error's own text.
template <>
struct json::Codec<agent::engine::time::DateTimeUtc> {
  static void write(json::Writer& w, const agent::engine::time::DateTimeUtc& t);
  static bool read(json::Reader& r, agent::engine::time::DateTimeUtc& t);
  static std::string expected() { return "a string"; }
  static constexpr json::Kinds kinds = json::kind_bit(json::Kind::string);
};
