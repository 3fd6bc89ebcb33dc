#pragma once

// Standard Base64 (RFC 4648 section 4, with padding) for the byte bodies of the bridge.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

std::string base64_encode(std::span<const std::uint8_t> bytes);
// Empty on any character outside the alphabet, a wrong length or misplaced padding.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace shell
