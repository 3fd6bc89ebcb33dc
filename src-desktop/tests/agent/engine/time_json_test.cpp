/*
 * Checks that DateTimeUtc fields pass through the JSON codec as text. Reading accepts the strings
 * DateTimeUtc::parse takes, and writing gives the millisecond UTC form. Parse failures come back
 * with the reader's line and column appended. The Record specialisation registers a test struct
 * with one plain and one nullable timestamp, so that json::read and json::write can map it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "agent/engine/time.hpp"
#include "model/json/codec.hpp"

namespace agent_engine_time_json_test {

namespace {

using agent::engine::time::DateTimeUtc;

struct Stamped {
  DateTimeUtc at;
  std::optional<DateTimeUtc> done;
};

}  // namespace

}  // namespace agent_engine_time_json_test

// The codec finds a type's fields through this specialisation, and it has to be declared in the
// json namespace, so the test namespace is closed here and reopened below.
template <>
struct json::Record<agent_engine_time_json_test::Stamped> {
  static constexpr std::string_view name = "Stamped";
  static constexpr auto fields = std::tuple{
      json::field("at", &agent_engine_time_json_test::Stamped::at),
      json::field("done", &agent_engine_time_json_test::Stamped::done, json::nullable),
  };
};

namespace agent_engine_time_json_test {

namespace {

struct Case {
  const char* input;
  const char* output_or_error;
  bool ok;
};

TEST(DateTimeUtcJson, ReadsAndWritesItsTextForm) {
  const Case cases[] = {
      {R"({"at":"2024-06-30T12:00:00.123456789Z","done":null})",
       R"({"at":"2024-06-30T12:00:00.123Z","done":null})", true},
      {R"({"at":"2024-06-30T14:00:00+02:00","done":"2016-12-31T23:59:60.500Z"})",
       R"({"at":"2024-06-30T12:00:00.000Z","done":"2017-01-01T00:00:00.500Z"})", true},
      {R"({"at":"1970-01-01T00:30:00+01:00"})", "a time before 1970 is not supported at line 1 column 33", false},
      {"{\"at\":\n\"2024-06-30T12:00:00\"}", "premature end of input at line 2 column 21", false},
      {R"({"at":1719748800000})", "invalid type: integer `1719748800000`, expected a string at line 1 column 19",
       false},
      {R"({"at":null})", "invalid type: null, expected a string at line 1 column 10", false},
  };
  for (const auto& c : cases) {
    auto read = json::read<Stamped>(c.input);
    if (c.ok) {
      ASSERT_TRUE(read.has_value()) << c.input << ": " << read.error().message;
      EXPECT_EQ(json::write(*read), c.output_or_error);
    } else {
      ASSERT_FALSE(read.has_value()) << c.input;
      EXPECT_EQ(read.error().message, c.output_or_error);
    }
  }
}

// Reading from a value tree built by json::parse gives the time parser's bare message, with no
// line or column, here for a leap day in a non-leap year.
TEST(DateTimeUtcJson, ValueTreeReadingCarriesNoPosition) {
  auto value = json::parse(R"({"at":"2023-02-29T00:00:00Z","done":null})");
  ASSERT_TRUE(value.has_value());
  auto read = json::read_value<Stamped>(*value);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message, "input is out of range");
}

}  // namespace

}  // namespace agent_engine_time_json_test
