/*
 * Creates pseudo-terminals and works on their master side: open_pty opens the master, unlocks the
 * slave, reads the slave's path and sets the first size through resize_pty, while foreground_group
 * asks the master for its foreground process group.
 */
#include "os/pty.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace os {

std::expected<Pty, int> open_pty(TerminalSize size) {
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (!master) return std::unexpected(errno);
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return std::unexpected(errno);
  char name[128];
  // ptsname_r returns the error number itself instead of setting errno, so rc is passed on.
  if (int rc = ::ptsname_r(master.get(), name, sizeof name); rc != 0) return std::unexpected(rc);
  if (auto sized = resize_pty(master.get(), size); !sized) return std::unexpected(sized.error());
  return Pty{std::move(master), std::string(name)};
}

std::expected<void, int> resize_pty(int master, TerminalSize size) {
  struct winsize window {};
  window.ws_row = size.rows;
  window.ws_col = size.cols;
  if (::ioctl(master, TIOCSWINSZ, &window) != 0) return std::unexpected(errno);
  return {};
}

std::optional<pid_t> foreground_group(int master) {
  const pid_t group = ::tcgetpgrp(master);
  // tcgetpgrp gives -1 on failure, so zero or below counts as no group.
  if (group <= 0) return std::nullopt;
  return group;
}

}  // namespace os
