/*
 * Checks that uuid_v4_text formats 16 bytes as a lowercase version-4 UUID and that random_bytes
 * fills whole buffers. Fixed byte patterns pin the forced version nibble and variant bits. A
 * thousand random ids check the layout and uniqueness.
 */
#include "os/random.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(Uuid, KnownBytesGiveTheVersionFourText) {
  std::array<std::uint8_t, 16> zeros{};
  std::array<std::uint8_t, 16> ones;
  ones.fill(0xFF);
  std::array<std::uint8_t, 16> counting;
  // Multiplying by 17 gives 0x00, 0x11 … 0xff. Byte 6 (0x66) becomes 0x46 because its high nibble
  // is forced to 4, while byte 8 (0x88) keeps its 8 because its top bits are already 10.
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(os::uuid_v4_text(zeros), "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(os::uuid_v4_text(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(os::uuid_v4_text(counting), "00112233-4455-4677-8899-aabbccddeeff");
}

TEST(Uuid, RandomTextsHaveTheLayoutAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::array<std::uint8_t, 16> bytes{};
    ASSERT_TRUE(os::random_bytes(bytes));
    const std::string text = os::uuid_v4_text(bytes);
    ASSERT_EQ(text.size(), 36u);
    for (std::size_t p = 0; p < text.size(); ++p) {
      // Dashes sit at offsets 8, 13, 18 and 23, splitting the 32 hex digits as 8-4-4-4-12.
      if (p == 8 || p == 13 || p == 18 || p == 23)
        EXPECT_EQ(text[p], '-') << text;
      else
        EXPECT_TRUE((text[p] >= '0' && text[p] <= '9') || (text[p] >= 'a' && text[p] <= 'f')) << text;
    }
    EXPECT_EQ(text[14], '4') << text;
    // The variant bits 10 limit the first digit of the fourth group to 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    seen.insert(text);
  }
  // The set drops duplicates, so any repeated id lowers the count below 1000.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(RandomBytes, FillsBuffersLongerThanOneKernelCall) {
  // getentropy serves 256 bytes a call; every block of a longer buffer must be filled.
  std::vector<std::uint8_t> bytes(1000, 0);
  ASSERT_TRUE(os::random_bytes(bytes));
  // A 250-byte block left all zero by chance is vanishingly unlikely, so a zero block means part
  // of the buffer was never filled.
  for (std::size_t start = 0; start < bytes.size(); start += 250) {
    const auto end = bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), start + 250));
    EXPECT_TRUE(std::any_of(bytes.begin() + static_cast<std::ptrdiff_t>(start), end, [](auto b) { return b != 0; }))
        << "block at " << start;
  }
}

}  // namespace
