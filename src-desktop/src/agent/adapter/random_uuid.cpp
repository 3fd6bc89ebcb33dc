#include "agent/adapter/random_uuid.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "agent/engine/time.hpp"
#include "os/random.hpp"

namespace agent::adapter {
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

std::uint64_t wall_clock_ms() { return engine::time::DateTimeUtc::now().as_ms(); }

}  // namespace

std::string random_uuid() {
  static const detail::UuidSources sources = detail::default_uuid_sources();
  return detail::random_uuid(sources);
}

namespace detail {

UuidSources default_uuid_sources() { return {&os::random_bytes, "/dev/urandom", &wall_clock_ms}; }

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
  return os::uuid_v4_text(bytes);
}

}  // namespace detail

}  // namespace agent::adapter
