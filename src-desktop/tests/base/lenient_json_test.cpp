#include "base/lenient_json.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace base::lenient {
namespace base_lenient_json_test {
namespace {

// One line with a member of every kind the readers meet, and some of the wrong kind.
const boost::json::value line = boost::json::parse(R"({
  "name": "codex", "empty": "", "number": 7, "zero": 0, "negative": -3, "big": 18446744073709551615, "past32": 4294967296,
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
      {"past32", std::nullopt, 4294967296u, std::nullopt},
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
    // The empty text is no text to a reader that wants one with content.
    EXPECT_EQ(non_empty_text(v), c.text && !c.text->empty() ? c.text : std::nullopt);
    // A count too large for 32 bits is the largest one, never absent and never wrapped.
    EXPECT_EQ(clamped_count(v), c.count ? std::optional<std::uint32_t>(std::min<std::uint64_t>(*c.count, UINT32_MAX))
                                        : std::nullopt);
    // The pointer forms read the same member the same way.
    const std::string pointer = "/" + std::string(c.key);
    EXPECT_EQ(text_at(line, pointer), c.text);
    EXPECT_EQ(non_empty_at(line, pointer), non_empty_text(v));
    EXPECT_EQ(flag_at(line, pointer), c.boolean);
    EXPECT_EQ(clamped_count_at(line, pointer), clamped_count(v));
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

TEST(LenientReaders, Copies) {
  EXPECT_TRUE(copy_or_null(nullptr).is_null());
  EXPECT_EQ(copy_or_null(member(&line, "list")), *member(&line, "list"));
}

// A node of a forge answer read member by member, as its list readers do: a count past 32 bits is
// the largest one, a negative, fractional or textual count is none, and a node that is no object
// has no members.
TEST(LenientReaders, TextsAndClampedCountsOfANode) {
  const boost::json::value node = boost::json::parse(R"({"title":"Fix","number":3,"additions":5000000000,
    "deletions":-1,"changedFiles":1.5,"big":18446744073709551615,"zero":0,"word":"12","nothing":null})");
  EXPECT_EQ(text_or_empty(member(node, "title")), "Fix");
  EXPECT_EQ(text_or_empty(member(node, "number")), "");
  EXPECT_EQ(text_or_empty(member(node, "missing")), "");
  EXPECT_EQ(text_or_empty(member(boost::json::parse(R"(["title"])"), "title")), "");

  struct Case {
    std::string key;
    std::optional<std::uint32_t> count;
  };
  const Case cases[] = {
      {"number", 3u},       {"additions", 4294967295u}, {"big", 4294967295u}, {"zero", 0u},
      {"deletions", std::nullopt}, {"changedFiles", std::nullopt}, {"word", std::nullopt},
      {"nothing", std::nullopt},   {"missing", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(clamped_count(member(node, c.key)), c.count) << c.key;
  EXPECT_EQ(clamped_count(member(boost::json::parse("5"), "number")), std::nullopt);
}

// Forge answers address nodes by JSON pointer; a path that leads through a missing member, past the
// end of a list or into a text is absent like a missing member.
TEST(LenientPointers, FindTheSameValuesAsMembersAndNothingPastTheShape) {
  EXPECT_EQ(find(line, "/inner/deeper/n"), member(member(member(&line, "inner"), "deeper"), "n"));
  EXPECT_EQ(find(line, ""), &line);
  EXPECT_EQ(*text_at(line, "/list/1"), "two");
  for (std::string_view missing : {"/absent", "/absent/id", "/list/2", "/list/x", "/name/0", "/inner/id/x", "inner"}) {
    SCOPED_TRACE(missing);
    EXPECT_EQ(find(line, missing), nullptr);
    EXPECT_EQ(text_at(line, missing), std::nullopt);
    EXPECT_EQ(text_or_empty_at(line, missing), "");
    EXPECT_EQ(flag_at(line, missing), std::nullopt);
    EXPECT_EQ(clamped_count_at(line, missing), std::nullopt);
  }
  EXPECT_NE(array_at(line, "/list"), nullptr);
  EXPECT_EQ(array_at(line, "/inner"), nullptr);
  EXPECT_NE(object_at(line, "/inner/deeper"), nullptr);
  EXPECT_EQ(object_at(line, "/list"), nullptr);
  EXPECT_EQ(string_at(line, "/number"), nullptr);
}

TEST(LenientSurrogates, LoneOnesBecomeTheReplacementCharacterAndTheRestStays) {
  struct Case {
    std::string_view name;
    std::string json;
    std::string mended;
  };
  const Case cases[] = {
      {"a lone high one", R"(["a\ud800b"])", R"(["a\ufffdb"])"},
      {"a lone low one", R"(["\uDC00"])", R"(["\ufffd"])"},
      {"a high one before another escape", R"(["\ud800\n"])", R"(["\ufffd\n"])"},
      {"a high one at the end", R"(["\ud800"])", R"(["\ufffd"])"},
      {"two high ones", R"(["\ud800\ud800\udc00"])", R"(["\ufffd\ud800\udc00"])"},
      {"a pair", R"(["\ud83d\ude00"])", R"(["\ud83d\ude00"])"},
      // An escaped backslash ends its escape: what follows is text, not another escape.
      {"an escaped backslash", R"(["\\ud800"])", R"(["\\ud800"])"},
      {"an escaped backslash, then a lone one", R"(["\\\ud800"])", R"(["\\\ufffd"])"},
      {"other escapes", R"({"k":"\u00e9\"\/"})", R"({"k":"\u00e9\"\/"})"},
      {"a broken escape", R"(["\u12"])", R"(["\u12"])"},
  };
  for (const Case& c : cases) {
    std::string text = c.json;
    mend_lone_surrogates(text);
    EXPECT_EQ(text, c.mended) << c.name;
  }
  // The mended document reads, the character in place of the broken one.
  std::string title = R"({"title":"x\ud800y","number":7})";
  mend_lone_surrogates(title);
  EXPECT_EQ(boost::json::parse(title).at("title").as_string(), "x\xef\xbf\xbdy");
}

}  // namespace
}  // namespace base_lenient_json_test
}  // namespace base::lenient
