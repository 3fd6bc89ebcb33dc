/*
 * Tests three helpers that read boost::json values. iso_seconds writes a positive whole count of
 * seconds as UTC ISO-8601 text with a fixed ".000" millisecond part. codex_is_limited tells
 * whether an error's codexErrorInfo names a usage or rate limit. codex_reset picks the reset time
 * of the exhausted windows in a snapshot. Each input is written as JSON text and parsed, so the
 * cases look like received messages.
 */
#include "agent/usage_limits/usage_limits.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>

namespace agent::usage_limits {
namespace agent_usage_limits_usage_limits_test {
namespace {

// boost::json::parse throws on malformed text, so every case string must be valid JSON.
boost::json::value json(std::string_view text) { return boost::json::parse(text); }

TEST(IsoSeconds, WritesWholePositiveCountsOnly) {
  struct Case {
    const char* input;
    std::optional<std::string> expected;
  };
  // Only integer JSON numbers are read. Doubles, including whole ones like 1700000000.0, exponent
  // forms, strings, null, booleans, zero and negatives all give nullopt. From 253402300800 through
  // 185480451503999 the text is held at the last second of 9999, and from 185480451504000 on there
  // is no answer.
  const Case cases[] = {
      {"1", "1970-01-01T00:00:01.000Z"},
      {"1700000000", "2023-11-14T22:13:20.000Z"},
      {"951782400", "2000-02-29T00:00:00.000Z"},  // a leap day
      {"253402300799", "9999-12-31T23:59:59.000Z"},
      // Past the four-digit years the text stays at the last second of 9999.
      {"253402300800", "9999-12-31T23:59:59.000Z"},
      {"185480451503999", "9999-12-31T23:59:59.000Z"},
      {"185480451504000", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"1700000000.0", std::nullopt},
      {"1e9", std::nullopt},
      {"\"1700000000\"", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
  };
  // boost::json parses small non-negative numbers as signed, so the check after the loop covers
  // the unsigned kind separately.
  for (const Case& c : cases) EXPECT_EQ(iso_seconds(json(c.input)), c.expected) << c.input;
  // Counts built in code as unsigned read like parsed ones.
  EXPECT_EQ(iso_seconds(boost::json::value(std::uint64_t{1})), "1970-01-01T00:00:01.000Z");
}

TEST(CodexIsLimited, NamesOfUsageAndRateLimits) {
  struct Case {
    const char* error;
    bool limited;
  };
  // Names match case-sensitively. The value under an object key does not matter, even null. An
  // empty object, null, an array, a missing member, or a top level that is not an object all give
  // false.
  const Case cases[] = {
      {R"({"codexErrorInfo":"usageLimitExceeded"})", true},
      {R"({"codexErrorInfo":"rateLimitExceeded"})", true},
      {R"({"codexErrorInfo":{"usageLimitExceeded":{"resetsAt":5}}})", true},
      {R"({"codexErrorInfo":{"rateLimitExceeded":null}})", true},
      // The first name in byte order decides, whatever order the object was written in.
      {R"({"codexErrorInfo":{"zzz":1,"rateLimitExceeded":2}})", true},
      {R"({"codexErrorInfo":{"rateLimitExceeded":2,"other":1}})", false},
      {R"({"codexErrorInfo":"unauthorized"})", false},
      {R"({"codexErrorInfo":"UsageLimitExceeded"})", false},
      {R"({"codexErrorInfo":{}})", false},
      {R"({"codexErrorInfo":null})", false},
      {R"({"codexErrorInfo":["usageLimitExceeded"]})", false},
      {R"({})", false},
      {R"("usageLimitExceeded")", false},
      {R"(null)", false},
  };
  for (const Case& c : cases) EXPECT_EQ(codex_is_limited(json(c.error)), c.limited) << c.error;
}

TEST(CodexReset, LatestResetOfTheExhaustedWindows) {
  struct Case {
    const char* snapshot;
    std::optional<std::string> expected;
  };
  // A window is exhausted when usedPercent is a number of at least 100, integer or double; the
  // text "100" does not count. The answer is the latest resetsAt among exhausted windows, written
  // as iso_seconds writes it. That resetsAt must therefore be a positive integer. No exhausted
  // window means nullopt.
  const Case cases[] = {
      {R"({"primary":{"usedPercent":100,"resetsAt":1700000000}})", "2023-11-14T22:13:20.000Z"},
      {R"({"primary":{"usedPercent":100.0,"resetsAt":1700000000}})", "2023-11-14T22:13:20.000Z"},
      {R"({"primary":{"usedPercent":99.5,"resetsAt":1700000000}})", std::nullopt},
      // Both exhausted: the secondary resets a week later and wins.
      {R"({"primary":{"usedPercent":100,"resetsAt":1700000000},"secondary":{"usedPercent":120,"resetsAt":1700604800}})",
       "2023-11-21T22:13:20.000Z"},
      // Only the secondary is exhausted.
      {R"({"primary":{"usedPercent":10,"resetsAt":1700604800},"secondary":{"usedPercent":100,"resetsAt":1700000000}})",
       "2023-11-14T22:13:20.000Z"},
      // An exhausted window without a usable reset spoils the answer.
      {R"({"primary":{"usedPercent":100},"secondary":{"usedPercent":100,"resetsAt":1700000000}})", std::nullopt},
      {R"({"primary":{"usedPercent":100,"resetsAt":1700000000.0}})", std::nullopt},
      {R"({"primary":{"usedPercent":100,"resetsAt":0}})", std::nullopt},
      {R"({"primary":{"usedPercent":100,"resetsAt":-1}})", std::nullopt},
      {R"({"primary":{"usedPercent":"100","resetsAt":1700000000}})", std::nullopt},
      {R"({"primary":null,"secondary":{"usedPercent":50}})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(codex_reset(json(c.snapshot)), c.expected) << c.snapshot;
}

}  // namespace
}  // namespace agent_usage_limits_usage_limits_test
}  // namespace agent::usage_limits
