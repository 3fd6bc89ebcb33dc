/*
 * Writes a captured picture to a new owner-only file: the parent folders are created first, O_EXCL
 * and O_NOFOLLOW refuse an existing file or a link, and a failed write or close unlinks the
 * partial file.
 */
#include "agent/browser/capture_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "os/fd.hpp"

namespace agent::browser_view {

std::expected<void, ViewError> save_capture(const std::filesystem::path& path, std::string_view bytes) {
  const auto failed = std::unexpected(ViewError::of(ViewError::Kind::capture_failed));
  if (!path.has_parent_path()) return failed;
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return failed;
  os::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return failed;
  // Close is checked too, as a write error can be reported only there.
  if (!os::write_all(fd.get(), bytes) || ::close(fd.release()) != 0) {
    ::unlink(path.c_str());
    return failed;
  }
  return {};
}

}  // namespace agent::browser_view
