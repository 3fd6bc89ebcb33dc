#pragma once

// The few text rules of values that come from outside the process (environment variables, a
// child's output): UTF-8 checked or decoded with replacement, and Unicode white space trimmed.
// Kept here because the host services sit below every area that has such helpers of its own.

#include <string>
#include <string_view>

namespace host::text {

bool is_valid_utf8(std::string_view bytes);

// Decodes UTF-8, each invalid sequence (its longest valid start) replaced by U+FFFD; valid input
// comes back unchanged.
std::string lossy_utf8(std::string_view bytes);

// Unicode White_Space removed at both ends. The text must be valid UTF-8.
std::string_view trim(std::string_view text);

// Empty or made only of white space.
inline bool is_blank(std::string_view text) { return trim(text).empty(); }

}  // namespace host::text
