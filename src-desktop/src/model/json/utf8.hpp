#pragma once

// Byte-level helpers shared by the reader and the writer.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace json::detail {

inline constexpr std::uint64_t byte_ones = 0x0101010101010101ULL;
inline constexpr std::uint64_t byte_highs = 0x8080808080808080ULL;

// The first byte in [p, end) that is `"`, `\`, a control character or not ASCII: the bytes a
// string scanner must look at one by one. Strings are mostly plain, so this runs over them in
// blocks.
inline const char* find_attention(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // a signed compare: bytes from 0x80 up count as negative, so this also finds non-ASCII
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), _mm_cmplt_epi8(v, space));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  while (end - p >= 8) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    const std::uint64_t q = x ^ (byte_ones * '"');
    const std::uint64_t b = x ^ (byte_ones * '\\');
    const std::uint64_t zero_q = (q - byte_ones) & ~q;
    const std::uint64_t zero_b = (b - byte_ones) & ~b;
    const std::uint64_t below = (x - byte_ones * 0x20) & ~x;
    // borrows only run upwards, so the lowest flagged byte is exact (little-endian load)
    const std::uint64_t mask = (zero_q | zero_b | below | x) & byte_highs;
    if (mask != 0) return p + (__builtin_ctzll(mask) >> 3);
    p += 8;
  }
#endif
  while (p != end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
    ++p;
  }
  return p;
}

// Checks the UTF-8 sequence at p (p < end, *p >= 0x80). On success `len` is its length; otherwise
// `len` is the length of its longest valid start (at least 1), the bytes one U+FFFD replaces.
inline bool utf8_sequence(const unsigned char* p, const unsigned char* end, std::size_t& len) noexcept {
  const unsigned char c = p[0];
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    need = 1;
  } else if (c >= 0xe0 && c <= 0xef) {
    need = 2;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;  // no UTF-16 surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    need = 3;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
  } else {
    len = 1;
    return false;
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (p + i >= end) break;
    const unsigned char b = p[i];
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xbf)) break;
  }
  len = i;
  return i == need + 1;
}

}  // namespace json::detail

namespace json {

inline bool is_valid_utf8(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p != end) {
    // Mostly ASCII: eight bytes at a time while none has its high bit set.
    if (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, sizeof word);
      if ((word & detail::byte_highs) == 0) {
        p += 8;
        continue;
      }
    }
    if (*p < 0x80) {
      ++p;
      continue;
    }
    std::size_t length = 0;
    if (!detail::utf8_sequence(p, end, length)) return false;
    p += length;
  }
  return true;
}

// Appends `bytes` as UTF-8 text, each invalid sequence (the longest valid start of one) replaced
// by one U+FFFD: the one lossy decoding of outside bytes (paths, git output, program output).
inline void append_lossy_utf8(std::string& out, std::string_view bytes) {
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
    if (detail::utf8_sequence(p, end, length)) {
      p += length;
      continue;
    }
    out.append(bytes.data() + (plain - begin), static_cast<std::size_t>(p - plain));
    out.append("\xEF\xBF\xBD");
    p += length;
    plain = p;
  }
  out.append(bytes.data() + (plain - begin), static_cast<std::size_t>(end - plain));
}

inline std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_lossy_utf8(out, bytes);
  return out;
}

}  // namespace json
