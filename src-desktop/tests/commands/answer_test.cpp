/*
 * Checks how command answers are turned into JSON values. Success values from ok and reply are
 * written as they are, with record fields in their declared order and a void result as null.
 * Failures from fail and reply's error side are plain strings. Failures from fail_with are a bare
 * enum word, or a record with its keys sorted and absent optionals left out.
 */
#include "commands/answer.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <optional>
#include <string>

namespace commands {
namespace commands_answer_test {
namespace {

struct ReviewFailure {
  std::string code;
  std::optional<std::uint32_t> posted;
};
enum class Reason { not_found, conflict };

}  // namespace
}  // namespace commands_answer_test
}  // namespace commands

// The fields are declared with "posted" before "code", so a success shows declaration order and a
// failure shows sorting. With omit_absent, a nullopt posted is dropped from the output rather than
// written as null.
template <>
struct json::Record<commands::commands_answer_test::ReviewFailure> {
  static constexpr std::string_view name = "ReviewFailure";
  static constexpr auto fields = std::tuple{
      json::field("posted", &commands::commands_answer_test::ReviewFailure::posted, json::omit_absent),
      json::field("code", &commands::commands_answer_test::ReviewFailure::code),
  };
};
template <>
struct json::Enum<commands::commands_answer_test::Reason> {
  static constexpr std::string_view name = "Reason";
  // The words are listed in the same order as the enumerators, which is how Reason::conflict comes
  // out as "conflict".
  static constexpr std::array<std::string_view, 2> words{"not_found", "conflict"};
};

namespace commands {
namespace commands_answer_test {
namespace {

std::string written(const boost::json::value& v) { return boost::json::serialize(v); }

TEST(Answers, ResultsKeepTheirOrderFailureValuesAreSorted) {
  EXPECT_EQ(written(*ok()), "null");
  EXPECT_EQ(written(*reply(std::expected<void, std::string>())), "null");
  // A record given to ok keeps its declared order, so posted comes first here but last in the
  // failure form below.
  EXPECT_EQ(written(*ok(ReviewFailure{"busy", 2})), R"({"posted":2,"code":"busy"})");
  EXPECT_EQ(written(*reply(std::expected<bool, std::string>(true))), "true");

  EXPECT_EQ(written(fail("This repository is not open.").error()), R"("This repository is not open.")");
  EXPECT_EQ(written(reply(std::expected<int, std::string>(std::unexpected("no"))).error()), R"("no")");
  // A failure value: a bare reason word, or a record with its keys sorted.
  EXPECT_EQ(written(fail_with(Reason::conflict).error()), R"("conflict")");
  EXPECT_EQ(written(fail_with(ReviewFailure{"busy", 2}).error()), R"({"code":"busy","posted":2})");
  EXPECT_EQ(written(fail_with(ReviewFailure{"busy", std::nullopt}).error()), R"({"code":"busy"})");
}

}  // namespace
}  // namespace commands_answer_test
}  // namespace commands
