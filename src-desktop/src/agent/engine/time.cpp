#include "agent/engine/time.hpp"

#include "base/epoch.hpp"

namespace agent::engine::time {
namespace {

constexpr std::int64_t ms_per_day = 86'400'000;

// Days since 1970-01-01 of a proleptic Gregorian date; exact for every year this type meets.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of days_from_civil, for days on or after 1970-01-01.
constexpr Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = z / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

static_assert(days_from_civil(1970, 1, 1) == 0);
// The upper bound is the last millisecond of the year 262142.
static_assert(days_from_civil(262143, 1, 1) * ms_per_day - 1 == DateTimeUtc::max_ms);

constexpr bool is_leap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

constexpr unsigned days_in_month(std::int64_t y, unsigned m) {
  constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads the two digits at `p`; the caller has checked that they are digits.
constexpr unsigned two_digits(std::string_view s, std::size_t p) {
  return static_cast<unsigned>(s[p] - '0') * 10 + static_cast<unsigned>(s[p + 1] - '0');
}

// The Unicode minus sign U+2212 in UTF-8, accepted as an offset sign.
constexpr std::string_view unicode_minus = "\xE2\x88\x92";

std::unexpected<TimeError> fail(TimeError::Kind kind) { return std::unexpected(TimeError{kind}); }

}  // namespace

std::string_view TimeError::message() const noexcept {
  switch (kind) {
    case Kind::PrematureEnd:
      return "premature end of input";
    case Kind::InvalidCharacters:
      return "input contains invalid characters";
    case Kind::OutOfRange:
      return "input is out of range";
    case Kind::TrailingInput:
      return "trailing input";
    case Kind::Before1970:
      return "a time before 1970 is not supported";
  }
  return "input is out of range";
}

DateTimeUtc DateTimeUtc::now() noexcept { return from_time_point(std::chrono::system_clock::now()); }

DateTimeUtc DateTimeUtc::from_time_point(std::chrono::system_clock::time_point time) noexcept {
  // A time before 1970 counts 0 milliseconds, and from_ms turns a count past max_ms into 1970 too.
  return from_ms(static_cast<std::int64_t>(base::epoch_ms(time)));
}

std::expected<DateTimeUtc, TimeError> DateTimeUtc::parse(std::string_view s) {
  using K = TimeError::Kind;

  // 1. At least 19 characters. Count characters, not bytes, so that a short text holding a non-ASCII
  //    character still reads as cut short.
  std::size_t chars = 0;
  for (const char c : s) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  if (chars < 19) return fail(K::PrematureEnd);

  // 2. The date, and that it exists.
  for (const std::size_t p : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!is_digit(s[p])) return fail(K::InvalidCharacters);
  if (s[4] != '-' || s[7] != '-') return fail(K::InvalidCharacters);
  const std::int64_t year = two_digits(s, 0) * 100 + two_digits(s, 2);
  const unsigned month = two_digits(s, 5);
  const unsigned day = two_digits(s, 8);
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return fail(K::OutOfRange);

  // 3. The separator.
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return fail(K::InvalidCharacters);

  // 4. The time of day.
  for (const std::size_t p : {11, 12, 14, 15, 17, 18})
    if (!is_digit(s[p])) return fail(K::InvalidCharacters);
  if (s[13] != ':' || s[16] != ':') return fail(K::InvalidCharacters);
  const unsigned hour = two_digits(s, 11);
  const unsigned minute = two_digits(s, 14);
  const unsigned second = two_digits(s, 17);

  // 5. The fraction: nine digits count, the rest are skipped without rounding.
  std::size_t p = 19;
  std::int64_t nanos = 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    if (p == s.size()) return fail(K::PrematureEnd);
    if (!is_digit(s[p])) return fail(K::InvalidCharacters);
    int used = 0;
    for (; p < s.size() && is_digit(s[p]); ++p) {
      if (used < 9) {
        nanos = nanos * 10 + (s[p] - '0');
        ++used;
      }
    }
    for (; used < 9; ++used) nanos *= 10;
  }

  // 6. Ranges of the time; second 60 is a leap second.
  if (hour >= 24 || minute >= 60 || second > 60) return fail(K::OutOfRange);

  // 7. The zone.
  if (p == s.size()) return fail(K::PrematureEnd);
  std::int64_t offset_seconds = 0;
  if (s[p] == 'Z' || s[p] == 'z') {
    ++p;
  } else {
    int sign = 0;
    if (s[p] == '+') {
      sign = 1;
      ++p;
    } else if (s[p] == '-') {
      sign = -1;
      ++p;
    } else if (s.substr(p).starts_with(unicode_minus)) {
      sign = -1;
      p += unicode_minus.size();
    } else {
      return fail(K::InvalidCharacters);
    }
    // "HH:MM": running out is a zone cut short, anything else in the way is an invalid character.
    constexpr std::string_view shape = "00:00";
    for (const char want : shape) {
      if (p == s.size()) return fail(K::PrematureEnd);
      if (want == ':' ? s[p] != ':' : !is_digit(s[p])) return fail(K::InvalidCharacters);
      ++p;
    }
    const unsigned off_hours = two_digits(s, p - 5);
    const unsigned off_minutes = two_digits(s, p - 2);
    if (off_hours >= 24 || off_minutes >= 60) return fail(K::OutOfRange);
    offset_seconds = sign * static_cast<std::int64_t>(off_hours * 3600 + off_minutes * 60);
  }

  // 8. Nothing may follow the zone.
  if (p != s.size()) return fail(K::TrailingInput);

  // 9. Local time minus the offset. A leap second simply counts as the 61st second of its minute,
  //    which rolls 23:59:60.5 over into the next day.
  const std::int64_t seconds =
      days_from_civil(year, month, day) * 86'400 + hour * 3600 + minute * 60 + second - offset_seconds;

  // 10. Whole milliseconds, cut; the fraction is never negative, so a time even a fraction of a
  //     millisecond before 1970 stays negative here.
  const std::int64_t ms = seconds * 1000 + nanos / 1'000'000;
  if (ms < 0) return fail(K::Before1970);

  // 11.
  return from_ms(ms);
}

void DateTimeUtc::format_to(std::string& out) const {
  const Civil date = civil_from_days(ms_ / ms_per_day);
  std::int64_t in_day = ms_ % ms_per_day;
  const auto millis = static_cast<unsigned>(in_day % 1000);
  in_day /= 1000;
  const auto second = static_cast<unsigned>(in_day % 60);
  const auto minute = static_cast<unsigned>(in_day / 60 % 60);
  const auto hour = static_cast<unsigned>(in_day / 3600);

  char buf[32];
  char* w = buf;
  auto put2 = [&](unsigned v) {
    *w++ = static_cast<char>('0' + v / 10);
    *w++ = static_cast<char>('0' + v % 10);
  };
  if (date.year <= 9999) {
    put2(static_cast<unsigned>(date.year / 100));
    put2(static_cast<unsigned>(date.year % 100));
  } else {
    // ISO 8601 expanded year: the sign marks a year of more than four digits.
    char digits[8];
    int n = 0;
    for (std::int64_t y = date.year; y > 0; y /= 10) digits[n++] = static_cast<char>('0' + y % 10);
    *w++ = '+';
    while (n > 0) *w++ = digits[--n];
  }
  *w++ = '-';
  put2(date.month);
  *w++ = '-';
  put2(date.day);
  *w++ = 'T';
  put2(hour);
  *w++ = ':';
  put2(minute);
  *w++ = ':';
  put2(second);
  *w++ = '.';
  *w++ = static_cast<char>('0' + millis / 100);
  put2(millis % 100);
  *w++ = 'Z';
  out.append(buf, w);
}

std::string DateTimeUtc::format() const {
  std::string out;
  out.reserve(24);
  format_to(out);
  return out;
}

}  // namespace agent::engine::time
