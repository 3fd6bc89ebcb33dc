/*
 * Text helpers for ASCII and UTF-8: trimming, case folding, splitting, and a Unicode white-space
 * test shared by the trimming, word-splitting and collapsing functions. `white_space_at` gives the
 * byte length of the white space starting a view, so callers step over white space by that length
 * and over other bytes one at a time. `next_code_point` decodes without validating; `first_chars`
 * and `display_text` count characters through it, and `append_utf8` encodes the other way.
 */
#include "base/text.hpp"

#include <algorithm>

namespace base {

// Only ASCII white space is removed here; `trim` also handles the Unicode forms.
std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_white_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_white_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Only A-Z are folded, so other bytes, including every non-ASCII byte, must match exactly.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Empty pieces are dropped: "a,,b," split at "," gives "a" and "b".
std::vector<std::string> split_nonempty(std::string_view text, std::string_view separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    const std::string_view piece =
        text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    if (!piece.empty()) pieces.emplace_back(piece);
    if (at == std::string_view::npos) break;
    start = at + separator.size();
  }
  return pieces;
}

// The answer is 0 or a byte length from 1 to 3. `byte` reads 0 past the end, so a sequence cut
// short never matches. Example: bytes e2 80 83 (U+2003) give 3.
std::size_t white_space_at(std::string_view text) {
  if (text.empty()) return 0;
  const auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  const unsigned c = byte(0);
  if ((c >= 0x09 && c <= 0x0d) || c == 0x20) return 1;
  if (c == 0xc2 && (byte(1) == 0x85 || byte(1) == 0xa0)) return 2;  // U+0085, U+00A0
  if (c == 0xe1 && byte(1) == 0x9a && byte(2) == 0x80) return 3;    // U+1680
  if (c == 0xe2 && byte(1) == 0x80) {                                 // U+2000-200A, U+2028, U+2029, U+202F
    const unsigned d = byte(2);
    if ((d >= 0x80 && d <= 0x8a) || d == 0xa8 || d == 0xa9 || d == 0xaf) return 3;
  }
  if (c == 0xe2 && byte(1) == 0x81 && byte(2) == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t space = white_space_at(text.substr(pos));
    if (space == 0) break;
    pos += space;
  }
  return text.substr(pos);
}

// The scan runs forward because a multi-byte space cannot be recognised from its last byte alone.
// Example: "ab" followed by c2 a0 leaves `end` at 2.
std::string_view trim_end(std::string_view text) {
  // Other characters are stepped over byte by byte: none of their bytes starts a white space.
  std::size_t end = 0;  // just past the last byte that is not white space
  for (std::size_t pos = 0; pos < text.size();) {
    if (const std::size_t space = white_space_at(text.substr(pos)); space > 0) {
      pos += space;
      continue;
    }
    end = ++pos;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

// Every byte offset is tried; by the rule noted in `trim_end`, an offset inside another character
// never matches.
bool has_white_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size(); ++pos)
    if (white_space_at(text.substr(pos)) > 0) return true;
  return false;
}

// Example: "a", U+00A0, a space, then "b" gives "a" and "b"; a run of mixed white space ends one
// word and starts none.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> found;
  std::size_t start = std::string_view::npos;  // of the word being read
  for (std::size_t pos = 0; pos < text.size();) {
    if (const std::size_t space = white_space_at(text.substr(pos)); space > 0) {
      if (start != std::string_view::npos) found.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
      pos += space;
      continue;
    }
    if (start == std::string_view::npos) start = pos;
    ++pos;
  }
  if (start != std::string_view::npos) found.push_back(text.substr(start));
  return found;
}

// Words are joined by one ASCII space; leading and trailing white space disappears.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const std::string_view word : words(text)) {
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  }
  return out;
}

// Requires `pos < text.size()`. The length comes from the first byte alone and each following byte
// adds six bits. Example: c3 a9 gives len 2, 0xc3 & 0x1f = 3, then (3 << 6) | 0x29 = 0xe9. When
// the text ends early, `pos` still moves by `len` and can pass the end.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len = b0 >= 0xf0 ? 4 : b0 >= 0xe0 ? 3 : 2;
  char32_t c = b0 & (0x7f >> len);
  for (std::size_t i = 1; i < len && pos + i < text.size(); ++i)
    c = (c << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3f);
  pos += len;
  return c;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t seen = 0; seen < count && pos < text.size(); ++seen) next_code_point(text, pos);
  // The `min` covers a sequence cut short at the end, where `pos` has passed the text's size.
  return text.substr(0, std::min(pos, text.size()));
}

// Tabs and line breaks between kept characters become one space, and leading and trailing ones
// vanish. Control characters and the bidirectional controls U+202A-202E and U+2066-2069 are
// removed. The inserted space counts towards `max_chars`, and "…" marks a cut. Example with 3:
// "ab\ncd" keeps a, b and a space, then meets c at the limit and returns "ab …".
std::string display_text(std::string_view bytes, std::size_t max_chars) {
  const std::string text = lossy_utf8(bytes);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  std::size_t kept = 0;
  bool space = false;  // a tab or line break seen since the last kept character
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = next_code_point(text, pos);
    if (c == '\t' || c == '\n' || c == '\r') {
      // Setting it only when something is kept drops leading breaks.
      space = !out.empty();
      continue;
    }
    if (is_control(c) || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069)) continue;
    // `out` is not empty here, and the test keeps a break right after a kept space from doubling
    // it.
    if (space && out.back() != ' ') {
      if (kept == max_chars) return out + "\u2026";
      out.push_back(' ');
      ++kept;
    }
    space = false;
    if (kept == max_chars) return out + "\u2026";
    out.append(text, start, pos - start);
    ++kept;
  }
  return out;
}

// Example: 0xe9 is below 0x800, so it becomes 0xc0 | 3 = c3, then 0x80 | 0x29 = a9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

}  // namespace base
