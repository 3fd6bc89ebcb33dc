#include "os/base64.hpp"

#include <array>
#include <cstring>

namespace os {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> make_table() {
  std::array<int, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
  return t;
}
constexpr std::array<int, 256> table = make_table();

// The four characters of three bytes are two lookups of twelve bits each in this table of
// character pairs.
constexpr std::array<std::array<char, 2>, 4096> make_pairs() {
  std::array<std::array<char, 2>, 4096> pairs{};
  for (int i = 0; i < 4096; ++i) pairs[i] = {alphabet[i >> 6], alphabet[i & 63]};
  return pairs;
}
constexpr std::array<std::array<char, 2>, 4096> pairs = make_pairs();

// Writes through a pointer into a string sized once, two characters at a time: a picture of a
// device view (hundreds of KiB) is encoded several times a second. The string's storage is reused
// when it is large enough.
void encode(const unsigned char* bytes, std::size_t size, std::string& out) {
  out.resize((size + 2) / 3 * 4);
  char* at = out.data();
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    std::memcpy(at, pairs[n >> 12].data(), 2);
    std::memcpy(at + 2, pairs[n & 0xFFF].data(), 2);
    at += 4;
  }
  const std::size_t rest = size - i;
  if (rest > 0) {
    std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) n |= std::uint32_t{bytes[i + 1]} << 8;
    *at++ = alphabet[(n >> 18) & 63];
    *at++ = alphabet[(n >> 12) & 63];
    *at++ = rest == 2 ? alphabet[(n >> 6) & 63] : '=';
    *at = '=';
  }
}

template <class Out>
bool decode(std::string_view text, Out& out) {
  if (text.size() % 4 != 0) return false;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=') {
        // Padding only at the end of the last group, and at most two.
        if (!last || k < 2) return false;
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad > 0) return false;
      v[k] = table[static_cast<unsigned char>(c)];
      if (v[k] < 0) return false;
    }
    // Only one spelling of the bytes is accepted: the bits past the last byte must be zero.
    if (pad == 2 && (v[1] & 0x0F) != 0) return false;
    if (pad == 1 && (v[2] & 0x03) != 0) return false;
    const std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                            (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    using Byte = typename Out::value_type;
    out.push_back(static_cast<Byte>((n >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<Byte>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<Byte>(n & 0xFF));
  }
  return true;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  encode(bytes.data(), bytes.size(), out);
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_encode_into(bytes, out);
  return out;
}

void base64_encode_into(std::string_view bytes, std::string& out) {
  encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out);
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  if (!decode(text, out)) return std::nullopt;
  return out;
}

std::optional<std::string> base64_decode_text(std::string_view text) {
  std::string out;
  if (!decode(text, out)) return std::nullopt;
  return out;
}

}  // namespace os
