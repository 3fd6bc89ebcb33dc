// RFC 3339 instants: any offset read into UTC, the fraction written with as few digits as show it,
// and the four-digit years as the limit of what exists.

#include "agent/quota/utc_time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace agent::quota {
namespace agent_quota_utc_time_test {
namespace {

constexpr std::int64_t may_first_2024_noon = 1'714'564'800;  // 2024-05-01T12:00:00Z

// Each expected value is whole seconds since the Unix epoch plus nanoseconds. Offsets are taken
// away to reach UTC: 14:00 at +02:00 loses two hours and 07:30 at -04:30 gains four and a half, so
// both land on the same noon. The leap second 11:59:60 reads as the next second, 12:00:00.
// Fraction digits after the ninth are cut off, not rounded.
TEST(UtcTime, ReadsOffsetsFractionsAndLowerCaseLetters) {
  struct Case {
    const char* text;
    UtcTime expected;
  };
  const Case cases[] = {
      {"2024-05-01T12:00:00Z", {may_first_2024_noon, 0}},
      {"2024-05-01t12:00:00z", {may_first_2024_noon, 0}},
      {"2024-05-01T14:00:00+02:00", {may_first_2024_noon, 0}},
      {"2024-05-01T07:30:00-04:30", {may_first_2024_noon, 0}},
      {"2024-05-01T12:00:00-00:00", {may_first_2024_noon, 0}},
      {"2024-05-01T12:00:00.5Z", {may_first_2024_noon, 500'000'000}},
      {"2024-05-01T12:00:00.123456789Z", {may_first_2024_noon, 123'456'789}},
      {"2024-05-01T12:00:00.1234567891234Z", {may_first_2024_noon, 123'456'789}},  // past nanoseconds: dropped
      {"2024-05-01T11:59:60Z", {may_first_2024_noon, 0}},                          // a leap second
      {"2024-02-29T00:00:00Z", {1'709'164'800, 0}},
      {"1969-12-31T23:59:59Z", {-1, 0}},
      {"0000-01-01T00:00:00Z", {first_utc_second, 0}},
      {"9999-12-31T23:59:59.999999999Z", {last_utc_second, 999'999'999}},
  };
  for (const Case& c : cases) {
    const auto read = parse_rfc3339(c.text);
    ASSERT_TRUE(read) << c.text;
    EXPECT_EQ(*read, c.expected) << c.text;
  }
}

// Every text must fail: missing parts or separators, a single-digit month, an empty fraction,
// offsets without a colon or minutes, outer spaces, calendar dates that do not exist, hour 24,
// minute 60, second 61, a 24:00 offset, a signed year or a bare count of seconds.
TEST(UtcTime, RefusesWhatIsNoInstant) {
  for (const char* text : {
           "", "2024-05-01", "2024-05-01T12:00:00", "2024-05-01 12:00:00Z", "2024-05-01T12:00Z",
           "2024-5-01T12:00:00Z", "2024-05-01T12:00:00.Z", "2024-05-01T12:00:00+0200", "2024-05-01T12:00:00+02",
           "2024-05-01T12:00:00Z ", " 2024-05-01T12:00:00Z", "2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z",
           "2024-04-31T00:00:00Z", "2024-05-01T24:00:00Z", "2024-05-01T12:60:00Z", "2024-05-01T12:00:61Z",
           "2024-05-01T12:00:00+24:00", "+2024-05-01T12:00:00Z", "1714564800",
           // In UTC the instant leaves the four-digit years.
           "9999-12-31T23:00:00-02:00", "0000-01-01T00:00:00+00:01",
       }) {
    EXPECT_FALSE(parse_rfc3339(text)) << text;
  }
}

// The fraction is written in groups of three digits and left out when it is zero: 500 ms gives
// ".500", 120 µs gives ".000120" and 7 ns needs all nine digits. Each written text is parsed again
// to check that it returns the same instance.
TEST(UtcTime, WritesTheFewestFractionDigitsThatShowTheInstant) {
  struct Case {
    UtcTime time;
    UtcSuffix suffix;
    const char* text;
  };
  const Case cases[] = {
      {{may_first_2024_noon, 0}, UtcSuffix::z, "2024-05-01T12:00:00Z"},
      {{may_first_2024_noon, 0}, UtcSuffix::offset, "2024-05-01T12:00:00+00:00"},
      {{may_first_2024_noon, 500'000'000}, UtcSuffix::z, "2024-05-01T12:00:00.500Z"},
      {{may_first_2024_noon, 120'000}, UtcSuffix::z, "2024-05-01T12:00:00.000120Z"},
      {{may_first_2024_noon, 7}, UtcSuffix::offset, "2024-05-01T12:00:00.000000007+00:00"},
      {{-1, 0}, UtcSuffix::z, "1969-12-31T23:59:59Z"},
      {{first_utc_second, 0}, UtcSuffix::z, "0000-01-01T00:00:00Z"},
      {{last_utc_second, 0}, UtcSuffix::z, "9999-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_rfc3339(c.time, c.suffix), c.text);
    EXPECT_EQ(parse_rfc3339(c.text), c.time) << c.text;
  }
}

// The nanoseconds are carried over unchanged. Any sum that would leave years 0000 to 9999 gives an
// empty result rather than wrapping, including the int64 maximum.
TEST(UtcTime, ArithmeticStaysWithinTheFourDigitYears) {
  const UtcTime noon{may_first_2024_noon, 250};
  EXPECT_EQ(add_seconds(noon, 3600), (UtcTime{may_first_2024_noon + 3600, 250}));
  EXPECT_EQ(add_seconds(noon, -may_first_2024_noon), (UtcTime{0, 250}));
  EXPECT_FALSE(add_seconds(noon, last_utc_second));
  EXPECT_FALSE(add_seconds(noon, std::numeric_limits<std::int64_t>::max()));
  EXPECT_FALSE(add_seconds({first_utc_second, 0}, -1));
  EXPECT_EQ(utc_from_seconds(last_utc_second), (UtcTime{last_utc_second, 0}));
  EXPECT_FALSE(utc_from_seconds(last_utc_second + 1));

  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(may_first_2024_noon)) +
                   std::chrono::nanoseconds(1'500);
  EXPECT_EQ(utc_time(now), (UtcTime{may_first_2024_noon, 1'500}));
  // One millisecond before the epoch splits as second -1 plus 999,000,000 ns. The seconds round
  // down, so the nanosecond part is never negative.
  EXPECT_EQ(utc_time(std::chrono::system_clock::time_point(std::chrono::milliseconds(-1))),
            (UtcTime{-1, 999'000'000}));
}

}  // namespace
}  // namespace agent_quota_utc_time_test
}  // namespace agent::quota
