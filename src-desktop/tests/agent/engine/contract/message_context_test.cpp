/*
 * Checks MessageContext, which is a version plus an ordered list of ContextRecord. Each record
 * holds either a KnownContextRecord for image and file attachments or an opaque JSON object kept
 * as given. Known records are written with kind first and a fixed key order, while opaque ones are
 * written with their keys sorted at every depth. Reading checks each record by its kind and fails
 * the whole context on any bad record. read_context_argument lifts an optional context key out of
 * an argument object. Equality ignores opaque key order but counts the form, the kind, the record
 * order and the version.
 */
#include "agent/engine/contract/message_context.hpp"

#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "context_test_support.hpp"

namespace agent::engine::contract {
namespace agent_engine_contract_message_context_test {
namespace {

using context_test::failure;

// The aggregate values follow the written key order after kind: version, contextId, label,
// attachmentId, name, mimeType, sizeBytes.
ContextRecord image_record() {
  return ContextRecord{KnownContextRecord{KnownContextRecord::Kind::image,
                                          {1, "ctx-1", "Screenshot", "att-1", "screen.png", "image/png", 2048}}};
}

// An empty label and a size of zero are edge values that must still write and read back unchanged.
ContextRecord file_record() {
  return ContextRecord{
      KnownContextRecord{KnownContextRecord::Kind::file, {1, "ctx-2", "", "att-2", "a.txt", "text/plain", 0}}};
}

// Keys are out of order at both levels, the nested range has to before from, and a is null. The
// golden text therefore checks sorting at depth and that null values are kept.
ContextRecord opaque_record() {
  return ContextRecord{boost::json::parse(R"({"kind":"selection","version":1,"label":"L","contextId":"ctx-3",)"
                                          R"("range":{"to":9,"from":2},"a":null})")
                           .as_object()};
}

// The opaque record comes out sorted, with a before contextId and from before to, while the two
// known records keep their kind-first order.
constexpr std::string_view golden =
    R"({"version":1,"records":[)"
    R"({"kind":"image","version":1,"contextId":"ctx-1","label":"Screenshot","attachmentId":"att-1",)"
    R"("name":"screen.png","mimeType":"image/png","sizeBytes":2048},)"
    R"({"kind":"file","version":1,"contextId":"ctx-2","label":"","attachmentId":"att-2","name":"a.txt",)"
    R"("mimeType":"text/plain","sizeBytes":0},)"
    R"({"a":null,"contextId":"ctx-3","kind":"selection","label":"L","range":{"from":2,"to":9},"version":1}]})";

// Reading the golden text must give back equal records of the same forms, the first two known and
// the third opaque. An empty record list writes as an empty array.
TEST(MessageContextText, GoldenWithOpaqueKeysSortedReadsBack) {
  const MessageContext context{1, {image_record(), file_record(), opaque_record()}};
  EXPECT_EQ(write(context), golden);
  EXPECT_EQ(write(MessageContext{1, {}}), R"({"version":1,"records":[]})");

  const auto back = read_message_context(golden);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, context);
  EXPECT_EQ(write(*back), golden);
  EXPECT_EQ(to_value(context), boost::json::parse(golden));
}

// rewritten is empty for cases expected to fail, and error is empty for cases expected to read.
struct RecordCase {
  std::string_view name;
  std::string_view record;     // one element of "records"
  std::string_view rewritten;  // the element written back, when it reads
  std::string_view error;
};

// A record that is not an object, or whose kind is missing, not text or empty, is refused with the
// same message. Other kinds need version to be exactly the integer 1, a non-empty contextId and a
// text label, and then keep every key, sorted even inside arrays. Kind is case-sensitive, so Image
// is opaque and its text sizeBytes goes unchecked. image and file accept any version up to 255,
// drop unknown keys, and take the last value of a repeated key.
TEST(MessageContextText, RecordListCases) {
  const RecordCase cases[] = {
      {"a string", R"("image")", "", "a context record names its kind"},
      {"a number", "5", "", "a context record names its kind"},
      {"an array", R"(["image"])", "", "a context record names its kind"},
      {"no kind", R"({"version":1,"contextId":"c","label":""})", "", "a context record names its kind"},
      {"kind is a number", R"({"kind":5,"version":1,"contextId":"c","label":""})", "",
       "a context record names its kind"},
      {"empty kind", R"({"kind":"","version":1,"contextId":"c","label":""})", "", "a context record names its kind"},
      {"another kind with nothing else", R"({"kind":"note"})", "",
       "a context record has version 1, a contextId, a kind, and a label"},
      {"version written 1.0", R"({"kind":"note","version":1.0,"contextId":"c","label":""})", "",
       "a context record has version 1, a contextId, a kind, and a label"},
      {"version as text", R"({"kind":"note","version":"1","contextId":"c","label":""})", "",
       "a context record has version 1, a contextId, a kind, and a label"},
      {"version 2", R"({"kind":"note","version":2,"contextId":"c","label":""})", "",
       "a context record has version 1, a contextId, a kind, and a label"},
      {"empty contextId", R"({"kind":"note","version":1,"contextId":"","label":""})", "",
       "a context record has version 1, a contextId, a kind, and a label"},
      {"label not text", R"({"kind":"note","version":1,"contextId":"c","label":null})", "",
       "a context record has version 1, a contextId, a kind, and a label"},
      {"another kind keeps every key, sorted", R"({"kind":"note","z":[{"b":1,"a":2}],"version":1,"contextId":"c","label":""})",
       R"({"contextId":"c","kind":"note","label":"","version":1,"z":[{"a":2,"b":1}]})", ""},
      {"kind is case-sensitive", R"({"kind":"Image","version":1,"contextId":"c","label":"x","sizeBytes":"big"})",
       R"({"contextId":"c","kind":"Image","label":"x","sizeBytes":"big","version":1})", ""},
      {"attachment record of any version reads",
       R"({"kind":"file","version":7,"contextId":"c","label":"l","attachmentId":"a","name":"n","mimeType":"m","sizeBytes":3,"extra":1})",
       R"({"kind":"file","version":7,"contextId":"c","label":"l","attachmentId":"a","name":"n","mimeType":"m","sizeBytes":3})",
       ""},
      {"a key given twice counts with its last value",
       R"({"kind":"image","version":1,"contextId":"c","label":"first","label":"last","attachmentId":"a","name":"n","mimeType":"m","sizeBytes":3})",
       R"({"kind":"image","version":1,"contextId":"c","label":"last","attachmentId":"a","name":"n","mimeType":"m","sizeBytes":3})",
       ""},
      {"attachment record without size",
       R"({"kind":"image","version":1,"contextId":"c","label":"l","attachmentId":"a","name":"n","mimeType":"m"})", "",
       "missing field `sizeBytes`"},
      {"attachment record version beyond a byte",
       R"({"kind":"image","version":256,"contextId":"c","label":"l","attachmentId":"a","name":"n","mimeType":"m","sizeBytes":1})",
       "", "invalid value: integer `256`, expected u8"},
  };
  // Each record is wrapped in a version 1 context so that only the record varies.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = std::string(R"({"version":1,"records":[)") + std::string(c.record) + "]}";
    const auto read = read_message_context(text);
    EXPECT_EQ(failure(read), c.error);
    // Only a successful read has a record to write back, and it must be exactly one.
    if (read) {
      ASSERT_EQ(read->records.size(), 1u);
      EXPECT_EQ(write(read->records.front()), c.rewritten);
    }
  }
}

// At context level, unknown keys are dropped and version 0 reads, while 256 fails as beyond a
// byte. A repeated version is refused, though a repeated key inside a record is not. One bad
// record fails the whole list.
TEST(MessageContextText, ContextCases) {
  const RecordCase cases[] = {
      {"no records", R"({"version":1,"records":[]})", R"({"version":1,"records":[]})", ""},
      {"other keys are ignored", R"({"note":1,"records":[],"version":0})", R"({"version":0,"records":[]})", ""},
      {"one bad record among good ones fails the whole",
       R"({"version":1,"records":[{"kind":"note","version":1,"contextId":"c","label":""},{"kind":""}]})", "",
       "a context record names its kind"},
      {"records is not a list", R"({"version":1,"records":{}})", "", "invalid type: map, expected a sequence"},
      {"no version", R"({"records":[]})", "", "missing field `version`"},
      {"no records key", R"({"version":1})", "", "missing field `records`"},
      {"version twice", R"({"version":1,"version":1,"records":[]})", "", "duplicate field `version`"},
      {"version beyond a byte", R"({"version":256,"records":[]})", "", "invalid value: integer `256`, expected u8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_message_context(c.record);
    EXPECT_EQ(failure(read), c.error);
    if (read) {
      EXPECT_EQ(write(*read), c.rewritten);
    }
  }
}

// The result has two layers: the outer one says whether reading worked, the inner optional whether
// a context was given. An absent key and a null both give a successful, empty inner value.
TEST(MessageContextArgument, AbsentOrNullIsNoContext) {
  const auto absent = read_context_argument(boost::json::parse(R"({"threadId":"t"})").as_object());
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());

  const auto null = read_context_argument(boost::json::parse(R"({"context":null})").as_object());
  ASSERT_TRUE(null.has_value());
  EXPECT_FALSE(null->has_value());

  const auto given = read_context_argument(
      boost::json::parse(R"({"context":{"version":1,"records":[{"kind":"note","version":1,"contextId":"c","label":"x"}]}})")
          .as_object());
  ASSERT_TRUE(given.has_value()) << given.error().message;
  ASSERT_TRUE(given->has_value());
  EXPECT_EQ((*given)->records.size(), 1u);

  // The reader's own message is carried unchanged, with no position: the argument was parsed already.
  const auto bad = read_context_argument(boost::json::parse(R"({"context":{"version":1,"records":[7]}})").as_object());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "a context record names its kind");
}

// Opaque records compare as objects, so key order is ignored while any change of value counts.
TEST(MessageContextEquality, OpaqueKeyOrderDoesNotCountKindAndFormDo) {
  const ContextRecord reordered{boost::json::parse(R"({"a":null,"range":{"from":2,"to":9},"contextId":"ctx-3",)"
                                                   R"("version":1,"label":"L","kind":"selection"})")
                                    .as_object()};
  EXPECT_EQ(reordered, opaque_record());

  ContextRecord other_value = opaque_record();
  std::get<ContextRecord::Opaque>(other_value.form)["a"] = 0;
  EXPECT_NE(other_value, opaque_record());

  ContextRecord as_file = image_record();
  // Changing only the kind of a known record must break equality.
  std::get<KnownContextRecord>(as_file.form).kind = KnownContextRecord::Kind::file;
  EXPECT_NE(as_file, image_record());

  // A known record and an opaque object with the same keys and values are different forms.
  const ContextRecord opaque_image{boost::json::parse(write(image_record())).as_object()};
  EXPECT_NE(opaque_image, image_record());

  // Record order and the context version are both part of equality.
  EXPECT_NE((MessageContext{1, {image_record(), file_record()}}), (MessageContext{1, {file_record(), image_record()}}));
  EXPECT_NE((MessageContext{1, {}}), (MessageContext{2, {}}));
}

}  // namespace
}  // namespace agent_engine_contract_message_context_test
}  // namespace agent::engine::contract
