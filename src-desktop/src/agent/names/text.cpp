/*
 * Counts and cuts UTF-8 text by characters, treating each byte that is not a continuation byte as
 * the start of one character, and takes the first line of a text.
 */
#include "agent/names/text.hpp"


namespace agent::names::text {

namespace {

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

}  // namespace

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (char c : text)
    if (!continuation(c)) ++count;
  return count;
}

std::string_view first_chars(std::string_view text, std::size_t chars) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < chars && pos < text.size(); ++i) {
    // Steps over a lead byte and then its continuation bytes, so for "é" (two bytes) pos moves by
    // 2 while one character is counted.
    ++pos;
    while (pos < text.size() && continuation(text[pos])) ++pos;
  }
  return text.substr(0, pos);
}

std::string_view first_line(std::string_view text) {
  const std::size_t feed = text.find('\n');
  if (feed == std::string_view::npos) return text;
  std::string_view line = text.substr(0, feed);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace agent::names::text
