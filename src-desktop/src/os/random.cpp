/*
 * Reads kernel randomness into a caller's buffer, in chunks until it is full, and formats 16 bytes
 * as version-4 UUID text.
 */
#include "os/random.hpp"

#include <unistd.h>

#include <algorithm>

namespace os {

bool random_bytes(std::span<std::uint8_t> out) {
  // getentropy serves at most 256 bytes a call.
  while (!out.empty()) {
    const std::size_t n = std::min<std::size_t>(out.size(), 256);
    if (::getentropy(out.data(), n) != 0) return false;
    out = out.subspan(n);
  }
  return true;
}

std::string uuid_v4_text(std::array<std::uint8_t, 16> b) {
  // Keeps the low nibble and forces the high nibble to 4 (0xA7 becomes 0x47); the next line forces
  // the top two bits of byte 8 to binary 10.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // A dash goes before bytes 4, 6, 8 and 10.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(digits[b[i] >> 4]);
    text.push_back(digits[b[i] & 0x0F]);
  }
  return text;
}

}  // namespace os
