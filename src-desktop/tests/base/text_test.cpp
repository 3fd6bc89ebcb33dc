/*
 * Checks the UTF-8 text helpers against literal inputs. Covers trimming and blank tests under two
 * notions of white space, ASCII and Unicode. Also covers validation and lossy repair of bad UTF-8,
 * splitting into words and collapsing runs of white space, encoding and decoding code points,
 * cutting by code points, ASCII-only case folding, and display_text, which strips control and
 * direction characters before an optional length cut.
 */
#include "base/text.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace base_text_test {

namespace {

TEST(Text, TrimsUnicodeWhiteSpaceAndReplacesInvalidUtf8) {
  EXPECT_EQ(base::trim("\u00a0\t a b \u3000\n"), "a b");
  EXPECT_EQ(base::trim(" \u2028 "), "");
  EXPECT_TRUE(base::is_blank("\u2003"));
  EXPECT_FALSE(base::is_blank(" x "));
  EXPECT_TRUE(base::is_valid_utf8("caf\xc3\xa9"));
  EXPECT_FALSE(base::is_valid_utf8("caf\xc3"));
  EXPECT_FALSE(base::is_valid_utf8("\xed\xa0\x80"));  // a UTF-16 surrogate
  // The cut three-byte sequence before 'z' becomes a single replacement character, not one per
  // byte, and the lone 0xFF becomes another, so three bad bytes give two U+FFFD.
  EXPECT_EQ(base::lossy_utf8("a\xe2\x82z\xff"), "a\xEF\xBF\xBDz\xEF\xBF\xBD");
}

// The trims that were joined here: the ASCII one (for values a program or a file format writes)
// and the Unicode one, which also served texts that may hold bytes that are not UTF-8.
TEST(Text, TheTwoTrimsDifferOnlyInWhatCountsAsWhiteSpace) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view ascii;
    std::string_view unicode;
  };
  // Each case gives the expected ASCII trim and the expected Unicode trim; bytes that are not
  // valid UTF-8 must never be taken as white space by either.
  const Case cases[] = {
      {"ASCII white space at both ends", " \t\v\f\r\nx y\n", "x y", "x y"},
      {"no-break space is Unicode's only", "\u00a0x\u00a0", "\u00a0x\u00a0", "x"},
      {"ideographic space and line separator", "\u3000x\u2028", "\u3000x\u2028", "x"},
      {"a zero-width space is no white space", "\u200bx", "\u200bx", "\u200bx"},
      {"only white space", " \u2003 ", "\u2003", ""},
      {"a lone lead byte is kept, never white space", "\xe2 x \xe2", "\xe2 x \xe2", "\xe2 x \xe2"},
      {"a cut white space is no white space", "x \xe3\x80", "x \xe3\x80", "x \xe3\x80"},
      {"an overlong space is no white space", "\xc0\xa0x", "\xc0\xa0x", "\xc0\xa0x"},
      {"empty", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::trim_ascii(c.text), c.ascii) << c.name;
    EXPECT_EQ(base::trim(c.text), c.unicode) << c.name;
    // is_blank must agree with the Unicode trim: a text is blank exactly when that trim leaves
    // nothing.
    EXPECT_EQ(base::is_blank(c.text), c.unicode.empty()) << c.name;
  }
  EXPECT_EQ(base::trim_start(" \u00a0x "), "x ");
  EXPECT_EQ(base::trim_end(" x\u00a0 "), " x");
}

TEST(Text, WordsAndCollapsedWhiteSpace) {
  const auto found = base::words("\u2003 plus  pro\u00a0max \n");
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0], "plus");
  EXPECT_EQ(found[2], "max");
  EXPECT_EQ(base::collapse_white_space("  a \t\u3000 b  "), "a b");
  EXPECT_TRUE(base::has_white_space("a\u2009b"));
  EXPECT_FALSE(base::has_white_space("a\u200bb"));
}

TEST(Text, CodePointsRoundTrip) {
  for (const char32_t c : {U'a', U'\u00e9', U'\u20ac', U'\U0001f600'}) {
    std::string out;
    base::append_utf8(out, c);
    std::size_t pos = 0;
    // next_code_point advances pos past the whole sequence it decoded, so after one call pos must
    // equal the encoded length of 1, 2, 3 or 4 bytes.
    EXPECT_EQ(base::next_code_point(out, pos), c);
    EXPECT_EQ(pos, out.size());
  }
}

TEST(Text, FirstCharsCountsCodePointsNotBytes) {
  // Three code points here take 1 + 2 + 4 = 7 bytes, so a byte count of 3 would have cut the emoji
  // in half.
  EXPECT_EQ(base::first_chars("a\u00e9\U0001f600b", 3), "a\u00e9\U0001f600");
  // A limit past the end returns the whole text unchanged.
  EXPECT_EQ(base::first_chars("a\u00e9", 5), "a\u00e9");
  EXPECT_EQ(base::first_chars("abc", 0), "");
}

TEST(Text, AsciiCaseAndSplitting) {
  EXPECT_TRUE(base::equals_ascii_nocase("GitHub.COM", "github.com"));
  EXPECT_FALSE(base::equals_ascii_nocase("\u00c9", "\u00e9"));  // only A to Z fold
  EXPECT_EQ(base::lower_ascii("AbC-\u00c9"), "abc-\u00c9");
  // Splitting ", a, , b, " on ", " gives "", "a", "", "b", ""; the empty pieces are dropped,
  // leaving two.
  const auto pieces = base::split_nonempty(", a, , b, ", ", ");
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], "a");
  EXPECT_EQ(pieces[1], "b");
}

}  // namespace

TEST(Text, DisplayTextDropsWhatCouldDisguiseOrDriveTheScreen) {
  using namespace std::string_literals;
  // The s suffix on the first input keeps its trailing NUL inside the std::string; built from a
  // plain literal the text would end before it.
  const struct {
    std::string in;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"ann\x1b]0;PWNED\x07\0"s, std::string::npos, "ann]0;PWNED"},  // OSC, BEL, NUL
      {"\x1b[2Jclear", std::string::npos, "[2Jclear"},
      {"a\u0085b\u009bc\x7f", std::string::npos, "abc"},              // C1 and DEL
      {"fix \u202egnp.exe", std::string::npos, "fix gnp.exe"},        // right-to-left override
      {"x\u2066y\u2069z", std::string::npos, "xyz"},                  // isolates
      {"one\r\n\ttwo\n", std::string::npos, "one two"},               // breaks become one space
      {"\n\tlead", std::string::npos, "lead"},
      {"bad \xff\xfe", std::string::npos, "bad \uFFFD\uFFFD"},        // invalid bytes replaced
      {"\u00e9t\u00e9 \U0001f600", std::string::npos, "\u00e9t\u00e9 \U0001f600"},
      {"abcdef", 3, "abc\u2026"},
      {"abc", 3, "abc"},
      {"a\nb", 1, "a\u2026"},
  };
  // npos means no length limit; a finite max counts code points and appends an ellipsis only when
  // something was cut, as "abc" with 3 shows.
  for (const auto& c : cases) EXPECT_EQ(base::display_text(c.in, c.max), c.want) << c.in;
}

}  // namespace base_text_test
