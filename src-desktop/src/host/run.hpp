#pragma once

// A child process run under a deadline and an output cap, for questions asked of programs that
// may hang or chatter: the user's login shell above all, whose start-up files are the user's own.
//
// The child always leads a process group of its own, reads the null device and writes its errors
// there. However the run ends (the output ended, the child exited, the deadline passed, the output
// grew past the cap, or the caller abandoned the run), the whole group is killed with SIGKILL and
// the child reaped, so nothing the child started outlives the run. The group is signalled while the
// child is not yet reaped, so its id cannot have been handed to another group.
//
// It is os::run with the switches for such programs (os::RunLimits), in the host's own terms.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "os/process.hpp"

namespace host {

struct Bounds {
  // Reading and waiting together; past it the group is killed.
  std::chrono::steady_clock::duration time_limit = std::chrono::seconds(5);
  // More bytes of output than this fail the run (what was read is dropped).
  std::size_t max_output = 1024 * 1024;
  // Without capture standard output is the null device and only the exit is awaited.
  bool capture_output = true;
  // False: the end of the output ends the run; the exit status is not awaited nor reported.
  bool wait_for_exit = true;
  // Called with the child's process id once it has started.
  std::function<void(pid_t)> on_start;
};

struct Captured {
  std::string output;                    // what was read, invalid UTF-8 replaced by U+FFFD
  std::optional<os::ExitStatus> status;  // when the exit was awaited and came in time
  bool timed_out = false;                // the deadline passed; `output` is what came before it
};

enum class RunFailure {
  not_started,        // the program could not be started
  output_too_large,   // more output than Bounds::max_output
  failed,             // waiting for or reading from the child failed
};

// Runs `command` (its standard streams, process group and kill-on-drop are set here) within
// `bounds`.
boost::asio::awaitable<std::expected<Captured, RunFailure>> run_bounded(os::Command command, Bounds bounds);

// The same on the calling thread, with an event loop of its own that starts no thread: for the
// start-up, before the runtime exists.
std::expected<Captured, RunFailure> run_bounded_blocking(os::Command command, Bounds bounds);

}  // namespace host
