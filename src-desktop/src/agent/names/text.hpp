#pragma once

// Small Unicode text rules shared by the naming and draft requests: counting and cutting by
// characters (Unicode scalar values). Trimming is base/text.hpp's. Every function expects valid
// UTF-8 (JSON strings, or text passed through base::lossy_utf8).

#include <cstddef>
#include <string>
#include <string_view>


namespace agent::names::text {

// The number of characters.
std::size_t char_count(std::string_view text);

// The first `chars` characters (all of the text when it is shorter).
std::string_view first_chars(std::string_view text, std::size_t chars);

// The text up to the first line feed, a carriage return just before it removed.
std::string_view first_line(std::string_view text);

}  // namespace agent::names::text
