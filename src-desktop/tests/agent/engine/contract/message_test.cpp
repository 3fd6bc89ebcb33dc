/*
 * Checks the JSON contract of ConversationMessage. bare() and full() build two messages that
 * between them cover each optional field both set and unset. Each is written and compared byte for
 * byte with a golden text, read back through the value reader, and checked against to_value and
 * write_to. A parameterised table sends raw JSON through read_conversation_message_value and
 * compares either what write produces from the result or the reader's message prefixed with
 * "error: ", so accepted variants and refusals share one row shape. Separate tests cover the text
 * reader's duplicate-key error with its position, and which field changes make two messages
 * unequal.
 */
#include "agent/engine/contract/message.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace agent::engine::contract {
namespace agent_engine_contract_message_test {
namespace {

using time::DateTimeUtc;

// 2024-06-30T12:00:00.123Z and one second later.
constexpr std::int64_t t0 = 1'719'748'800'123;

// Only the required fields are set. run_id and node_id stay unset and are written as null,
// sender_thread_id and context stay unset and their keys are left out, and attachments stay empty
// and are written as [].
ConversationMessage bare() {
  ConversationMessage message;
  message.created_by = Actor::agent;
  message.creation_source = CreationSource::provider;
  message.id = "message-1";
  message.thread_id = "thread-1";
  message.role = MessageRole::assistant;
  message.text = "Hello";
  // streaming is true here and false in full(), so the golden texts check the boolean with both
  // values.
  message.streaming = true;
  message.created_at = DateTimeUtc::from_ms(t0);
  // updated_at is exactly 1000 ms after created_at, and both keep the .123 millisecond part, so a
  // reader that dropped milliseconds would fail the equality check.
  message.updated_at = DateTimeUtc::from_ms(t0 + 1000);
  return message;
}

ConversationMessage full() {
  ConversationMessage m = bare();
  m.created_by = Actor::user;
  m.creation_source = CreationSource::web;
  m.run_id = "run-1";
  m.node_id = "node-1";
  m.role = MessageRole::user;
  m.sender_thread_id = "thread-0";
  // One image and one file attachment, in this order. Each is written with a leading "type" key
  // and in list order, and the equality test swaps them to show that order counts.
  m.attachments = {ImageAttachment{.id = "a1", .name = "shot.png", .mime_type = "image/png", .size_bytes = 42},
                   FileAttachment{.id = "a2", .name = "notes.txt", .mime_type = "text/plain", .size_bytes = 7}};
  // A context whose record list is empty is still present and is written as
  // {"version":1,"records":[]}, which is different from a context that is left out.
  m.context = MessageContext{.version = 1, .records = {}};
  m.streaming = false;
  return m;
}

TEST(ConversationMessageWrite, GoldenTextsReadBackEqual) {
  const std::pair<ConversationMessage, std::string_view> cases[] = {
      {bare(),
       R"({"createdBy":"agent","creationSource":"provider","id":"message-1","threadId":"thread-1","runId":null,)"
       R"("nodeId":null,"role":"assistant","text":"Hello","attachments":[],"streaming":true,)"
       R"("createdAt":"2024-06-30T12:00:00.123Z","updatedAt":"2024-06-30T12:00:01.123Z"})"},
      {full(), R"({"createdBy":"user","creationSource":"web","id":"message-1","threadId":"thread-1","runId":"run-1",)"
               R"("nodeId":"node-1","role":"user","senderThreadId":"thread-0","text":"Hello","attachments":[)"
               R"({"type":"image","id":"a1","name":"shot.png","mimeType":"image/png","sizeBytes":42},)"
               R"({"type":"file","id":"a2","name":"notes.txt","mimeType":"text/plain","sizeBytes":7}],)"
               R"("context":{"version":1,"records":[]},"streaming":false,)"
               R"("createdAt":"2024-06-30T12:00:00.123Z","updatedAt":"2024-06-30T12:00:01.123Z"})"},
  };
  for (const auto& [message, golden] : cases) {
    const std::string text = write(message);
    // The comparison is byte for byte, so key order, null versus an omitted key, and millisecond
    // formatting all count.
    EXPECT_EQ(text, golden);
    // The parsed value is read rather than the text, so duplicate keys never reach this reader;
    // only the text reader reports them, as the duplicate test below shows.
    const auto back = read_conversation_message_value(boost::json::parse(text));
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, message);
    // Boost.JSON object equality ignores key order, so this checks that to_value carries the same
    // keys and values as the text, not the order they are written in.
    EXPECT_EQ(to_value(message), boost::json::parse(text));
    // The leading "x" shows that write_to appends to the buffer; if it overwrote the buffer or
    // wrote the text twice, the prefix check would fail.
    std::string appended = "x";
    write_to(appended, message);
    EXPECT_EQ(appended, "x" + text);
  }
}

// A table row. name is printed through PrintTo, input is raw JSON, and want is either the
// canonical text written back or "error: " followed by the reader's message.
struct ReadCase {
  const char* name;
  std::string_view input;
  std::string_view want;  // the message written back, or the error
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// Both outcomes are folded into one string, so a single EXPECT_EQ covers rows that should succeed
// and rows that should fail.
std::string read_and_write(std::string_view input) {
  const auto message = read_conversation_message_value(boost::json::parse(input));
  if (!message) return "error: " + message.error().message;
  return write(*message);
}

// Several differently shaped inputs collapse to this text. Times gain a .000 millisecond part,
// runId and nodeId come out as null, and senderThreadId and context are left out.
constexpr std::string_view minimal_written =
    R"({"createdBy":"user","creationSource":"web","id":"m","threadId":"t","runId":null,"nodeId":null,)"
    R"("role":"user","text":"x","attachments":[],"streaming":false,)"
    R"("createdAt":"2024-06-30T12:00:00.000Z","updatedAt":"2024-06-30T12:00:00.000Z"})";

// Accepted forms are keys in any order, dropped unknown keys, explicit nulls for optional keys,
// and a positional array of fourteen values in field order. An offset time is normalised to UTC,
// so 14:00+02:00 becomes 12:00Z, equal to createdAt. Refusals carry the exact message: the first
// missing key is named in field order, so {"text":"x"} names createdBy; enum spellings are
// case-sensitive; and a thirteen-value array reports its length.
const ReadCase read_cases[] = {
    {"optional keys missing, unknown key dropped, offset applied",
     R"({"updatedAt":"2024-06-30T14:00:00+02:00","createdAt":"2024-06-30T12:00:00Z","streaming":false,)"
     R"("attachments":[],"text":"x","role":"user","threadId":"t","id":"m","creationSource":"web",)"
     R"("createdBy":"user","extra":{"a":1}})",
     minimal_written},
    {"optional keys null",
     R"({"createdBy":"user","creationSource":"web","id":"m","threadId":"t","runId":null,"nodeId":null,"role":"user",)"
     R"("senderThreadId":null,"text":"x","attachments":[],"context":null,"streaming":false,)"
     R"("createdAt":"2024-06-30T12:00:00Z","updatedAt":"2024-06-30T12:00:00Z"})",
     minimal_written},
    {"array form of fourteen values",
     R"(["user","web","m","t",null,null,"user",null,"x",[],null,false,"2024-06-30T12:00:00Z","2024-06-30T12:00:00Z"])",
     minimal_written},
    {"attachments are required",
     R"({"createdBy":"user","creationSource":"web","id":"m","threadId":"t","role":"user","text":"x","streaming":false,)"
     R"("createdAt":"2024-06-30T12:00:00Z","updatedAt":"2024-06-30T12:00:00Z"})",
     "error: missing field `attachments`"},
    {"streaming is required",
     R"({"createdBy":"user","creationSource":"web","id":"m","threadId":"t","role":"user","text":"x","attachments":[],)"
     R"("createdAt":"2024-06-30T12:00:00Z","updatedAt":"2024-06-30T12:00:00Z"})",
     "error: missing field `streaming`"},
    {"the first missing key in table order", R"({"text":"x"})", "error: missing field `createdBy`"},
    {"role in another case",
     R"({"createdBy":"user","creationSource":"web","id":"m","threadId":"t","role":"Assistant","text":"x",)"
     R"("attachments":[],)"
     R"()"
     R"("streaming":false,"createdAt":"2024-06-30T12:00:00Z","updatedAt":"2024-06-30T12:00:00Z"})",
     "error: unknown variant `Assistant`, expected one of `user`, `assistant`, `system`"},
    {"an actor that is a role",
     R"({"createdBy":"assistant","creationSource":"web","id":"m","threadId":"t","role":"user","text":"x",)"
     R"("attachments":[],)"
     R"()"
     R"("streaming":false,"createdAt":"2024-06-30T12:00:00Z","updatedAt":"2024-06-30T12:00:00Z"})",
     "error: unknown variant `assistant`, expected one of `user`, `agent`, `system`"},
    {"unknown creation source",
     R"({"createdBy":"user","creationSource":"cli","id":"m","threadId":"t","role":"user","text":"x","attachments":[],)"
     R"("streaming":false,"createdAt":"2024-06-30T12:00:00Z","updatedAt":"2024-06-30T12:00:00Z"})",
     "error: unknown variant `cli`, expected one of `web`, `provider`, `server`"},
    {"streaming as a string",
     R"({"createdBy":"user","creationSource":"web","id":"m","threadId":"t","role":"user","text":"x","attachments":[],)"
     R"("streaming":"true","createdAt":"2024-06-30T12:00:00Z","updatedAt":"2024-06-30T12:00:00Z"})",
     "error: invalid type: string \"true\", expected a boolean"},
    {"a time before 1970",
     R"({"createdBy":"user","creationSource":"web","id":"m","threadId":"t","role":"user","text":"x","attachments":[],)"
     R"("streaming":false,"createdAt":"1969-12-31T23:59:59Z","updatedAt":"2024-06-30T12:00:00Z"})",
     "error: a time before 1970 is not supported"},
    {"short array form", R"(["user","web","m","t",null,null,"user",null,"x",[],null,false,"2024-06-30T12:00:00Z"])",
     "error: invalid length 13, expected struct ConversationMessage with 14 elements"},
    {"not a record", R"("hello")", "error: invalid type: string \"hello\", expected struct ConversationMessage"},
};

class ConversationMessageReadCases : public testing::TestWithParam<ReadCase> {};

TEST_P(ConversationMessageReadCases, WritesBackOrFails) {
  EXPECT_EQ(read_and_write(GetParam().input), GetParam().want);
}

// No name generator is given, so cases are named by index; PrintTo puts the row name into failure
// output.
INSTANTIATE_TEST_SUITE_P(Cases, ConversationMessageReadCases, testing::ValuesIn(read_cases));

TEST(ConversationMessageRead, TextReaderRefusesDuplicatesWithPosition) {
  const auto twice = read_conversation_message(R"({"text":"a",
"text":"b"})");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message, "duplicate field `text` at line 2 column 6");
}

// Equality covers each field. Attachment order counts, a 1 ms change in updated_at counts, and
// both the presence of context and the version inside it count.
TEST(ConversationMessageEquality, ComparesEveryField) {
  EXPECT_EQ(full(), full());
  ConversationMessage reordered = full();
  std::swap(reordered.attachments[0], reordered.attachments[1]);
  EXPECT_NE(reordered, full());
  ConversationMessage later = full();
  later.updated_at = DateTimeUtc::from_ms(t0 + 1001);
  EXPECT_NE(later, full());
  ConversationMessage no_context = full();
  no_context.context.reset();
  EXPECT_NE(no_context, full());
  ConversationMessage other_version = full();
  other_version.context->version = 2;
  EXPECT_NE(other_version, full());
}

}  // namespace
}  // namespace agent_engine_contract_message_test
}  // namespace agent::engine::contract
