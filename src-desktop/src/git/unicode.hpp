#pragma once

// The few Unicode properties the git layer's messages and checks need.

#include <cstddef>
#include <string>
#include <string_view>

namespace git::unicode {

// White_Space: tab to carriage return, space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// General category Cc.
constexpr bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

// Whether a quoted message writes `c` as \u{...}.
bool escaped_in_quotes(char32_t c);

// Decodes the code point at `pos` of valid UTF-8 and advances past it.
char32_t next(std::string_view text, std::size_t& pos);

// Appends `c` as UTF-8.
void append(std::string& out, char32_t c);

// Valid UTF-8 with each run of white space made one space, and none at either end.
std::string collapse_white_space(std::string_view text);

}  // namespace git::unicode
