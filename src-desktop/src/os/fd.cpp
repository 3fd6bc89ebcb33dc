#include "os/fd.hpp"

#include <unistd.h>

namespace os {

void Fd::reset(int fd) noexcept {
  const int old = std::exchange(fd_, fd);
  // close() is not retried on EINTR: on Linux the descriptor is released either way, and a retry
  // could close a descriptor another thread has just been given.
  if (old >= 0 && old != fd) ::close(old);
}

}  // namespace os
