/*
 * Checks the version-4 UUID text and the random sources behind it. Fixed bytes show how the
 * version and variant bits are forced into bytes 6 and 8. Random runs check the 8-4-4-4-12 layout
 * and that results differ. detail::random_uuid is fed injected sources: a kernel function, a
 * device file and a clock. The fallback tests use them to show that the first source that serves
 * supplies the bytes, and that a failed kernel call's partial output is never kept. distinct_uuid
 * must stay unique across threads even when its source fails.
 */
#include "base/uuid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace base {
namespace base_uuid_test {
namespace {

std::uint64_t now_ms() {
  // Milliseconds since the Unix epoch from the system clock, used to bracket the clock fallback's
  // count.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

TEST(Uuid, KnownBytesGiveTheVersionFourText) {
  std::array<std::uint8_t, 16> zeros{};
  std::array<std::uint8_t, 16> ones;
  ones.fill(0xFF);
  std::array<std::uint8_t, 16> counting;
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i * 17);
  // Byte 6 keeps its low nibble under a 4 and byte 8 keeps its low six bits under binary 10: zeros
  // give 40 and 80, 0xFF gives 4f and bf, and the counting bytes 0x66 and 0x88 give 46 and 88.
  EXPECT_EQ(uuid_v4_text(zeros), "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(uuid_v4_text(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(uuid_v4_text(counting), "00112233-4455-4677-8899-aabbccddeeff");
}

TEST(Uuid, RandomTextsHaveTheLayoutAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::array<std::uint8_t, 16> bytes{};
    ASSERT_TRUE(random_bytes(bytes));
    const std::string text = uuid_v4_text(bytes);
    ASSERT_EQ(text.size(), 36u);
    for (std::size_t p = 0; p < text.size(); ++p) {
      // The hyphens sit at 0-based offsets 8, 13, 18 and 23; every other character must be a
      // lowercase hex digit.
      if (p == 8 || p == 13 || p == 18 || p == 23)
        EXPECT_EQ(text[p], '-') << text;
      else
        EXPECT_TRUE((text[p] >= '0' && text[p] <= '9') || (text[p] >= 'a' && text[p] <= 'f')) << text;
    }
    // Offset 14 is the high nibble of byte 6 (the version), and offset 19 is the high nibble of
    // byte 8, whose top bits 10 allow only 8, 9, a or b.
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    seen.insert(text);
  }
  // All 1000 texts went into a set, so a size of 1000 means no two were equal.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(RandomBytes, FillsBuffersLongerThanOneKernelCall) {
  // getentropy serves 256 bytes a call; every block of a longer buffer must be filled.
  std::vector<std::uint8_t> bytes(1000, 0);
  ASSERT_TRUE(random_bytes(bytes));
  // Each 250-byte block must hold a nonzero byte; a block of 250 random bytes being all zero is
  // vanishingly unlikely, while a block the source never wrote stays zero.
  for (std::size_t start = 0; start < bytes.size(); start += 250) {
    const auto end = bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), start + 250));
    EXPECT_TRUE(std::any_of(bytes.begin() + static_cast<std::ptrdiff_t>(start), end, [](auto b) { return b != 0; }))
        << "block at " << start;
  }
}

// The shape every result has, whatever its bytes came from.
void expect_uuid_shape(const std::string& u) {
  ASSERT_EQ(u.size(), 36u) << u;
  for (std::size_t i = 0; i < u.size(); ++i) {
    // Positions here count from 1, so 9, 14, 19 and 24 are the same hyphen places as the 0-based
    // 8, 13, 18 and 23 above.
    const std::size_t pos = i + 1;  // counting from 1
    if (pos == 9 || pos == 14 || pos == 19 || pos == 24) {
      EXPECT_EQ(u[i], '-') << u;
    } else {
      EXPECT_TRUE((u[i] >= '0' && u[i] <= '9') || (u[i] >= 'a' && u[i] <= 'f')) << u;
    }
  }
  EXPECT_EQ(u[14], '4') << u;
  EXPECT_NE(std::string_view("89ab").find(u[19]), std::string_view::npos) << u;
}

TEST(RandomUuid, HasVersion4ShapeAndDiffers) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string u = random_uuid();
    expect_uuid_shape(u);
    EXPECT_TRUE(seen.insert(u).second) << "repeated " << u;
  }
}

// A kernel source that writes byte i as i and succeeds, so the expected text can be worked out by
// hand.
bool kernel_counting(std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i);
  return true;
}

// A source that fails after writing part of the buffer: the fallbacks must not keep those bytes.
bool kernel_failing(std::span<std::uint8_t> out) {
  std::fill(out.begin(), out.end(), std::uint8_t{0xEE});
  return false;
}

// A fixed clock count, so the clock fallback's expected text is known.
std::uint64_t clock_fixed() { return 0x0123456789ABCDEF; }

class RandomUuidFallback : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so it needs the string's writable buffer; a
    // failed ASSERT here stops the test before it runs.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-uuid-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string file_with(std::string_view name, std::string_view bytes) {
    const auto path = dir_ / name;
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // any source reads the path.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path.string();
  }
  std::string missing() const { return (dir_ / "no-such-device").string(); }

  std::filesystem::path dir_;
};

TEST_F(RandomUuidFallback, TakesBytesFromTheFirstSourceThatServes) {
  struct Case {
    const char* name;
    bool (*kernel)(std::span<std::uint8_t>);
    std::string device;
    std::string_view want;
  };
  const Case cases[] = {
      // Kernel bytes 00..0f with byte 6 -> 0x46 and byte 8 -> 0x88.
      {"kernel", &kernel_counting, missing(), "00010203-0405-4607-8809-0a0b0c0d0e0f"},
      // The device is read for exactly 16 bytes.
      {"device", &kernel_failing,
       file_with("full", "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f!!"),
       "10111213-1415-4617-9819-1a1b1c1d1e1f"},
      // A short device leaves the remaining bytes zero; version and variant are still set.
      {"short device", &kernel_failing, file_with("short", "\xff\xff\xff\xff\xff"),
       "ffffffff-ff00-4000-8000-000000000000"},
      // Neither: the clock's millisecond count, little-endian, then zeros.
      {"clock", &kernel_failing, missing(), "efcdab89-6745-4301-8000-000000000000"},
  };
  for (const auto& c : cases) {
    // The same fixed clock is passed in every case, but only the last case, where the kernel fails
    // and the device path is missing, reaches it.
    const detail::UuidSources sources{c.kernel, c.device, &clock_fixed};
    EXPECT_EQ(detail::random_uuid(sources), c.want) << c.name;
  }
}

TEST_F(RandomUuidFallback, ClockBytesAreTheCurrentMillisecondCount) {
  // Starting from the default sources keeps the real clock, and only the kernel and the device are
  // made to fail.
  auto sources = detail::default_uuid_sources();
  sources.kernel = &kernel_failing;
  sources.device = missing();
  const std::uint64_t before = now_ms();
  const std::string u = detail::random_uuid(sources);
  const std::uint64_t after = now_ms();

  expect_uuid_shape(u);
  EXPECT_EQ(u.substr(24), "000000000000");
  // Bytes 0-5 hold the low 48 bits of the count, least significant first; today's count fits in them.
  const std::string hex = u.substr(0, 8) + u.substr(9, 4);
  std::uint64_t ms = 0;
  // The first 12 hex digits are bytes 0 to 5; reading from byte 5 down to byte 0 rebuilds the
  // little-endian count, so "efcdab896745" would give 0x456789abcdef.
  for (int i = 5; i >= 0; --i)
    ms = ms << 8 | std::stoull(hex.substr(2 * static_cast<std::size_t>(i), 2), nullptr, 16);
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
  EXPECT_EQ(u.substr(14, 4), "4000");  // bytes 6-7 are zero under the version bits
}

// Ids that name stored things stay distinct when the random source fails, also across threads.
TEST(DistinctUuid, StaysDistinctWithoutRandomSource) {
  // The unary plus turns the capture-less lambda into a plain function pointer, the same form as
  // the kernel functions above.
  const auto failing = +[](std::span<std::uint8_t> out) {
    std::fill(out.begin(), out.end(), std::uint8_t{0xAA});  // whatever a failed source left behind
    return false;
  };
  std::mutex m;
  std::set<std::string> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::vector<std::string> mine;
      // Each thread gathers its ids locally and takes the mutex only once to merge them, so the
      // generation calls themselves run concurrently.
      for (int i = 0; i < 1000; ++i) mine.push_back(distinct_uuid(failing));
      const std::lock_guard lock(m);
      for (auto& id : mine) seen.insert(std::move(id));
    });
  }
  for (auto& t : threads) t.join();
  // Four threads times 1000 ids each: a size of 4000 means no id repeated within or across
  // threads.
  EXPECT_EQ(seen.size(), 4000u);
  for (const auto& id : seen) expect_uuid_shape(id);
}

TEST(DistinctUuid, TakesTheSourceBytesWhenItServes) {
  EXPECT_EQ(distinct_uuid(&kernel_counting), "00010203-0405-4607-8809-0a0b0c0d0e0f");
}

TEST(KernelUuid, IsAVersion4Uuid) {
  const auto u = kernel_uuid();
  ASSERT_TRUE(u);
  expect_uuid_shape(*u);
  // Two successive kernel ids must differ.
  EXPECT_NE(kernel_uuid(), u);
}

}  // namespace
}  // namespace base_uuid_test
}  // namespace base
