// Shortening the page-rendering tools' calls before the thread's history keeps them.

#include "agent/html_render/compaction.hpp"

#include <gtest/gtest.h>

#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace agent::html_render {
namespace agent_html_render_compaction_test {
namespace {

// Turns JSON text into a value so that the inputs and expected results below can be written as
// literals and compared with value equality.
boost::json::value parse(const char* text) { return boost::json::parse(text); }

// compact_arguments replaces only a top-level "html" member holding text with "<N> bytes". Every
// other shape of input, such as non-text html, a missing key, a non-object or a nested "html",
// comes back equal to its input.
TEST(CompactArguments, ThePageBecomesItsSizeInBytes) {
  struct Case {
    const char* name;
    boost::json::value arguments;
    boost::json::value expected;
  };
  // "é" is two bytes: the size counts bytes, not characters.
  const std::string page = std::string(298, 'x') + "\xC3\xA9";
  // page is 298 one-byte characters plus a two-byte "é", so it is 299 characters but 300 bytes,
  // and the expected result is "300 bytes". The empty page shows that zero is written as "0
  // bytes".
  const Case cases[] = {
      {"page and width", boost::json::object{{"html", page}, {"width", 600}},
       parse(R"({"html":"300 bytes","width":600})")},
      {"empty page", parse(R"({"html":"","title":"t"})"), parse(R"({"html":"0 bytes","title":"t"})")},
      {"html that is not text", parse(R"({"html":{"src":"a.html"},"width":600})"),
       parse(R"({"html":{"src":"a.html"},"width":600})")},
      {"no html", parse(R"({"title":"t"})"), parse(R"({"title":"t"})")},
      {"not an object", parse(R"(["<p>hi</p>"])"), parse(R"(["<p>hi</p>"])")},
      {"nested html is left alone", parse(R"({"page":{"html":"<p>hi</p>"}})"), parse(R"({"page":{"html":"<p>hi</p>"}})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = c.arguments;
    // The second call to compact_arguments only serializes the actual result for the failure
    // message.
    EXPECT_EQ(compact_arguments(c.arguments), c.expected) << boost::json::serialize(compact_arguments(c.arguments));
    // before was taken ahead of both calls, so any change to the input shows up here as a
    // mismatch.
    EXPECT_EQ(c.arguments, before) << "the arguments themselves are left unchanged";
  }
}

// Only the entry whose "type" is "image" loses "data". The text entry keeps its own "data", which
// shows that removal depends on the type and not on the key name, and "mimeType" and "isError"
// stay.
TEST(CompactResult, ImagesLoseOnlyTheirData) {
  const auto result = parse(R"({
    "content": [
      {"type": "text", "text": "rendered", "data": "kept: not an image"},
      {"type": "image", "data": "iVBORw0KGgo=", "mimeType": "image/png"}
    ],
    "isError": false
  })");
  const auto before = result;
  EXPECT_EQ(compact_result(result), parse(R"({
    "content": [
      {"type": "text", "text": "rendered", "data": "kept: not an image"},
      {"type": "image", "mimeType": "image/png"}
    ],
    "isError": false
  })"));
  EXPECT_EQ(result, before);
}

// strip_image_data edits the value in place and walks arrays and objects at any depth. It removes
// "data" only from objects whose "type" member is exactly the lowercase string "image", so other
// case, a non-string type, a differently named key and bare strings are all left as they are.
TEST(StripImageData, AtAnyDepthInPlace) {
  auto value = parse(R"([
    {"type": "image", "data": "AAAA", "nested": {"type": "image", "data": "BBBB"}},
    [[{"type": "image", "data": "CCCC", "mimeType": "image/jpeg"}]],
    {"type": "IMAGE", "data": "case matters"},
    {"type": ["image"], "data": "type must be the text image"},
    {"kind": "image", "data": "no type member"},
    "image",
    42
  ])");
  strip_image_data(value);
  EXPECT_EQ(value, parse(R"([
    {"type": "image", "nested": {"type": "image"}},
    [[{"type": "image", "mimeType": "image/jpeg"}]],
    {"type": "IMAGE", "data": "case matters"},
    {"type": ["image"], "data": "type must be the text image"},
    {"kind": "image", "data": "no type member"},
    "image",
    42
  ])"));
}

}  // namespace
}  // namespace agent_html_render_compaction_test
}  // namespace agent::html_render
