#pragma once

// SHA-256, for the fingerprints the git layer compares (discarded files, remote addresses). Kept
// here because the layer links no crypto library and needs nothing beyond the digest.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace git {

class Sha256 {
 public:
  Sha256();
  void update(std::string_view bytes);
  // The digest; the object must not be updated afterwards.
  std::array<std::uint8_t, 32> finish();
  // The digest as 64 lower-case hexadecimal digits.
  std::string finish_hex();

 private:
  void block(const std::uint8_t* p);

  std::array<std::uint32_t, 8> state_;
  std::array<std::uint8_t, 64> buffer_{};
  std::size_t buffered_ = 0;
  std::uint64_t length_ = 0;  // bytes hashed so far
};

std::string sha256_hex(std::string_view bytes);

}  // namespace git
