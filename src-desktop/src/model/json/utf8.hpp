#pragma once

// Byte-level helpers shared by the reader and the writer. The checks of UTF-8 sequences are
// base/text.hpp's.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/text.hpp"

namespace json::detail {

using base::detail::byte_highs;
using base::detail::byte_ones;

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

}  // namespace json::detail
