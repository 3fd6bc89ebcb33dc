#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace os {

// Fills `out` from the kernel's random source. False only when the kernel refuses (it does not block
// once the pool is initialised, which happens early in boot).
bool random_bytes(std::span<std::uint8_t> out);

// Writes 16 bytes as a version-4 UUID: the version and variant bits are set, then 36 lower-case hex
// digits in groups of 8-4-4-4-12.
std::string uuid_v4_text(std::array<std::uint8_t, 16> bytes);

}  // namespace os
