/*
 * Checks that brotli_decompress reverses the library's own encoder for empty, small, large and
 * patterned inputs, and that it gives no value for input that is empty, not Brotli, cut short or
 * followed by extra bytes. The test data is compressed here, and the helper asserts that the
 * encoder succeeded.
 */
#include "lib/context/brotli.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace lib_context_brotli_test {

namespace {

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& in) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(in.size()) + 16);
  std::size_t size = out.size();
  EXPECT_EQ(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                                  in.data(), &size, out.data()),
            BROTLI_TRUE);
  out.resize(size);
  return out;
}

TEST(BrotliDecompress, RestoresTheOriginalBytes) {
  std::vector<std::uint8_t> binary(4096);
  // The formula fills the buffer with a varying pattern, unlike the repeated-byte input listed
  // just above it.
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<std::uint8_t>((i * 7919) >> 3);
  const std::vector<std::vector<std::uint8_t>> originals = {
      {},                                      // an empty file is a one-byte stream
      bytes_of("<!DOCTYPE html><p>hi</p>"),    // smaller than its stream
      std::vector<std::uint8_t>(1 << 20, 'a'),  // needs the buffer to grow many times
      binary,
  };
  for (const auto& original : originals) {
    const auto out = context::brotli_decompress(compress(original));
    ASSERT_TRUE(out.has_value()) << original.size();
    EXPECT_EQ(*out, original);
  }
}

TEST(BrotliDecompress, DamagedStreamsGiveNothing) {
  // A long repeated run keeps the stream above 4 bytes, so cutting one byte still leaves a
  // non-empty, truncated stream.
  const auto good = compress(bytes_of(std::string(2000, 'x') + "tail of a page"));
  ASSERT_GT(good.size(), 4u);

  auto truncated = good;
  // Both damaged forms differ from the good stream by exactly one byte: one ends it early and the
  // other adds a byte after it.
  truncated.pop_back();
  auto trailing = good;
  trailing.push_back(0);

  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
      {"empty input", {}},
      {"not brotli", bytes_of("<!DOCTYPE html>plain text, never compressed")},
      {"truncated", truncated},
      {"bytes after the stream", trailing},
  };
  for (const auto& [name, input] : cases) {
    EXPECT_FALSE(context::brotli_decompress(input).has_value()) << name;
  }
}

}  // namespace

}  // namespace lib_context_brotli_test
