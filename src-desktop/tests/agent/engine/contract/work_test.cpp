/*
 * Tests the JSON contract for work statuses and thread token usage snapshots. Each test writes a
 * value to text, reads it back through the matching read_*_value function, and compares the result
 * with a golden string or a fixed error message. The status tests check each variant's spelling
 * and whether it belongs to the unfinished and in-flight sets. Status reads accept a bare string
 * or a one-key map and reject other shapes. The usage tests cover golden output that leaves out
 * absent optional fields, both the object and the eight-element array input forms, and an equality
 * that compares the cost amount numerically.
 */
#include "agent/engine/contract/work.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <string_view>

namespace agent::engine::contract {
namespace agent_engine_contract_work_test {
namespace {

// The table fixes spelling and set membership together: idle is unfinished but not in flight,
// pending, running and waiting are both, and the four terminal states are neither. Each row also
// reads its own text back, so write and read must agree.
TEST(WorkStatusWrite, SpellingsInOrderAndSets) {
  struct Row {
    WorkStatus status;
    std::string_view text;
    bool unfinished;
    bool in_flight;
  };
  const Row rows[] = {
      {WorkStatus::idle, R"("idle")", true, false},
      {WorkStatus::pending, R"("pending")", true, true},
      {WorkStatus::running, R"("running")", true, true},
      {WorkStatus::waiting, R"("waiting")", true, true},
      {WorkStatus::completed, R"("completed")", false, false},
      {WorkStatus::failed, R"("failed")", false, false},
      {WorkStatus::cancelled, R"("cancelled")", false, false},
      {WorkStatus::interrupted, R"("interrupted")", false, false},
  };
  for (const auto& row : rows) {
    // The loop runs eight rows under one test, so the trace tags each failure with the row's
    // spelling.
    SCOPED_TRACE(row.text);
    EXPECT_EQ(write(row.status), row.text);
    // The value form must equal the parsed text form, so the two writers cannot drift apart.
    EXPECT_EQ(to_value(row.status), boost::json::parse(row.text));
    EXPECT_EQ(is_unfinished(row.status), row.unfinished);
    EXPECT_EQ(is_in_flight(row.status), row.in_flight);
    const auto back = read_work_status_value(boost::json::parse(row.text));
    // ASSERT ends the row before the next line dereferences a failed result, and it prints the
    // reader's error message.
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, row.status);
  }
}

struct ReadCase {
  const char* name;
  std::string_view input;
  std::string want;  // the value written back, or the error
};

// Gives gtest each case's name to print, so parameterised failures and test names show the name
// rather than the raw struct.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// Every unknown-variant error ends with this list of accepted spellings, in the same order as the
// table above.
constexpr std::string_view all_eight =
    "expected one of `idle`, `pending`, `running`, `waiting`, `completed`, `failed`, `cancelled`, `interrupted`";

// Folds success and failure into one string so a single EXPECT_EQ checks either outcome; for
// example, input "done" yields "error: unknown variant `done`, " followed by the full list.
std::string read_status(std::string_view input) {
  const auto status = read_work_status_value(boost::json::parse(input));
  if (!status) return "error: " + status.error().message;
  return write(*status);
}

// A one-key map is read by its key whatever its value, here null or an empty map. A map with zero
// or two keys is an invalid value, while an integer or null is an invalid type.
const ReadCase status_cases[] = {
    {"one-key map with null", R"({"completed":null})", R"("completed")"},
    {"one-key map with an empty map", R"({"waiting":{}})", R"("waiting")"},
    {"letter case matters", R"("Running")", "error: unknown variant `Running`, " + std::string(all_eight)},
    {"unlisted word", R"("done")", "error: unknown variant `done`, " + std::string(all_eight)},
    {"a plan's word", R"("superseded")", "error: unknown variant `superseded`, " + std::string(all_eight)},
    {"empty map", R"({})", "error: invalid value: map, expected map with a single key"},
    {"two-key map", R"({"idle":null,"failed":null})", "error: invalid value: map, expected map with a single key"},
    {"a position is no status", "2", "error: invalid type: integer `2`, expected string or map"},
    {"null", "null", "error: invalid type: null, expected string or map"},
};

class WorkStatusRead : public testing::TestWithParam<ReadCase> {};

TEST_P(WorkStatusRead, WritesBackOrFails) { EXPECT_EQ(read_status(GetParam().input), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(Cases, WorkStatusRead, testing::ValuesIn(status_cases));

// Sets every optional field, so the golden text pins the order in which write emits all of them.
ThreadTokenUsageSnapshot full_usage() {
  return ThreadTokenUsageSnapshot{
      .used_tokens = 1200,
      .total_processed_tokens = 50'000,
      .max_tokens = 200'000,
      .input_tokens = 900,
      .cached_input_tokens = 300,
      .output_tokens = 250,
      .reasoning_output_tokens = 50,
      .cost = TokenCost{.amount = 0.25, .currency = "USD"},
  };
}

// The goldens show that absent optionals are left out entirely, while set ones are written even
// when zero (maxTokens 0). The u64 maximum is written exactly as 18446744073709551615, not
// rounded.
TEST(ThreadTokenUsageWrite, GoldenTextsReadBackEqual) {
  const std::pair<ThreadTokenUsageSnapshot, std::string_view> cases[] = {
      {ThreadTokenUsageSnapshot{.used_tokens = 5}, R"({"usedTokens":5})"},
      {full_usage(), R"({"usedTokens":1200,"totalProcessedTokens":50000,"maxTokens":200000,"inputTokens":900,)"
                     R"("cachedInputTokens":300,"outputTokens":250,"reasoningOutputTokens":50,)"
                     R"("cost":{"amount":0.25,"currency":"USD"}})"},
      {ThreadTokenUsageSnapshot{.used_tokens = std::numeric_limits<std::uint64_t>::max(), .max_tokens = 0},
       R"({"usedTokens":18446744073709551615,"maxTokens":0})"},
  };
  for (const auto& [usage, golden] : cases) {
    const std::string text = write(usage);
    EXPECT_EQ(text, golden);
    const auto back = read_thread_token_usage_value(boost::json::parse(text));
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, usage);
    EXPECT_EQ(to_value(usage), boost::json::parse(text));
    // write_to appends to an existing buffer instead of replacing it, so the leading "[" must
    // survive.
    std::string appended = "[";
    write_to(appended, usage);
    EXPECT_EQ(appended, "[" + text);
  }
}

std::string read_usage(std::string_view input) {
  const auto usage = read_thread_token_usage_value(boost::json::parse(input));
  if (!usage) return "error: " + usage.error().message;
  return write(*usage);
}

// Null optional fields read as absent and unknown keys are dropped. An integer amount of 2 is
// written back as 2.0. The positional array form maps its first element to usedTokens and its
// third to maxTokens.
const ReadCase usage_cases[] = {
    {"null optional counts and cost are absent; unknown keys dropped",
     R"({"maxTokens":null,"cost":null,"usedTokens":3,"contextWindow":9})", R"({"usedTokens":3})"},
    {"cost amount given as an integer", R"({"usedTokens":3,"cost":{"currency":"EUR","amount":2}})",
     R"({"usedTokens":3,"cost":{"amount":2.0,"currency":"EUR"}})"},
    {"array form of eight values", R"([3,null,10,null,null,null,null,null])", R"({"usedTokens":3,"maxTokens":10})"},
    {"usedTokens is required", R"({"maxTokens":10})", "error: missing field `usedTokens`"},
    {"usedTokens null", R"({"usedTokens":null})", "error: invalid type: null, expected u64"},
    {"a negative count", R"({"usedTokens":-1})", "error: invalid value: integer `-1`, expected u64"},
    {"a fractional count", R"({"usedTokens":1.5})", "error: invalid type: floating point `1.5`, expected u64"},
    {"cost without currency", R"({"usedTokens":3,"cost":{"amount":1.0}})", "error: missing field `currency`"},
    {"cost without amount", R"({"usedTokens":3,"cost":{"currency":"USD"}})", "error: missing field `amount`"},
    {"cost of the wrong type", R"({"usedTokens":3,"cost":"1 USD"})",
     "error: invalid type: string \"1 USD\", expected struct TokenCost"},
    {"empty array form", "[]", "error: invalid length 0, expected struct ThreadTokenUsageSnapshot with 8 elements"},
    {"not a record", "true", "error: invalid type: boolean `true`, expected struct ThreadTokenUsageSnapshot"},
};

class ThreadTokenUsageRead : public testing::TestWithParam<ReadCase> {};

TEST_P(ThreadTokenUsageRead, WritesBackOrFails) { EXPECT_EQ(read_usage(GetParam().input), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(Cases, ThreadTokenUsageRead, testing::ValuesIn(usage_cases));

// Equality tells an absent count from a zero one. It treats amounts 0.0 and -0.0 as equal and a
// NaN amount as unequal even to itself, as double comparison does.
TEST(ThreadTokenUsageEquality, EveryFieldAndTheAmountNumerically) {
  EXPECT_EQ(full_usage(), full_usage());

  ThreadTokenUsageSnapshot no_total = full_usage();
  no_total.total_processed_tokens.reset();
  EXPECT_NE(no_total, full_usage());
  ThreadTokenUsageSnapshot zero_total = full_usage();
  zero_total.total_processed_tokens = 0;
  EXPECT_NE(zero_total, no_total);

  ThreadTokenUsageSnapshot zero = full_usage();
  zero.cost->amount = 0.0;
  ThreadTokenUsageSnapshot negative_zero = full_usage();
  negative_zero.cost->amount = -0.0;
  EXPECT_EQ(zero, negative_zero);

  ThreadTokenUsageSnapshot nan = full_usage();
  nan.cost->amount = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(nan, nan);
}

}  // namespace
}  // namespace agent_engine_contract_work_test
}  // namespace agent::engine::contract
