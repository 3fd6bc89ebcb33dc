#pragma once

// The secrets of remote access: access tokens and session keys, both 32 bytes of the kernel's
// entropy written as 64 lower-case hexadecimal digits, and the SHA-256 digest that is all the
// server keeps of them. There is no fallback source: without entropy there is no secret.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace remote::auth {

inline constexpr std::string_view no_token_text = "Could not generate an access token.";

using Digest = std::array<std::uint8_t, 32>;

// A fresh secret, or `no_token_text` when the kernel gives no entropy.
std::expected<std::string, std::string> secret();

Digest digest(std::string_view text);

// Where secrets come from; tests replace it to reach the failures.
using SecretSource = std::expected<std::string, std::string> (*)();

}  // namespace remote::auth
