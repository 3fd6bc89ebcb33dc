/*
 * Checks the text form of chat attachments. A fixed list of one image, one plain file and one
 * pasted-text file must write to an exact string, read back to equal values, and match the parsed
 * JSON value. A table of single-object inputs records which texts are accepted, with the text they
 * write back, and which are refused, with their exact message. Further tests show that the list
 * reader fails as a whole on one bad element, and that equality counts kind, source and position.
 * The builders at the top feed both the golden test and the equality test.
 */
#include "agent/engine/contract/attachment.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "context_test_support.hpp"

namespace agent::engine::contract {
namespace agent_engine_contract_attachment_test {
namespace {

using context_test::failure;

// Its fields appear in the golden text as id, name, mimeType and sizeBytes, in that order, so
// changing an argument here means changing golden_list too.
ChatAttachment image() { return ImageAttachment{"img-1.png", "screen.png", "image/png", 2048}; }
// std::nullopt for the source means the written object has no "source" key at all, as the second
// golden element shows.
ChatAttachment plain_file() { return FileAttachment{"notes.txt", "notes.txt", "text/plain", 12, std::nullopt}; }
// This is the only builder with a source, so it is the only element that writes
// "source":{"_tag":"pasted-text"}. A size of zero is still written.
ChatAttachment pasted_file() {
  return FileAttachment{"pasted-1.txt", "Pasted text", "text/plain", 0, FileAttachmentSource::PastedText{}};
}

// The exact output of write for the three builders in order. "type" comes first, then the common
// keys, and "source" appears only when set. Any change to the writer's key order or spacing breaks
// this string.
constexpr std::string_view golden_list =
    R"([{"type":"image","id":"img-1.png","name":"screen.png","mimeType":"image/png","sizeBytes":2048},)"
    R"({"type":"file","id":"notes.txt","name":"notes.txt","mimeType":"text/plain","sizeBytes":12},)"
    R"({"type":"file","id":"pasted-1.txt","name":"Pasted text","mimeType":"text/plain","sizeBytes":0,)"
    R"("source":{"_tag":"pasted-text"}}])";

// Checks both directions. Writing gives the golden text, reading it gives the same values, and
// writing those again gives the same text. to_value must also equal a parse of the text, so the
// text and value forms cannot drift apart.
TEST(ChatAttachmentText, GoldenListReadsBackUnchanged) {
  const std::vector<ChatAttachment> list{image(), plain_file(), pasted_file()};
  EXPECT_EQ(write(list), golden_list);
  // An empty list writes as a bare empty array with no whitespace.
  EXPECT_EQ(write(std::vector<ChatAttachment>{}), "[]");

  const auto back = read_chat_attachments(golden_list);
  // ASSERT stops the test here on failure, so *back is never dereferenced when there is an error.
  // The reader's message is printed to explain the failure.
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, list);
  EXPECT_EQ(write(*back), golden_list);
  EXPECT_EQ(to_value(list), boost::json::parse(golden_list));
}

// One reader row. Rows meant to read leave error empty, and rows meant to fail leave rewritten
// empty.
struct ReadCase {
  std::string_view name;
  std::string_view text;
  std::string_view rewritten;  // the text written back, when it reads
  std::string_view error;      // the message, when it does not
};

// Each row either reads and must write back as rewritten, or fails with its exact message. The
// rewrites show what the reader normalises: "type" is moved first, a null source becomes no
// source, and stray keys are dropped. Example: 18446744073709551615, the largest u64, rewrites
// unchanged, while 1.0, -1 and "12" are each refused with a u64 message.
TEST(ChatAttachmentText, ReaderCases) {
  const ReadCase cases[] = {
      {"type after the other keys", R"({"id":"a","name":"n","mimeType":"m","sizeBytes":1,"type":"image"})",
       R"({"type":"image","id":"a","name":"n","mimeType":"m","sizeBytes":1})", ""},
      {"null source is no source",
       R"({"type":"file","id":"a","name":"n","mimeType":"m","sizeBytes":1,"source":null})",
       R"({"type":"file","id":"a","name":"n","mimeType":"m","sizeBytes":1})", ""},
      {"a source on an image and other keys are dropped",
       R"({"type":"image","source":{"_tag":"pasted-text"},"id":"a","name":"n","mimeType":"m","sizeBytes":1,"x":[1]})",
       R"({"type":"image","id":"a","name":"n","mimeType":"m","sizeBytes":1})", ""},
      {"other keys inside the source are ignored",
       R"({"type":"file","id":"a","name":"n","mimeType":"m","sizeBytes":1,"source":{"note":1,"_tag":"pasted-text"}})",
       R"({"type":"file","id":"a","name":"n","mimeType":"m","sizeBytes":1,"source":{"_tag":"pasted-text"}})", ""},
      {"largest size", R"({"type":"image","id":"a","name":"n","mimeType":"m","sizeBytes":18446744073709551615})",
       R"({"type":"image","id":"a","name":"n","mimeType":"m","sizeBytes":18446744073709551615})", ""},
      {"size with a fraction", R"({"type":"image","id":"a","name":"n","mimeType":"m","sizeBytes":1.0})", "",
       "invalid type: floating point `1.0`, expected u64"},
      {"negative size", R"({"type":"image","id":"a","name":"n","mimeType":"m","sizeBytes":-1})", "",
       "invalid value: integer `-1`, expected u64"},
      {"size as text", R"({"type":"image","id":"a","name":"n","mimeType":"m","sizeBytes":"12"})", "",
       "invalid type: string \"12\", expected u64"},
      {"no type", R"({"id":"a","name":"n","mimeType":"m","sizeBytes":1})", "", "missing field `type`"},
      {"unknown type", R"({"type":"video","id":"a"})", "", "unknown variant `video`, expected `image` or `file`"},
      {"missing name", R"({"type":"file","id":"a","mimeType":"m","sizeBytes":1})", "", "missing field `name`"},
      {"id twice", R"({"type":"file","id":"a","id":"b","name":"n","mimeType":"m","sizeBytes":1})", "",
       "duplicate field `id`"},
      {"source twice",
       R"({"type":"file","id":"a","name":"n","mimeType":"m","sizeBytes":1,"source":null,"source":null})", "",
       "duplicate field `source`"},
      {"unknown source tag",
       R"({"type":"file","id":"a","name":"n","mimeType":"m","sizeBytes":1,"source":{"_tag":"upload"}})", "",
       "unknown variant `upload`, expected `pasted-text`"},
      {"source without tag", R"({"type":"file","id":"a","name":"n","mimeType":"m","sizeBytes":1,"source":{}})", "",
       "missing field `_tag`"},
      {"not an object", R"("image")", "", "invalid type: string \"image\", expected internally tagged enum ChatAttachment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reads one object, unlike read_chat_attachments, which reads an array.
    const auto read = read_chat_attachment(c.text);
    // Rows meant to read carry an empty error, so this single comparison checks both the success
    // and the failure cases.
    EXPECT_EQ(failure(read), c.error);
    if (read) {
      // Only a successful read has a value to write back and compare against the row.
      EXPECT_EQ(write(*read), c.rewritten);
    }
  }
}

// Reading a list is all or nothing. Here the first element is valid, but the second lacks name,
// and the whole call fails with that element's message.
TEST(ChatAttachmentText, OneBadElementFailsTheWholeList) {
  const auto empty = read_chat_attachments("[]");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  const auto bad = read_chat_attachments(
      R"([{"type":"image","id":"a","name":"n","mimeType":"m","sizeBytes":1},{"type":"file","id":"b"}])");
  EXPECT_EQ(failure(bad), "missing field `name`");
  // An object given where an array is expected is refused with a sequence error rather than being
  // read as a one-element list.
  EXPECT_EQ(failure(read_chat_attachments(R"({"type":"image"})")),
            "invalid type: map, expected a sequence");
}

// Equality compares the alternative held, every field including the source, and list positions.
TEST(ChatAttachmentEquality, KindSourceAndOrderCount) {
  EXPECT_EQ(image(), image());
  // The same fields under the other kind.
  EXPECT_NE(ChatAttachment(ImageAttachment{"a", "n", "m", 1}), ChatAttachment(FileAttachment{"a", "n", "m", 1, {}}));
  ChatAttachment attached = pasted_file();
  // Only the source is cleared, so the inequality below comes from the source alone.
  std::get<FileAttachment>(attached).source.reset();
  EXPECT_NE(attached, pasted_file());
  // The same two elements in swapped order compare unequal, so list equality is positional.
  EXPECT_NE((std::vector<ChatAttachment>{image(), plain_file()}), (std::vector<ChatAttachment>{plain_file(), image()}));
}

}  // namespace
}  // namespace agent_engine_contract_attachment_test
}  // namespace agent::engine::contract
