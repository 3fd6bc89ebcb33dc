#include "agent/names/text.hpp"

#include "git/unicode.hpp"

namespace agent::names::text {

namespace {

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// The character that ends at `end` and where it starts.
char32_t last_char(std::string_view text, std::size_t end, std::size_t& start) {
  start = end - 1;
  while (start > 0 && continuation(text[start])) --start;
  std::size_t pos = start;
  return git::unicode::next(text.substr(0, end), pos);
}

std::size_t leading_white(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!git::unicode::is_white_space(git::unicode::next(text, next))) break;
    pos = next;
  }
  return pos;
}

}  // namespace

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = 0;
    if (!git::unicode::is_white_space(last_char(text, end, start))) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(text.substr(leading_white(text))); }

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (char c : text)
    if (!continuation(c)) ++count;
  return count;
}

std::string_view first_chars(std::string_view text, std::size_t chars) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < chars && pos < text.size(); ++i) {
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

std::string collapse_white(std::string_view text) { return git::unicode::collapse_white_space(text); }

}  // namespace agent::names::text
