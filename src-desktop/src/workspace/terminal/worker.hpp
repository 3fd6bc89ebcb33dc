#pragma once

// The I/O thread of one terminal session (private to the registry). The thread owns the master
// side of the session's pseudo-terminal and its child: it moves output into the shared output,
// writes queued input, applies size changes, notices the child's end, and ends the child when the
// session is stopped.
//
// A pass of its loop handles at most one control message, moves at most 128 KiB of output
// (16 reads of 8 KiB), writes once and asks whether the child has ended; between passes it waits
// in poll() on the master, the child's pidfd and the control channel's wake descriptor, at most
// one pass interval (10 ms). After the terminal hangs up (EIO, POLLHUP) the master leaves the
// poll set, so a terminal whose slave is closed cannot make the thread spin.
//
// The thread is detached and touches only what it owns (its Worker, the shared output, the stop
// flag and its channel end, all held by shared ownership), so it may still be ending a child while
// the application exits.
//
// Ending a child that still runs (the tear-down): SIGKILL to the terminal's foreground process
// group when it belongs to the child's session, to the child's own group, and to the child; then,
// once the child has died but before it is reaped (its pid keeps the session id reserved), SIGHUP
// to every process still in its session, as a terminal hang-up would have done: a killed shell
// cannot hang up its background jobs itself. Jobs that ignore SIGHUP (nohup) live on.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "os/fd.hpp"
#include "os/process.hpp"
#include "workspace/terminal/control.hpp"
#include "workspace/terminal/output.hpp"

namespace workspace::terminal {

inline constexpr std::size_t pending_input_limit = 65'536;

// The exit code shown for a status: the code, or 128 + the signal.
std::uint32_t exit_code(const os::ExitStatus& status);

class Worker {
 public:
  Worker(os::Fd master, os::Child child, SharedOutput output, std::shared_ptr<std::atomic<bool>> stop,
         ExitCallback on_exit, std::chrono::milliseconds pass);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  // The tear-down: ends and reaps the child unless its end is recorded already.
  ~Worker();

  // The loop, until the session ends; then the receiver is dropped and the Worker destroyed.
  static void run(ControlReceiver receiver, std::unique_ptr<Worker> worker);

 private:
  enum class Pass : std::uint8_t { go_on, end };

  // The passes, until the child has ended, a stop is asked or the senders are gone.
  void loop(ControlReceiver& receiver);

  void handle(Control message);
  // Moves waiting output into the shared output (at most 16 reads of 8 KiB).
  void drain_output();
  void write_pending();
  // Step 5 of a pass: the child's end recorded, or the loop must end for the tear-down.
  Pass check_child();
  // Waits for the master, the child or a control message, at most `limit`.
  void wait(const ControlReceiver* receiver, std::chrono::milliseconds limit);
  void finish(std::optional<std::uint32_t> code, bool io_error);
  void tear_down();
  bool stop_requested() const { return stop_->load(); }

  std::string pending_;
  os::Fd master_;
  os::Child child_;
  SharedOutput output_;
  std::shared_ptr<std::atomic<bool>> stop_;
  ExitCallback on_exit_;
  std::chrono::milliseconds pass_;
  bool finished_ = false;
  bool hung_up_ = false;
};

// Starts the session's detached thread, named "torva-terminal". False when no thread could be
// started: the worker has then been torn down here (its child ended, its exit callback called).
bool start_io_thread(ControlReceiver receiver, std::unique_ptr<Worker> worker);

}  // namespace workspace::terminal
