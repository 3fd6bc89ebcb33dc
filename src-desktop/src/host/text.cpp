/*
 * Implements the text rules by walking valid UTF-8 one code point at a time with a small decoder:
 * trim, has_white_space and words each decode a character, test it with is_white_space and keep
 * byte offsets into the original view, so their results are substrings of the input. The UTF-8
 * check and the lossy decoding are passed straight to the JSON layer's versions.
 */
#include "host/text.hpp"

#include <cstddef>

#include "model/json/utf8.hpp"

namespace host::text {

namespace {


// The code point at `pos` of valid UTF-8; `pos` moves past it.
char32_t next(std::string_view text, std::size_t& pos) {
  const auto first = static_cast<unsigned char>(text[pos]);
  if (first < 0x80) {
    ++pos;
    return first;
  }
  // The lead byte gives the sequence length, and the mask keeps its payload bits: for "é" (0xc3
  // 0xa9), length 2 and mask 0x1f give 0x03, then (0x03 << 6) | 0x29 = 0xe9.
  const std::size_t length = first >= 0xf0 ? 4 : first >= 0xe0 ? 3 : 2;
  char32_t c = first & (0x7f >> length);
  // The loop stops at the end of the view, so a sequence cut short reads no byte past it.
  for (std::size_t i = 1; i < length && pos + i < text.size(); ++i)
    c = (c << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3f);
  pos += length;
  return c;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) { return json::is_valid_utf8(bytes); }

std::string lossy_utf8(std::string_view bytes) { return json::lossy_utf8(bytes); }

std::string_view trim(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t after = start;
    // The character is decoded into a copy, so that `start` stays on the first character that is
    // not white space.
    if (!is_white_space(next(text, after))) break;
    start = after;
  }
  std::size_t pos = start;
  std::size_t end = start;  // just past the last character that is not white space
  while (pos < text.size()) {
    // `end` moves only past characters that are not white space: for "  a " start is 2 and end is
    // 3, giving "a"; for all-white text end stays at start and the result is empty.
    if (!is_white_space(next(text, pos))) end = pos;
  }
  return text.substr(start, end - start);
}

bool has_white_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();)
    if (is_white_space(next(text, pos))) return true;
  return false;
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> found;
  std::size_t start = std::string_view::npos;  // of the word being read
  for (std::size_t pos = 0; pos < text.size();) {
    // The word's first byte is kept before `next` moves `pos` past the character.
    const std::size_t at = pos;
    if (is_white_space(next(text, pos))) {
      if (start != std::string_view::npos) found.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  // A last word that reaches the end of the text has no white space after it to close it.
  if (start != std::string_view::npos) found.push_back(text.substr(start));
  return found;
}

}  // namespace host::text
