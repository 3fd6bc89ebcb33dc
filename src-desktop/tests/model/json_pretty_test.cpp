// The indented file form, from a value tree and from compact text: both must give the same bytes,
// whatever the strings hold.

#include <gtest/gtest.h>

#include <string>

#include <boost/json/value.hpp>

#include "model/json/codec.hpp"
#include "model/json/pretty.hpp"

namespace model_json_pretty_test {

namespace {

// Each case pairs compact input with the exact indented bytes both writers must produce, and the
// name is shown in failure traces.
struct Case {
  const char* name;
  const char* compact;
  const char* indented;
};

// Two-space indent per level and "key": value, empty containers kept as [] or {}, 1.0 kept as
// written, and string bodies copied untouched even where they hold brackets, commas, colons or
// escapes.
const Case cases[] = {
    {"scalar", R"(12.5)", "12.5"},
    {"empty containers stay on one line", R"({"a":[],"b":{},"c":[[],{}]})",
     "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    [],\n    {}\n  ]\n}"},
    {"nesting", R"({"accounts":[{"id":"x","windows":[{"used":1.0,"paid":true}]},{"id":"y"}]})",
     "{\n  \"accounts\": [\n    {\n      \"id\": \"x\",\n      \"windows\": [\n        {\n          \"used\": 1.0,\n"
     "          \"paid\": true\n        }\n      ]\n    },\n    {\n      \"id\": \"y\"\n    }\n  ]\n}"},
    {"punctuation inside strings is text", R"({"a,b:{[":"}],\"x\":{","n":null})",
     "{\n  \"a,b:{[\": \"}],\\\"x\\\":{\",\n  \"n\": null\n}"},
    {"a backslash before the closing quote", R"(["a\\",",","\\\"",{}])",
     "[\n  \"a\\\\\",\n  \",\",\n  \"\\\\\\\"\",\n  {}\n]"},
    {"an escaped quote first and last", R"(["\"",1,"x\"","\\\\"])",
     "[\n  \"\\\"\",\n  1,\n  \"x\\\"\",\n  \"\\\\\\\\\"\n]"},
    {"escaped control characters and non-ASCII", R"({"t":"line\nnext\u0001 é ✓"})",
     "{\n  \"t\": \"line\\nnext\\u0001 é ✓\"\n}"},
};

// Both the text-level indenter and the value-tree writer are checked against one expected string
// per case, so the two paths cannot drift apart.
TEST(JsonPretty, IndentsCompactTextAndValueTreesAlike) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::indent_compact(c.compact), c.indented);
    auto tree = json::parse(c.compact);
    ASSERT_TRUE(tree);
    EXPECT_EQ(json::write_pretty(*tree), c.indented);
  }
}

// Compares parsed trees rather than bytes, so indenting may only add whitespace and must never
// change a value.
TEST(JsonPretty, IndentedTextParsesBackToTheSameValue) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto compact = json::parse(c.compact);
    auto indented = json::parse(json::indent_compact(c.compact));
    ASSERT_TRUE(compact && indented);
    EXPECT_EQ(*compact, *indented);
  }
}

}  // namespace

}  // namespace model_json_pretty_test
