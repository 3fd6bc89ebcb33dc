/*
 * Computes SipHash over one byte string, with caller-chosen compression and finalisation round
 * counts and a 128-bit key given as two 64-bit halves. State carries the four lanes. hash seeds
 * them from the key, feeds every input word through compress, then runs the finalisation rounds
 * and folds the lanes together by XOR.
 */
#include "git/siphash.hpp"

#include <cstddef>

namespace git::siphash {

namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }

  void compress(std::uint64_t m, int rounds) {
    v3 ^= m;
    for (int i = 0; i < rounds; ++i) round();
    v0 ^= m;
  }
};

std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) m |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return m;
}

}  // namespace

std::uint64_t hash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) s.compress(load_le(p + i, 8), c_rounds);
  // The last word holds the leftover 0 to 7 bytes in its low bytes and the input length modulo 256
  // in its top byte. For example, 11 bytes give bytes 8 to 10 plus 11 << 56.
  std::uint64_t last = load_le(p + whole, bytes.size() - whole);
  last |= static_cast<std::uint64_t>(bytes.size() & 0xff) << 56;
  s.compress(last, c_rounds);
  s.v2 ^= 0xff;
  for (int i = 0; i < d_rounds; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace git::siphash
