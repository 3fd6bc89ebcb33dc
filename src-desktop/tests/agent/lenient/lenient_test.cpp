#include "agent/lenient/lenient.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace agent::lenient {
namespace {

// One line with a member of every kind the readers meet, and some of the wrong kind.
const boost::json::value line = boost::json::parse(R"({
  "name": "codex", "empty": "", "number": 7, "zero": 0, "negative": -3, "big": 18446744073709551615,
  "fraction": 2.5, "whole_double": 1.0, "numeric_text": "12", "yes": true, "no": false, "nothing": null,
  "list": [1, "two"], "inner": {"id": "abc", "deeper": {"n": 4}}
})");

TEST(LenientMember, ChainsThroughMissingAndMistypedParents) {
  EXPECT_EQ(member(nullptr, "name"), nullptr);
  EXPECT_EQ(member(&line, "absent"), nullptr);
  // A member of a text, a list or a number is absent, not an error.
  EXPECT_EQ(member(member(&line, "name"), "id"), nullptr);
  EXPECT_EQ(member(member(&line, "list"), "0"), nullptr);
  EXPECT_EQ(count(member(member(member(&line, "inner"), "deeper"), "n")), 4u);
  EXPECT_EQ(count(member(member(member(&line, "absent"), "deeper"), "n")), std::nullopt);
  // The reference and object forms find the same members.
  EXPECT_EQ(member(line, "inner"), member(&line, "inner"));
  EXPECT_EQ(member(line.get_object(), "inner"), member(&line, "inner"));
  EXPECT_EQ(member(boost::json::value("text"), "inner"), nullptr);
}

TEST(LenientMember, AtGivesNullForWhatIsMissing) {
  EXPECT_EQ(&at(line, "inner"), member(&line, "inner"));
  EXPECT_TRUE(at(line, "absent").is_null());
  EXPECT_TRUE(at(at(line, "absent"), "id").is_null());
  EXPECT_TRUE(at(at(line, "name"), "id").is_null());
  EXPECT_EQ(text(at(at(line, "inner"), "id")), "abc");
}

// Every member of `line`, and a missing one, through the scalar readers: only the right kind counts.
TEST(LenientReaders, OnlyTheRightKindCounts) {
  struct Case {
    std::string_view key;
    std::optional<std::string> text;
    std::optional<std::uint64_t> count;
    std::optional<bool> boolean;
  };
  const Case cases[] = {
      {"name", "codex", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt, std::nullopt},
      {"number", std::nullopt, 7, std::nullopt},
      {"zero", std::nullopt, 0, std::nullopt},
      {"negative", std::nullopt, std::nullopt, std::nullopt},
      {"big", std::nullopt, UINT64_MAX, std::nullopt},
      {"fraction", std::nullopt, std::nullopt, std::nullopt},
      {"whole_double", std::nullopt, std::nullopt, std::nullopt},
      {"numeric_text", "12", std::nullopt, std::nullopt},
      {"yes", std::nullopt, std::nullopt, true},
      {"no", std::nullopt, std::nullopt, false},
      {"nothing", std::nullopt, std::nullopt, std::nullopt},
      {"list", std::nullopt, std::nullopt, std::nullopt},
      {"inner", std::nullopt, std::nullopt, std::nullopt},
      {"absent", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const boost::json::value* v = member(&line, c.key);
    EXPECT_EQ(text(v), c.text);
    EXPECT_EQ(text(at(line, c.key)), c.text);
    EXPECT_EQ(text_or_empty(v), c.text.value_or(""));
    EXPECT_EQ(text_or_empty(at(line, c.key)), c.text.value_or(""));
    EXPECT_EQ(text_or(v, "fallback"), c.text.value_or("fallback"));
    EXPECT_EQ(string_of(line, c.key), c.text.value_or(""));
    EXPECT_EQ(text_of(line, c.key) != nullptr, c.text.has_value());
    EXPECT_EQ(count(v), c.count);
    EXPECT_EQ(count(at(line, c.key)), c.count);
    EXPECT_EQ(boolean(v), c.boolean);
    EXPECT_EQ(is_true(v), c.boolean == true);
  }
}

TEST(LenientReaders, IntegersCompareByValueWhateverTheirStoredKind) {
  EXPECT_TRUE(is_integer(member(&line, "number"), 7));
  EXPECT_TRUE(is_integer(member(&line, "negative"), -3));
  EXPECT_FALSE(is_integer(member(&line, "negative"), 3));
  EXPECT_FALSE(is_integer(member(&line, "whole_double"), 1));
  EXPECT_FALSE(is_integer(member(&line, "numeric_text"), 12));
  EXPECT_FALSE(is_integer(nullptr, 0));
  // 2^64 - 1 is stored unsigned and must not wrap to -1.
  EXPECT_FALSE(is_integer(member(&line, "big"), -1));
  const boost::json::value unsigned_seven = std::uint64_t{7};
  EXPECT_TRUE(is_integer(&unsigned_seven, 7));
}

TEST(LenientReaders, TypedViewsAndTexts) {
  EXPECT_TRUE(is_text(member(&line, "name"), "codex"));
  EXPECT_FALSE(is_text(member(&line, "name"), "code"));
  EXPECT_FALSE(is_text(member(&line, "number"), "7"));
  EXPECT_FALSE(is_text(nullptr, ""));
  ASSERT_NE(array_of(line, "list"), nullptr);
  EXPECT_EQ(array_of(line, "list")->size(), 2u);
  EXPECT_EQ(array_of(line, "inner"), nullptr);
  ASSERT_NE(object_of(&line, "inner"), nullptr);
  EXPECT_EQ(*text_of(*object_of(&line, "inner"), "id"), "abc");
  EXPECT_EQ(object_of(line, "list"), nullptr);
  EXPECT_EQ(as_text(nullptr), nullptr);
  EXPECT_EQ(as_array(nullptr), nullptr);
  EXPECT_EQ(as_object(nullptr), nullptr);
}

TEST(LenientReaders, CopiesAndCompactText) {
  EXPECT_TRUE(copy_or_null(nullptr).is_null());
  EXPECT_EQ(copy_or_null(member(&line, "list")), *member(&line, "list"));
  // Members come out in byte order, whatever order they were written in, so equal values give equal texts.
  EXPECT_EQ(compact(boost::json::parse(R"({"b": 1, "a": {"d": [true, null], "c": "x"}})")),
            R"({"a":{"c":"x","d":[true,null]},"b":1})");
}

TEST(LenientText, BoundedCutsOnACharacterBoundary) {
  EXPECT_EQ(bounded("short"), "short");
  EXPECT_EQ(bounded(""), "");
  const std::string exact(shown_text_limit, 'a');
  EXPECT_EQ(bounded(exact), exact);
  const std::string ascii(70'000, 'a');
  EXPECT_EQ(bounded(ascii), std::string(65'536, 'a') + "\n\u2026");
  // "é" is two bytes: the one that would straddle byte 65,536 is left out whole.
  std::string wide(65'535, 'a');
  wide += "\u00e9\u00e9";
  EXPECT_EQ(bounded(wide), std::string(65'535, 'a') + "\n\u2026");
  // A three-byte character that starts two bytes before the limit goes too.
  std::string euro(65'534, 'a');
  euro += "\u20ac\u20ac";
  EXPECT_EQ(bounded(euro), std::string(65'534, 'a') + "\n\u2026");
}

}  // namespace
}  // namespace agent::lenient
