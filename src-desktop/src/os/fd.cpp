#include "os/fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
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

bool write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ::ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Fd open_pidfd(pid_t pid) noexcept {
  // pidfd_open gives its descriptor close-on-exec without being asked.
  return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

bool signal_pidfd(int pidfd, int signal) noexcept {
  return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
}

bool pidfd_ended(int pidfd) noexcept {
  ::pollfd polled{pidfd, POLLIN, 0};
  const int ready = ::poll(&polled, 1, 0);
  return ready > 0 || (ready < 0 && errno != EINTR);
}

}  // namespace os
