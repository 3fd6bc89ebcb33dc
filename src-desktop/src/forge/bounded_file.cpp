/*
 * Reads a whole small file under a byte bound: it opens without blocking (refusing a final
 * symbolic link on request), checks on the open descriptor that the file is regular and no larger
 * than the bound, then reads it in 64 KiB chunks, checking the bound again as data arrives.
 */
#include "forge/bounded_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "os/fd.hpp"

namespace forge {

std::expected<std::optional<std::string>, std::error_code> read_bounded_file(const std::filesystem::path& file,
                                                                            std::size_t max_bytes, Links links) {
  const auto failure = [](int code) { return std::unexpected(std::error_code(code, std::system_category())); };
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (links == Links::refuse) flags |= O_NOFOLLOW;
  os::Fd fd(::open(file.c_str(), flags));
  if (!fd) {
    // A missing file is no error: the caller gets an empty optional.
    if (errno == ENOENT) return std::optional<std::string>();
    return failure(errno);
  }
  struct ::stat entry {};
  // Checking the open descriptor, not the path, judges the very file that is then read.
  if (::fstat(fd.get(), &entry) != 0) return failure(errno);
  if (!S_ISREG(entry.st_mode)) return failure(EINVAL);
  // With max_bytes 1000, a size of 1001 fails here before any read.
  if (entry.st_size < 0 || static_cast<std::uint64_t>(entry.st_size) > max_bytes) return failure(EFBIG);

  std::string contents;
  contents.reserve(static_cast<std::size_t>(entry.st_size));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A read interrupted by a signal is retried, not reported.
      if (errno == EINTR) continue;
      return failure(errno);
    }
    if (n == 0) break;
    // The file may have grown since it was measured.
    if (contents.size() + static_cast<std::size_t>(n) > max_bytes) return failure(EFBIG);
    contents.append(buffer, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(contents));
}

}  // namespace forge
