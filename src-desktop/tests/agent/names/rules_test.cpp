#include "agent/names/rules.hpp"

#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

namespace agent::names {
namespace agent_names_rules_test {
namespace {

std::optional<std::string> branch(std::string_view answer) {
  boost::json::object object;
  object["branch"] = answer;
  return read_answer(Kind::branch, object);
}

std::optional<std::string> title(std::string_view answer) {
  boost::json::object object;
  object["title"] = answer;
  return read_answer(Kind::title, object);
}

// Counts Unicode scalar values of valid UTF-8.
std::size_t chars(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return n;
}

TEST(NamingRules, BranchAnswers) {
  struct Case {
    std::string answer;
    std::optional<std::string> branch;
  };
  const std::string fifty(50, 'a');
  const std::vector<Case> cases{
      {"refs/heads/van/feature/Fix \xc3\x9cn\xc3\xaf" "code bug!", "fix-unicode-bug"},
      {"  `'\"Add Login\"'`  ", "add-login"},
      // Each prefix goes at most once, in its order.
      {"feature/van/x", "van-x"},
      {"van/van/x", "van-x"},
      {"REFS/HEADS/Topic", "topic"},
      {"\xc3\xa0\xc3\xa7\xc3\xa9\xc3\xaf\xc3\xb1\xc3\xb8\xc3\xbc\xc3\xbd\xc3\xbf", "aceinouyy"},
      // Upper-case Latin-1 letters fold like their lower-case forms; others become hyphens.
      {"\xc3\x80\xc3\x87 \xc3\x86 \xc3\x9f \xc3\xb0", "ac"},
      {"caf\xc3\xa9 \xe2\x80\x94 na\xc3\xafve", "cafe-naive"},
      // Signs whose lower case is a Latin letter: Kelvin to k, Angstrom to a ring, then a.
      {"\xe2\x84\xaa\xe2\x84\xab", "ka"},
      {"\xc4\xb0zmir", "i-zmir"},
      {"\xc5\xb8" "es", "yes"},
      {"a  --  b", "a-b"},
      {"!!! ??? ...", std::nullopt},
      {"", std::nullopt},
      {fifty, std::string(40, 'a')},
      // The only hyphen within 40 bytes is before byte 20: cut at 40 bytes, not at the hyphen.
      {"abcdefghij-" + std::string(45, 'k'), "abcdefghij-" + std::string(29, 'k')},
      // The first 40 bytes end in a word; the cut is still at the last hyphen within them.
      {"add-user-profile-page-with-avatar-upload-and-crop", "add-user-profile-page-with-avatar"},
      {std::string(20, 'x') + "-" + std::string(30, 'y'), std::string(20, 'x')},
      // A cut at 40 bytes that ends on a hyphen loses it.
      {std::string(39, 'x') + "-yyyy", std::string(39, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(branch(c.answer), c.branch) << c.answer;
}

TEST(NamingRules, AnswersOfTheWrongShapeGiveNothing) {
  for (const char* text : {R"({"title": 7})", R"({"branch": "x"})", R"("Fix login")", R"({"title": null})", "[]"})
    EXPECT_EQ(read_answer(Kind::title, boost::json::parse(text)), std::nullopt) << text;
  EXPECT_EQ(read_answer(Kind::branch, boost::json::parse(R"({"title": "x"})")), std::nullopt);
  EXPECT_EQ(answer_key(Kind::title), "title");
  EXPECT_EQ(answer_key(Kind::branch), "branch");
}

TEST(NamingRules, TitleAnswers) {
  const std::string long_words = [] {
    std::string s;
    while (s.size() < 100) s += "word ";
    return s.substr(0, 100);
  }();
  struct Case {
    std::string answer;
    std::optional<std::string> title;
  };
  const std::vector<Case> cases{
      {"\"Fix login flow.\"\nand more text", "Fix login flow"},
      {"  Fix\tlogin \u00a0 flow\r\nsecond", "Fix login flow"},
      // Quotes go from the ends only while they are at the ends; then the trailing ";:".
      {"'`Quoted`';:", "Quoted`'"},
      {"Done.,;:", "Done"},
      {"\"  spaced  \"", "spaced"},
      {"\n\nleading blank lines go first\nsecond", "leading blank lines go first"},
      {"...", std::nullopt},
      {std::string(70, 'x'), std::string(70, 'x')},
      {std::string(100, 'x'), std::string(69, 'x') + "\u2026"},
      // The cut at 69 characters ends in a blank, which goes before the ellipsis.
      {"abcd" + long_words, ("abcd" + long_words).substr(0, 68) + "\u2026"},
      {std::string(80, 'e').replace(0, 0, "\xc3\xa9"), "\xc3\xa9" + std::string(68, 'e') + "\u2026"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(title(c.answer), c.title) << c.answer;
    EXPECT_EQ(sanitize_title(c.answer), c.title) << c.answer;
    if (c.title) {
      EXPECT_LE(chars(*c.title), 70u);
    }
  }
}

TEST(NamingRules, Seeds) {
  struct Case {
    std::string message;
    std::string seed;
  };
  const std::string sixty = "abcdefghi " + std::string(50, 'z');  // last space within 47 at byte 9
  const std::vector<Case> cases{
      {"", ""},
      {"   \n  ", ""},
      {"![shot](/tmp/a.png) fix the crash", "shot fix the crash"},
      {"see [docs](https://x.y/docs).", "see [docs](https://x.y/docs)."},
      {"a[docs](u) b", "a[docs](u) b"},
      {"[docs](u)\tand [more](v)", "docs and more"},
      {"[a \\] b](u)", "a ] b"},
      {"[](u) x", "[](u) x"},
      {"[a]() x", "[a]() x"},
      {"[a](b c) x", "[a](b c) x"},
      {"[a] (u) x", "[a] (u) x"},
      {"[a\\", "[a\\"},
      {"![[x](u)", "[x"},
      {"x![a](u)", "x![a](u)"},
      {"!x [a](u)", "!x a"},
      {"  first   line \r\nsecond line", "first line"},
      {std::string(48, 'q'), std::string(48, 'q')},
      {"aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii jjjj", "aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii\u2026"},
      {sixty, sixty.substr(0, 47) + "\u2026"},
      {"aaaa bbbb cccc dddd eeee ffff, gggg hhhh iiii jjjj kkkk", "aaaa bbbb cccc dddd eeee ffff, gggg hhhh iiii\u2026"},
      // Trailing punctuation before the ellipsis goes.
      {"aaaaaaaaaaaaaaaaaaaaaaaa.,-:; bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
       "aaaaaaaaaaaaaaaaaaaaaaaa\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(seed(c.message), c.seed) << c.message;

  // A label longer than 512 characters is not a link form.
  const std::string long_label = "[" + std::string(513, 'l') + "](u)";
  EXPECT_EQ(seed(long_label), long_label.substr(0, 47) + "\u2026");
  const std::string label_512 = "[" + std::string(512, 'l') + "](u)";
  EXPECT_EQ(seed(label_512), std::string(47, 'l') + "\u2026");
}

TEST(NamingRules, TemporaryBranches) {
  EXPECT_TRUE(is_temporary_branch("van/0a1b2c3d"));
  for (const char* name : {"van/0A1B2C3D", "van/0a1b2c3", "van/0a1b2c3d4", "vam/0a1b2c3d", "van/0a1b2c3g", ""})
    EXPECT_FALSE(is_temporary_branch(name)) << name;
}

TEST(NamingRules, UniqueBranches) {
  EXPECT_EQ(unique_branch("fix-login", {}), "fix-login");
  EXPECT_EQ(unique_branch("fix-login", {"fix-login", "fix-login-2"}), "fix-login-3");
  EXPECT_EQ(unique_branch("fix-login", {"fix-login", "fix-login-3"}), "fix-login-2");
  EXPECT_EQ(unique_branch("fix", {"fix-login"}), "fix");
}

}  // namespace
}  // namespace agent_names_rules_test
}  // namespace agent::names
