/*
 * Checks how a HistoricalMessage is written as one-line JSON and how lists of them are read back
 * from a JSON value or from text. The writer uses a fixed key order and leaves out runStatus when
 * it is unset, but writes runId and providerThreadId as null. The reader also accepts a role given
 * as a one-key map or a nine-element positional array, drops unknown keys, and fails the whole
 * list on its first bad element. The table-driven cases read a list, write each element back, and
 * compare the joined text or the error message.
 */
#include "agent/engine/contract/historical_message.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace agent::engine::contract {
namespace agent_engine_contract_historical_message_test {
namespace {

// The text holds a real newline so that the writer's escaping is exercised. Run status, run id and
// provider thread id are unset.
HistoricalMessage bare() {
  return HistoricalMessage{
      .role = HistoricalMessageRole::user,
      .text = "first line\nsecond line",
      .run_status = std::nullopt,
      .thread_id = "thread-1",
      .run_id = std::nullopt,
      .item_id = "item-1",
      .provider_thread_id = std::nullopt,
      .status = "completed",
      .kind = "user_message",
  };
}

// Every optional is set, and status and kind take values unlike bare's, so each field shows up in
// the output.
HistoricalMessage full() {
  return HistoricalMessage{
      .role = HistoricalMessageRole::assistant,
      .text = "done",
      .run_status = "completed",
      .thread_id = "thread-1",
      .run_id = "run-1",
      .item_id = "item-2",
      .provider_thread_id = "pt-1",
      .status = "failed",
      .kind = "command_execution",
  };
}

// runStatus is missing from the bare text entirely, while runId and providerThreadId appear as
// null.
TEST(HistoricalMessageWrite, GoldenTextsOnOneLine) {
  const std::string bare_text = write(bare());
  EXPECT_EQ(bare_text, R"({"role":"user","text":"first line\nsecond line","threadId":"thread-1","runId":null,)"
                       R"("itemId":"item-1","providerThreadId":null,"status":"completed","kind":"user_message"})");
  // A hand-off text holds one message per line.
  EXPECT_EQ(bare_text.find('\n'), std::string::npos);

  EXPECT_EQ(write(full()),
            R"({"role":"assistant","text":"done","runStatus":"completed","threadId":"thread-1","runId":"run-1",)"
            R"("itemId":"item-2","providerThreadId":"pt-1","status":"failed","kind":"command_execution"})");

  // The value form must equal the parsed text, so both writing paths agree.
  EXPECT_EQ(to_value(full()), boost::json::parse(write(full())));

  // write_to appends to what the string already holds and adds no separator. Two calls joined by a
  // newline must therefore equal the two write results joined the same way.
  std::string lines;
  write_to(lines, bare());
  lines += '\n';
  write_to(lines, full());
  EXPECT_EQ(lines, write(bare()) + "\n" + write(full()));
}

// The list runs full then bare, the reverse of their declaration, so a reader that sorted or
// reordered elements would fail. Both reading entry points must give the same list.
TEST(HistoricalMessageRead, ListRoundTripsInOrder) {
  const std::vector<HistoricalMessage> list{full(), bare()};
  const std::string text = "[" + write(full()) + "," + write(bare()) + "]";
  const auto back = read_historical_messages_value(boost::json::parse(text));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, list);
  const auto from_text = read_historical_messages(text);
  ASSERT_TRUE(from_text.has_value()) << from_text.error().message;
  EXPECT_EQ(*from_text, list);
}

// want holds either the expected list written back, or "error: " followed by the reader's message,
// in the form read_and_write produces.
struct ReadCase {
  const char* name;
  std::string_view input;
  std::string_view want;  // the list written back, or the error
};

// gtest calls this to print a parameter, so failures name the case instead of dumping its fields.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// Parses the input as JSON first, and every case is valid JSON. Commas go only after the first
// element, because out holds just "[" until then; an empty list gives "[]".
std::string read_and_write(std::string_view input) {
  const auto list = read_historical_messages_value(boost::json::parse(input));
  if (!list) return "error: " + list.error().message;
  std::string out = "[";
  for (const auto& m : *list) {
    if (out.size() > 1) out += ',';
    write_to(out, m);
  }
  return out + "]";
}

// Written output always follows the writer's key order, so the second case also shows reordered
// input, an unknown key dropped and a null runId kept absent. The array form is positional in that
// same order, with runStatus third, and eight values fail. Missing keys are reported in
// declaration order: with only role and status present, text is named first.
const ReadCase read_cases[] = {
    {"empty list", "[]", "[]"},
    {"optional keys missing or null; unknown keys dropped",
     R"([{"kind":"k","status":"s","itemId":"i","threadId":"t","text":"x","role":"user","runId":null,"extra":1}])",
     R"([{"role":"user","text":"x","threadId":"t","runId":null,"itemId":"i","providerThreadId":null,"status":"s",)"
     R"("kind":"k"}])"},
    {"role as a one-key map",
     R"([{"role":{"assistant":null},"text":"x","threadId":"t","itemId":"i","status":"s","kind":"k"}])",
     R"([{"role":"assistant","text":"x","threadId":"t","runId":null,"itemId":"i","providerThreadId":null,"status":"s",)"
     R"("kind":"k"}])"},
    {"array form of nine values", R"([["user","x","r","t","run","i","pt","s","k"]])",
     R"([{"role":"user","text":"x","runStatus":"r","threadId":"t","runId":"run","itemId":"i","providerThreadId":"pt",)"
     R"("status":"s","kind":"k"}])"},
    {"missing kind", R"([{"role":"user","text":"x","threadId":"t","itemId":"i","status":"s"}])",
     "error: missing field `kind`"},
    {"first missing key in declaration order", R"([{"role":"user","status":"s"}])", "error: missing field `text`"},
    {"role outside the two", R"([{"role":"system","text":"x","threadId":"t","itemId":"i","status":"s","kind":"k"}])",
     "error: unknown variant `system`, expected `user` or `assistant`"},
    {"short array form", R"([["user","x","r","t","run","i","pt","s"]])",
     "error: invalid length 8, expected struct HistoricalMessage with 9 elements"},
    {"element of another type", R"(["user"])",
     "error: invalid type: string \"user\", expected struct HistoricalMessage"},
    {"the first bad element fails the list",
     R"([{"role":"user","text":"x","threadId":"t","itemId":"i","status":"s","kind":"k"},{"role":"user"}])",
     "error: missing field `text`"},
    {"not a list", R"({"role":"user"})", "error: invalid type: map, expected a sequence"},
    {"status of the wrong type", R"([{"role":"user","text":"x","threadId":"t","itemId":"i","status":3,"kind":"k"}])",
     "error: invalid type: integer `3`, expected a string"},
};

class HistoricalMessageReadCases : public testing::TestWithParam<ReadCase> {};

// Each case is compared as one string, so a wrong success and a wrong error message both show up
// as a plain text difference.
TEST_P(HistoricalMessageReadCases, WritesBackOrFails) { EXPECT_EQ(read_and_write(GetParam().input), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(Cases, HistoricalMessageReadCases, testing::ValuesIn(read_cases));

// An empty run id is a value, not an absence, so it must differ from the unset one. kind also
// takes part in equality.
TEST(HistoricalMessageEquality, AbsentDiffersFromEmpty) {
  EXPECT_EQ(full(), full());
  HistoricalMessage empty_run = bare();
  empty_run.run_id = "";
  EXPECT_NE(empty_run, bare());
  HistoricalMessage other_kind = full();
  other_kind.kind = "file_change";
  EXPECT_NE(other_kind, full());
}

}  // namespace
}  // namespace agent_engine_contract_historical_message_test
}  // namespace agent::engine::contract
