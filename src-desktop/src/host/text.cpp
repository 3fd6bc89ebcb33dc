#include "host/text.hpp"

#include <cstddef>

#include "model/json/utf8.hpp"

namespace host::text {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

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

bool has_white_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();)
    if (is_white_space(next(text, pos))) return true;
  return false;
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> found;
  std::size_t start = std::string_view::npos;  // of the word being read
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    if (is_white_space(next(text, pos))) {
      if (start != std::string_view::npos) found.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) found.push_back(text.substr(start));
  return found;
}

}  // namespace host::text
