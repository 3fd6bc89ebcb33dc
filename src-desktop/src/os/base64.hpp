#pragma once

// Standard Base64 (RFC 4648 section 4, with padding). Decoding accepts only the one canonical
// spelling of the bytes: the alphabet, a length that is a multiple of four, padding only at the end,
// and zero bits past the last byte.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace os {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
// The same into `out`, whose storage is reused: for a stream of large values encoded one after another.
void base64_encode_into(std::string_view bytes, std::string& out);

// Empty for any text that is not canonical Base64.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);
// The same, giving the bytes as a string.
std::optional<std::string> base64_decode_text(std::string_view text);

}  // namespace os
