#pragma once

// The few text rules of values that come from outside the process (environment variables, a
// child's output): UTF-8 checked or decoded with replacement, and Unicode white space trimmed.
// Kept here because the host services sit below every area that has such helpers of its own.

#include <string>
#include <string_view>
#include <vector>

namespace host::text {

bool is_valid_utf8(std::string_view bytes);

// Decodes UTF-8, each invalid sequence (its longest valid start) replaced by U+FFFD; valid input
// comes back unchanged.
std::string lossy_utf8(std::string_view bytes);

// Unicode White_Space removed at both ends. The text must be valid UTF-8.
std::string_view trim(std::string_view text);

// Unicode White_Space.
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Whether valid UTF-8 text holds a white-space character anywhere.
bool has_white_space(std::string_view text);

// The words of valid UTF-8 text: what lies between runs of white space.
std::vector<std::string_view> words(std::string_view text);

// Empty or made only of white space.
inline bool is_blank(std::string_view text) { return trim(text).empty(); }

}  // namespace host::text
