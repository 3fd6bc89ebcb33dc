/*
 * Checks that a descriptor names a regular file, and reads from it up to a cap, retrying any read
 * that a signal interrupted.
 */
#include "agent/html_render/regular_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace agent::html_render {

std::optional<std::uint64_t> regular_file_size(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(status.st_size);
}

std::optional<std::string> read_at_most(int fd, std::size_t cap) {
  std::string bytes;
  std::array<char, 65536> chunk;
  while (bytes.size() < cap) {
    // Each read asks only for what the cap still allows, so the result never passes it.
    const ssize_t n = ::read(fd, chunk.data(), std::min(chunk.size(), cap - bytes.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace agent::html_render
