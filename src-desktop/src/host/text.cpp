#include "host/text.hpp"

#include <cstddef>

#include "model/json/utf8.hpp"

namespace host::text {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// White_Space: tab to carriage return, space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The code point at `pos` of valid UTF-8; `pos` moves past it.
char32_t next(std::string_view text, std::size_t& pos) {
  const auto first = static_cast<unsigned char>(text[pos]);
  if (first < 0x80) {
    ++pos;
    return first;
  }
  const std::size_t length = first >= 0xf0 ? 4 : first >= 0xe0 ? 3 : 2;
  char32_t c = first & (0x7f >> length);
  for (std::size_t i = 1; i < length && pos + i < text.size(); ++i)
    c = (c << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3f);
  pos += length;
  return c;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p != end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    std::size_t length = 0;
    if (!json::detail::utf8_sequence(p, end, length)) return false;
    p += length;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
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
    if (json::detail::utf8_sequence(p, end, length)) {
      p += length;
      continue;
    }
    out.append(bytes.data() + (plain - begin), static_cast<std::size_t>(p - plain));
    out.append(replacement);
    p += length;
    plain = p;
  }
  out.append(bytes.data() + (plain - begin), static_cast<std::size_t>(end - plain));
  return out;
}

std::string_view trim(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t after = start;
    if (!is_white_space(next(text, after))) break;
    start = after;
  }
  std::size_t pos = start;
  std::size_t end = start;  // just past the last character that is not white space
  while (pos < text.size()) {
    if (!is_white_space(next(text, pos))) end = pos;
  }
  return text.substr(start, end - start);
}

}  // namespace host::text
