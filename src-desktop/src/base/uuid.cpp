#include "base/uuid.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>

namespace base {

namespace {

// Opens the device and reads until the bytes are full, retrying interrupted reads. False when it does not
// open; a read error or end of file stops early and leaves the rest of the bytes as they were (zero).
bool read_device(const std::string& path, std::span<std::uint8_t> out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return true;
}

// The clock's nanoseconds in bytes 0-7 and a per-process counter after byte 8, which carries the
// variant bits.
std::array<std::uint8_t, 16> clock_and_counter() {
  static std::atomic<std::uint64_t> counter{0};
  std::timespec ts{};
  (void)std::timespec_get(&ts, TIME_UTC);
  const std::uint64_t nanos =
      static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
  const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  std::array<std::uint8_t, 16> b{};
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(nanos >> (8 * i));
  for (int i = 0; i < 7; ++i) b[9 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return b;
}

// The wall clock's milliseconds since 1970; a clock set before 1970 counts as 0.
std::uint64_t wall_clock_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

bool random_bytes(std::span<std::uint8_t> out) {
  // getentropy serves at most 256 bytes a call.
  while (!out.empty()) {
    const std::size_t n = std::min<std::size_t>(out.size(), 256);
    if (::getentropy(out.data(), n) != 0) return false;
    out = out.subspan(n);
  }
  return true;
}

std::string uuid_v4_text(std::array<std::uint8_t, 16> b) {
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(digits[b[i] >> 4]);
    text.push_back(digits[b[i] & 0x0F]);
  }
  return text;
}

std::optional<std::string> kernel_uuid() {
  std::array<std::uint8_t, 16> bytes{};
  if (!random_bytes(bytes)) return std::nullopt;
  return uuid_v4_text(bytes);
}

std::string distinct_uuid(RandomSource random) {
  std::array<std::uint8_t, 16> bytes{};
  if (!random(bytes)) bytes = clock_and_counter();
  return uuid_v4_text(bytes);
}

std::string random_uuid() {
  static const detail::UuidSources sources = detail::default_uuid_sources();
  return detail::random_uuid(sources);
}

namespace detail {

UuidSources default_uuid_sources() { return {&random_bytes, "/dev/urandom", &wall_clock_ms}; }

std::string random_uuid(const UuidSources& sources) {
  std::array<std::uint8_t, 16> bytes{};
  if (!sources.kernel(bytes)) {
    // A failed attempt may have written part of the buffer; the fallbacks start from zeros.
    bytes.fill(0);
    if (!read_device(sources.device, bytes)) {
      const std::uint64_t ms = sources.clock_ms();
      for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(ms >> (8 * i));
    }
  }
  return uuid_v4_text(bytes);
}

}  // namespace detail

}  // namespace base
