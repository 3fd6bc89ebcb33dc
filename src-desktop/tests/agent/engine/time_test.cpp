/*
 * Exercises DateTimeUtc, an instant read back as a millisecond count since 1970 through as_ms.
 * parse reads date-time text with an optional fraction and a Z or ±hh:mm zone; from_ms and
 * from_time_point convert counts and clock values; now reads the wall clock; format and format_to
 * write a fixed millisecond form. Parameterised cases pair each input with either its written
 * value or its exact error message, which pins down the order in which the parser checks length,
 * characters, ranges, trailing input and the 1970 floor. Other tests compare the calendar
 * arithmetic with gmtime_r and check ordering and the ends of the from_ms range.
 */
#include "agent/engine/time.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <limits>
#include <random>
#include <string>
#include <string_view>

namespace agent::engine::time {
namespace agent_engine_time_test {
namespace {

// These are the exact texts that parse's error gives through message(), and the Refused cases are
// grouped by which one they expect.
constexpr std::string_view premature = "premature end of input";
constexpr std::string_view invalid = "input contains invalid characters";
constexpr std::string_view range = "input is out of range";
constexpr std::string_view trailing = "trailing input";
constexpr std::string_view before1970 = "a time before 1970 is not supported";

// The test picks the comparison from whether parse succeeded, so a case expecting an error that
// instead parses still fails, because no written form equals an error text.
struct ReadCase {
  std::string_view input;
  std::string_view want;  // the written form of the value read, or the error text
};

// Gives gtest a readable label for each parameter in failure output; gtest finds it by
// argument-dependent lookup in this namespace.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << '"' << c.input << '"'; }

class ReadTimestamp : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadTimestamp, GivesValueOrErrorText) {
  const auto& c = GetParam();
  const auto read = DateTimeUtc::parse(c.input);
  if (read) {
    EXPECT_EQ(read->format(), c.want);
  } else {
    EXPECT_EQ(read.error().message(), c.want);
  }
}

// Every expected output has three fraction digits and Z whatever the input's precision or zone,
// because the offset is subtracted: 14:00+02:00 gives 12:00, and midnight at +23:59 moves back to
// 00:01 on the previous day.
INSTANTIATE_TEST_SUITE_P(
    Accepted, ReadTimestamp,
    testing::Values(
        ReadCase{"1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z"},
        ReadCase{"2024-06-30T12:00:00.123Z", "2024-06-30T12:00:00.123Z"},
        // Fractions are cut to milliseconds, never rounded; digits past the ninth are skipped.
        ReadCase{"2024-06-30T12:00:00.123456789Z", "2024-06-30T12:00:00.123Z"},
        ReadCase{"2024-06-30T12:00:00.123456789999Z", "2024-06-30T12:00:00.123Z"},
        ReadCase{"2024-06-30T12:00:00.999999999999Z", "2024-06-30T12:00:00.999Z"},
        ReadCase{"2024-06-30T12:00:00.9999Z", "2024-06-30T12:00:00.999Z"},
        ReadCase{"2024-06-30T12:00:00.5Z", "2024-06-30T12:00:00.500Z"},
        ReadCase{"2024-06-30T12:00:00.05Z", "2024-06-30T12:00:00.050Z"},
        // Separator and zone letters in either case, or a space.
        ReadCase{"2024-06-30t12:00:00z", "2024-06-30T12:00:00.000Z"},
        ReadCase{"2024-06-30 12:00:00Z", "2024-06-30T12:00:00.000Z"},
        // Offsets are applied and not kept; U+2212 is a minus sign.
        ReadCase{"2024-06-30T14:00:00+02:00", "2024-06-30T12:00:00.000Z"},
        ReadCase{"2024-06-30T10:30:00-01:30", "2024-06-30T12:00:00.000Z"},
        ReadCase{"2024-06-30T10:30:00\u221201:30", "2024-06-30T12:00:00.000Z"},
        ReadCase{"2024-06-30T12:00:00-00:00", "2024-06-30T12:00:00.000Z"},
        ReadCase{"2024-06-30T00:00:00+23:59", "2024-06-29T00:01:00.000Z"},
        ReadCase{"2024-12-31T23:00:00-01:00", "2025-01-01T00:00:00.000Z"},
        ReadCase{"2024-03-01T00:30:00+01:00", "2024-02-29T23:30:00.000Z"},
        // Second 60 counts as one more second of its minute and rolls over.
        ReadCase{"2016-12-31T23:59:60.500Z", "2017-01-01T00:00:00.500Z"},
        ReadCase{"2016-06-30T12:34:60Z", "2016-06-30T12:35:00.000Z"},
        // Leap days: every fourth year, except centuries not divisible by 400.
        ReadCase{"2024-02-29T00:00:00Z", "2024-02-29T00:00:00.000Z"},
        ReadCase{"2000-02-29T00:00:00Z", "2000-02-29T00:00:00.000Z"},
        ReadCase{"2100-02-28T23:59:59.999Z", "2100-02-28T23:59:59.999Z"},
        ReadCase{"2023-12-31T00:00:00Z", "2023-12-31T00:00:00.000Z"},
        // A local time before 1970 that the offset brings to 1970 or later is fine.
        ReadCase{"1970-01-01T01:00:00+01:00", "1970-01-01T00:00:00.000Z"},
        ReadCase{"1969-12-31T23:30:00-00:30", "1970-01-01T00:00:00.000Z"},
        ReadCase{"9999-12-31T23:59:59.999Z", "9999-12-31T23:59:59.999Z"},
        // A negative offset late on the last day of 9999 reaches year 10000, written in the expanded form.
        ReadCase{"9999-12-31T23:00:00-02:00", "+10000-01-01T01:00:00.000Z"}));

// Where a case has two faults, the message shows which check runs first, so reordering the
// parser's checks changes these results; e.g. "…12:00:00" with no zone is premature, yet the same
// text with hour 25 is out of range.
INSTANTIATE_TEST_SUITE_P(
    Refused, ReadTimestamp,
    testing::Values(
        ReadCase{"", premature}, ReadCase{"2024-06-30T12:00:0", premature},
        // 18 characters, 19 bytes: the length counts characters.
        ReadCase{"2024-06-30T12:00:\u00e9", premature}, ReadCase{"2024-06-30T12:00:00", premature},
        ReadCase{"2024-06-30T12:00:00.", premature}, ReadCase{"2024-06-30T12:00:00.123", premature},
        ReadCase{"2024-06-30T12:00:00+", premature}, ReadCase{"2024-06-30T12:00:00+01", premature},
        ReadCase{"2024-06-30T12:00:00+01:0", premature}, ReadCase{"2024-06-30T12:00:00\u2212", premature},

        ReadCase{"2024/06/30T12:00:00Z", invalid}, ReadCase{"2024-6-30T12:00:00Z", invalid},
        ReadCase{"20x4-06-30T12:00:00Z", invalid}, ReadCase{"2024-06-30X12:00:00Z", invalid},
        ReadCase{"2024-06-30T12-00-00Z", invalid}, ReadCase{"2024-06-30T1a:00:00Z", invalid},
        ReadCase{"2024-06-30T12:00:00.Z", invalid}, ReadCase{"2024-06-30T12:00:00X", invalid},
        ReadCase{"2024-06-30T12:00:00 Z", invalid}, ReadCase{"2024-06-30T12:00:00UTC", invalid},
        ReadCase{"2024-06-30T12:00:00+0100", invalid}, ReadCase{"2024-06-30T12:00:00+01:0x", invalid},
        ReadCase{"2024-06-30T12:00:00+1:00", invalid}, ReadCase{"2024-06-30T12:00:00\u22120100", invalid},
        ReadCase{"2024-06-30T12:00:00\xE2\x88", invalid},     // a minus sign cut inside its bytes
        ReadCase{"2024-06-30T12:00:00\u201301:00", invalid},  // an en dash is no sign
        // The fraction is checked before the time's ranges.
        ReadCase{"2024-06-30T25:00:00.xZ", invalid},

        ReadCase{"2023-02-29T00:00:00Z", range}, ReadCase{"1900-02-29T00:00:00Z", range},
        ReadCase{"2100-02-29T00:00:00Z", range}, ReadCase{"2024-02-30T00:00:00Z", range},
        ReadCase{"2024-04-31T00:00:00Z", range}, ReadCase{"2024-13-01T00:00:00Z", range},
        ReadCase{"2024-00-10T00:00:00Z", range}, ReadCase{"2024-01-00T00:00:00Z", range},
        // The date is checked before the separator, the time's ranges before the zone.
        ReadCase{"2023-02-29X00:00:00Z", range}, ReadCase{"2024-06-30T25:00:00", range},
        ReadCase{"2024-06-30T24:00:00Z", range}, ReadCase{"2024-06-30T12:60:00Z", range},
        ReadCase{"2024-06-30T12:00:61Z", range}, ReadCase{"2024-06-30T12:00:00+24:00", range},
        ReadCase{"2024-06-30T12:00:00-24:00", range}, ReadCase{"2024-06-30T12:00:00+01:60", range},

        ReadCase{"2024-06-30T12:00:00Z ", trailing}, ReadCase{"2024-06-30T12:00:00ZZ", trailing},
        ReadCase{"2024-06-30T12:00:00+01:00:00", trailing}, ReadCase{"2024-06-30T12:00:00.000Z\n", trailing},

        ReadCase{"1970-01-01T00:30:00+01:00", before1970},
        // Less than a millisecond before 1970 is still before 1970.
        ReadCase{"1969-12-31T23:59:59.9999Z", before1970},
        ReadCase{"1969-12-31T23:59:59.999999999Z", before1970}, ReadCase{"0000-01-01T00:00:00Z", before1970},
        ReadCase{"1900-02-28T00:00:00Z", before1970}));

// A default-constructed value is the 1970 origin: it equals what parse gives for that text and has
// millisecond count 0.
TEST(DateTimeUtc, EarliestValue) {
  const auto t = DateTimeUtc::parse("1970-01-01T00:00:00Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, DateTimeUtc{});
  EXPECT_EQ(t->as_ms(), 0u);
  EXPECT_EQ(t->format(), "1970-01-01T00:00:00.000Z");
}

// Offsets and second 60 are folded into the count: the +02:00 case gives a count ending in 000 for
// that instant, and the leap second's .500 lands 500 ms past the start of the next minute.
TEST(DateTimeUtc, ReadGivesMillisecondCount) {
  struct Case {
    std::string_view input;
    std::uint64_t ms;
  };
  for (const auto& c : {
           Case{"2024-06-30T12:00:00.123456789Z", 1'719'748'800'123},
           Case{"2024-06-30T14:00:00+02:00", 1'719'748'800'000},
           Case{"2016-12-31T23:59:60.500Z", 1'483'228'800'500},
           Case{"1970-01-01T00:00:00.001Z", 1},
       }) {
    const auto t = DateTimeUtc::parse(c.input);
    ASSERT_TRUE(t) << c.input;
    EXPECT_EQ(t->as_ms(), c.ms) << c.input;
  }
}

// Counts outside 0..max fall back to 0, the 1970 origin, rather than saturating at the nearer end,
// as the max + 1 and -1 cases show.
TEST(DateTimeUtc, FromMsClampsOutsideTheRange) {
  // This is the largest count that from_ms keeps, and it writes as the last millisecond of year
  // +262142.
  constexpr std::int64_t max = 8'210'266'876'799'999;
  struct Case {
    std::int64_t ms;
    std::uint64_t as_ms;
    std::string_view written;
  };
  // Counts past the last millisecond of 9999 switch to the signed, expanded year form, e.g. +10000
  // in the case at 253'402'300'800'000.
  for (const auto& c : {
           Case{0, 0, "1970-01-01T00:00:00.000Z"},
           Case{1, 1, "1970-01-01T00:00:00.001Z"},
           Case{1'719'748'800'123, 1'719'748'800'123, "2024-06-30T12:00:00.123Z"},
           Case{951'782'400'000, 951'782'400'000, "2000-02-29T00:00:00.000Z"},
           Case{253'402'300'799'999, 253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
           Case{253'402'300'800'000, 253'402'300'800'000, "+10000-01-01T00:00:00.000Z"},
           Case{max, max, "+262142-12-31T23:59:59.999Z"},
           Case{max + 1, 0, "1970-01-01T00:00:00.000Z"},
           Case{std::numeric_limits<std::int64_t>::max(), 0, "1970-01-01T00:00:00.000Z"},
           Case{-1, 0, "1970-01-01T00:00:00.000Z"},
           Case{std::numeric_limits<std::int64_t>::min(), 0, "1970-01-01T00:00:00.000Z"},
       }) {
    const auto t = DateTimeUtc::from_ms(c.ms);
    EXPECT_EQ(t.as_ms(), c.as_ms) << c.ms;
    EXPECT_EQ(t.format(), c.written) << c.ms;
  }
}

// Checks the calendar arithmetic against the C library's independent conversion, and that every
// written value of the years 1970-9999 reads back as itself.
TEST(DateTimeUtc, WrittenFormMatchesLibcAndReadsBack) {
  // A fixed seed gives the same sampled counts on every run, so a failure can be reproduced.
  std::mt19937_64 rng(20240630);
  // The upper bound is the last millisecond of 9999, the largest value still written with a
  // four-digit year.
  std::uniform_int_distribution<std::int64_t> any_ms(0, 253'402'300'799'999);
  for (int i = 0; i < 20'000; ++i) {
    // The first three iterations pin the origin, the last millisecond of the first day
    // (86'399'999) and the upper bound; every later iteration is random.
    const std::int64_t ms =
        i < 3 ? std::array<std::int64_t, 3>{0, 86'399'999, 253'402'300'799'999}[i] : any_ms(rng);
    const auto t = DateTimeUtc::from_ms(ms);
    // gmtime_r works in whole seconds, so integer division drops the milliseconds and ms % 1000
    // adds them back to the expected text; e.g. 1'719'748'800'123 gives 1'719'748'800 s and .123.
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    // A null result means the conversion failed; tm_year counts from 1900 and tm_mon from 0, hence
    // the +1900 and +1 below.
    ASSERT_NE(gmtime_r(&secs, &tm), nullptr);
    const std::string want =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                    tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
    const std::string written = t.format();
    ASSERT_EQ(written, want) << ms;
    // Every year in this range has four digits, so the written form is always 24 characters long.
    ASSERT_EQ(written.size(), 24u);
    // Parsing the written text must give an equal value, so format and parse round-trip across the
    // whole sampled range.
    const auto back = DateTimeUtc::parse(written);
    ASSERT_TRUE(back) << written;
    ASSERT_EQ(*back, t) << written;
  }
}

// format_to appends to what the string already holds and does not replace it.
TEST(DateTimeUtc, FormatToAppends) {
  std::string out = "at ";
  DateTimeUtc::from_ms(1'719'748'800'123).format_to(out);
  EXPECT_EQ(out, "at 2024-06-30T12:00:00.123Z");
}

// Equality and order compare instants, not text: 14:00+02:00 equals 12:00Z, and 11:00:00.001-01:00
// is 12:00:00.001Z, one millisecond later.
TEST(DateTimeUtc, OrderIsByInstant) {
  const auto early = DateTimeUtc::parse("2024-06-30T12:00:00.000Z").value();
  const auto same = DateTimeUtc::parse("2024-06-30T14:00:00+02:00").value();
  const auto later = DateTimeUtc::parse("2024-06-30T11:00:00.001-01:00").value();
  EXPECT_EQ(early, same);
  EXPECT_LT(early, later);
  EXPECT_GT(later, same);
  EXPECT_LT(DateTimeUtc::from_ms(9), DateTimeUtc::from_ms(10));
  EXPECT_LT(DateTimeUtc{}, DateTimeUtc::from_ms(DateTimeUtc::max_ms));
}

// now is bracketed by two system_clock readings, cut to whole milliseconds the same way, and must
// fall between them; this holds only if the wall clock is not stepped back between the calls.
TEST(DateTimeUtc, NowReadsTheWallClockInWholeMilliseconds) {
  using namespace std::chrono;
  const auto wall_ms = [] {
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
  };
  const std::uint64_t before = wall_ms();
  const auto t = DateTimeUtc::now();
  const std::uint64_t after = wall_ms();
  EXPECT_GE(t.as_ms(), before);
  EXPECT_LE(t.as_ms(), after);
}

TEST(DateTimeUtc, AWallTimeIsCutToWholeMillisecondsAndNeverBefore1970) {
  using std::chrono::system_clock;
  using namespace std::chrono_literals;
  // This time point is a whole number of seconds since the epoch, so each added duration shows
  // only in the fraction.
  const system_clock::time_point new_year_2024{std::chrono::seconds(1'704'067'200)};
  struct Case {
    const char* name;
    system_clock::time_point time;
    const char* text;
  };
  // 5999 µs is 5.999 ms and writes as .005. A time point one second before the epoch writes as the
  // origin instead of failing.
  const Case cases[] = {
      {"a whole millisecond", new_year_2024 + 5ms, "2024-01-01T00:00:00.005Z"},
      {"the rest of a millisecond is dropped, not rounded", new_year_2024 + 5999us, "2024-01-01T00:00:00.005Z"},
      {"1970 itself", system_clock::time_point{}, "1970-01-01T00:00:00.000Z"},
      {"before 1970", system_clock::time_point{} - 1s, "1970-01-01T00:00:00.000Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(DateTimeUtc::from_time_point(c.time).format(), c.text) << c.name;
}

}  // namespace
}  // namespace agent_engine_time_test
}  // namespace agent::engine::time
