#pragma once

// Small Unicode text rules shared by the naming and draft requests: trimming at White_Space,
// counting and cutting by characters (Unicode scalar values), collapsing runs of white space.
// Every function expects valid UTF-8 (JSON strings, or text passed through git::lossy_utf8).

#include <cstddef>
#include <string>
#include <string_view>

namespace agent::names::text {

// White space removed at both ends / at the end only.
std::string_view trim(std::string_view text);
std::string_view trim_end(std::string_view text);

// The number of characters.
std::size_t char_count(std::string_view text);

// The first `chars` characters (all of the text when it is shorter).
std::string_view first_chars(std::string_view text, std::size_t chars);

// The text up to the first line feed, a carriage return just before it removed.
std::string_view first_line(std::string_view text);

// The pieces between runs of white space, joined by single spaces.
std::string collapse_white(std::string_view text);

}  // namespace agent::names::text
