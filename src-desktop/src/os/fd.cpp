#include "os/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace os {

void Fd::reset(int fd) noexcept {
  const int old = std::exchange(fd_, fd);
  // close() is not retried on EINTR: on Linux the descriptor is released either way, and a retry
  // could close a descriptor another thread has just been given.
  if (old >= 0 && old != fd) ::close(old);
}

bool open_closed_standard_descriptors() noexcept {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: `fd` itself, since those below it are open by now. Not close-on-exec,
    // like any standard stream.
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened < 0) return false;
    if (opened != fd) {
      const int moved = ::dup2(opened, fd);
      ::close(opened);
      if (moved < 0) return false;
    }
  }
  return true;
}

}  // namespace os
