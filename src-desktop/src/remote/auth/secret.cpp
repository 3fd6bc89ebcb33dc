/*
 * Makes secrets as 64 hex digits from 32 random bytes, and hashes text with SHA-256 into a Digest.
 */
#include "remote/auth/secret.hpp"

#include <openssl/sha.h>

#include "base/uuid.hpp"

namespace remote::auth {

std::expected<std::string, std::string> secret() {
  std::array<std::uint8_t, 32> bytes{};
  if (!base::random_bytes(bytes)) return std::unexpected(std::string(no_token_text));
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(64);
  for (const auto byte : bytes) {
    // The high nibble is written first, so the byte 0xa7 becomes "a7".
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

Digest digest(std::string_view text) {
  Digest out{};
  ::SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

}  // namespace remote::auth
