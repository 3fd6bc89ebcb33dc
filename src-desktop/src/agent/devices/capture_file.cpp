/*
 * Creates the parent folders, opens the file exclusively, writes every byte and closes explicitly;
 * a failed write or close unlinks the file it made.
 */
#include "agent/devices/capture_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "os/fd.hpp"

namespace agent::devices {

bool save_capture(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return false;
  os::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return false;
  // release() takes the descriptor from Fd so that this close is checked.
  if (!os::write_all(fd.get(), bytes) || ::close(fd.release()) != 0) {
    ::unlink(path.c_str());
    return false;
  }
  return true;
}

}  // namespace agent::devices
