#pragma once

// SipHash with a chosen number of compression and finalisation rounds, over one byte string.

#include <cstdint>
#include <string_view>

namespace git::siphash {

std::uint64_t hash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

// SipHash-1-3 with both keys zero.
inline std::uint64_t hash13(std::string_view bytes) { return hash(1, 3, 0, 0, bytes); }

}  // namespace git::siphash
