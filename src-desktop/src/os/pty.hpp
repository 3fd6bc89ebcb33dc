#pragma once

// Pseudo-terminals: the master side stays in this process, the slave side is reached by its path
// and given to a child as its controlling terminal (Command::controlling_terminal).
//
// The master is opened close-on-exec and non-blocking: a copy leaked into another child would keep
// the terminal open after its own shell has gone, and the one thread that reads and writes it
// waits in poll() rather than in read().

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "os/fd.hpp"

namespace os {

// Characters; pixel sizes are always 0.
struct TerminalSize {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
};

struct Pty {
  Fd master;               // close-on-exec, non-blocking
  std::string slave_path;  // "/dev/pts/N"
};

// A new pseudo-terminal of `size`; errno on failure.
std::expected<Pty, int> open_pty(TerminalSize size);

// Gives the terminal a new size; the foreground process group gets SIGWINCH. errno on failure.
std::expected<void, int> resize_pty(int master, TerminalSize size);

// The terminal's foreground process group; none when it has none or cannot be asked.
std::optional<pid_t> foreground_group(int master);

}  // namespace os
