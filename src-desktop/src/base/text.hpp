#pragma once

// Text helpers every area needs: white space (ASCII and Unicode's), trimming, code points of UTF-8,
// and the one lossy decoding of outside bytes (paths, git output, program output, environment
// variables) into UTF-8.
//
// The Unicode trims work on any bytes: a white-space character never starts inside another
// character (its first byte is ASCII or a lead byte), so bytes that are not UTF-8 are simply never
// white space and stay as they are.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// ---- ASCII white space ----

// Space, tab, line feed, vertical tab, form feed and carriage return (C's isspace).
constexpr bool is_ascii_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// `text` without ASCII white space at either end; other bytes (U+00A0 included) are kept.
std::string_view trim_ascii(std::string_view text);

// ASCII-only case-insensitive equality.
bool equals_ascii_nocase(std::string_view a, std::string_view b);
// A copy with the ASCII letters A to Z in lower case; every other byte as it is.
std::string lower_ascii(std::string_view text);

// The pieces between occurrences of `separator`, empty pieces dropped.
std::vector<std::string> split_nonempty(std::string_view text, std::string_view separator);

// ---- Unicode white space ----

// White_Space: tab to carriage return, space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// General category Cc.
constexpr bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

// The byte length of the white-space character that `text` starts with, or 0.
std::size_t white_space_at(std::string_view text);

// `text` without Unicode white space at both ends, at the start, at the end.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Empty or made only of white space (bytes that are not UTF-8 are not blank).
inline bool is_blank(std::string_view text) { return trim_start(text).empty(); }

// Whether the text holds a white-space character anywhere.
bool has_white_space(std::string_view text);

// What lies between runs of white space.
std::vector<std::string_view> words(std::string_view text);

// Each run of white space made one space, and none at either end.
std::string collapse_white_space(std::string_view text);

// ---- Code points ----

// Decodes the code point at `pos` of valid UTF-8 and advances past it.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// Appends `c` as UTF-8.
void append_utf8(std::string& out, char32_t c);

// The first `count` code points of valid UTF-8 (all of it when it has fewer).
std::string_view first_chars(std::string_view text, std::size_t count);

// Text from outside made safe to show: read lossily as UTF-8, then without control characters
// (C0, DEL, C1: escape sequences, NUL, bells) and without the bidirectional embeddings, overrides
// and isolates (U+202A-U+202E, U+2066-U+2069) that make a text read as something else. A tab or
// a line break becomes one space; the rest are dropped. At most `max_chars` code points are kept,
// "…" ending a text that was cut.
std::string display_text(std::string_view bytes, std::size_t max_chars = std::string::npos);

// ---- Checked and lossy UTF-8 ----

namespace detail {

inline constexpr std::uint64_t byte_ones = 0x0101010101010101ULL;
inline constexpr std::uint64_t byte_highs = 0x8080808080808080ULL;

}  // namespace detail

// Checks the UTF-8 sequence at p (p < end, *p >= 0x80). On success `len` is its length; otherwise
// `len` is the length of its longest valid start (at least 1), the bytes one U+FFFD replaces.
inline bool utf8_sequence(const unsigned char* p, const unsigned char* end, std::size_t& len) noexcept {
  const unsigned char c = p[0];
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    need = 1;
  } else if (c >= 0xe0 && c <= 0xef) {
    need = 2;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;  // no UTF-16 surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    need = 3;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
  } else {
    len = 1;
    return false;
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (p + i >= end) break;
    const unsigned char b = p[i];
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xbf)) break;
  }
  len = i;
  return i == need + 1;
}

inline bool is_valid_utf8(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p != end) {
    // Mostly ASCII: eight bytes at a time while none has its high bit set.
    if (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, sizeof word);
      if ((word & detail::byte_highs) == 0) {
        p += 8;
        continue;
      }
    }
    if (*p < 0x80) {
      ++p;
      continue;
    }
    std::size_t length = 0;
    if (!utf8_sequence(p, end, length)) return false;
    p += length;
  }
  return true;
}

// Appends `bytes` as UTF-8 text, each invalid sequence (the longest valid start of one) replaced
// by one U+FFFD; valid input is appended unchanged.
inline void append_lossy_utf8(std::string& out, std::string_view bytes) {
  const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* p = begin;
  const auto* end = p + bytes.size();
  const auto* plain = p;  // the start of the run not yet copied
  while (p != end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    std::size_t length = 0;
    if (utf8_sequence(p, end, length)) {
      p += length;
      continue;
    }
    out.append(bytes.data() + (plain - begin), static_cast<std::size_t>(p - plain));
    out.append("\xEF\xBF\xBD");
    p += length;
    plain = p;
  }
  out.append(bytes.data() + (plain - begin), static_cast<std::size_t>(end - plain));
}

inline std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_lossy_utf8(out, bytes);
  return out;
}


}  // namespace base
