#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "os/fd.hpp"

// Child processes: one utility for every child the application starts.
//
// Rules that hold for every child:
// - the program gets an argument vector, never a shell string;
// - descriptors other than its standard streams are closed in the child, whatever the parent has
//   open, and signal dispositions and the signal mask are reset to their defaults;
// - standard streams not chosen otherwise are the null device (a child writing to our standard output
//   would corrupt the main window's bridge);
// - nothing else in the process may reap children it did not start (no waitpid(-1), SIGCHLD never
//   set to SIG_IGN): the pidfd-based waits rely on being the only reaper of their own children;
// - SIGPIPE is ignored process-wide from the first spawn with a piped standard input, so that writing
//   to a child that has stopped reading gives EPIPE instead of ending this process.
//
// A child that must not outlive this process (an agent that would go on editing files after a
// crash) asks for a parent-death signal. The kernel sends it when the THREAD that forked the child
// ends, not the process; such children are therefore forked by one thread of this utility that
// lives as long as the process, never by the calling thread (a pool thread that later ends would
// take its children with it).
namespace os {

struct ProcessError {
  enum class Kind {
    NotFound,        // no such program (on PATH, or at the path given)
    SpawnFailed,     // the system refused to start it; `code` holds errno
    InvalidCommand,  // the command cannot be passed to the system as given
    TimedOut,        // it did not finish within `timeout` and was killed
    Io,              // talking to or waiting for it failed; `code` holds errno
  };

  Kind kind = Kind::Io;
  std::string program;
  int code = 0;
  // Kind::SpawnFailed: the working folder when that was the problem; Kind::InvalidCommand: what is
  // wrong; Kind::Io: what was being done ("read the output of", "wait for", ...).
  std::string detail;
  std::chrono::milliseconds timeout{0};

  // The text the user sees, a full sentence.
  std::string message() const;
};

// How a child ended.
struct ExitStatus {
  enum class Kind { Exited, Signaled };
  Kind kind = Kind::Exited;
  int value = 0;  // the exit code or the signal number

  static ExitStatus exited(int code) { return {Kind::Exited, code}; }
  static ExitStatus signaled(int signal) { return {Kind::Signaled, signal}; }

  bool success() const { return kind == Kind::Exited && value == 0; }
  std::optional<int> code() const { return kind == Kind::Exited ? std::optional(value) : std::nullopt; }
  std::optional<int> signal() const { return kind == Kind::Signaled ? std::optional(value) : std::nullopt; }
  // "exit code 3", "signal SIGKILL (9)".
  std::string text() const;

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

enum class Stdio {
  Null,     // the null device
  Piped,    // a pipe whose other end the Child holds
  Inherit,  // this process's own stream
};

class Child;

class Command {
 public:
  explicit Command(std::string program) : program_(std::move(program)) {}

  Command& arg(std::string value) {
    args_.push_back(std::move(value));
    return *this;
  }
  template <typename Range>
  Command& args(const Range& values) {
    for (const auto& value : values) args_.emplace_back(value);
    return *this;
  }
  Command& args(std::initializer_list<std::string> values) { return args<std::initializer_list<std::string>>(values); }

  Command& current_dir(std::filesystem::path folder) {
    current_dir_ = std::move(folder);
    return *this;
  }

  // Environment: the inherited one (or none after env_clear), then the changes in the order made; a
  // later change of the same name wins.
  Command& env(std::string name, std::string value) {
    env_changes_.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Command& env_remove(std::string name) {
    env_changes_.emplace_back(std::move(name), std::nullopt);
    return *this;
  }
  Command& env_clear() {
    env_clear_ = true;
    env_changes_.clear();
    return *this;
  }

  Command& std_in(Stdio mode) {
    std_in_ = mode;
    return *this;
  }
  Command& std_out(Stdio mode) {
    std_out_ = mode;
    return *this;
  }
  Command& std_err(Stdio mode) {
    std_err_ = mode;
    return *this;
  }

  // Makes the child the leader of a new process group (group id = its pid), so that kill_group ends
  // it together with everything it started.
  Command& own_process_group(bool on = true) {
    own_group_ = on;
    return *this;
  }

  // Runs the child in a session of its own with the pseudo-terminal slave at `slave` as its
  // controlling terminal and as its standard input, output and error (the stream modes are then
  // not used). The child leads the session and its process group (group id = session id = its
  // pid), so kill_group reaches the group; what it starts in other groups of the session is the
  // caller's to end. The slave is opened in the child after it has left this process's session,
  // which makes it the session's controlling terminal, and passes exec as 0-2 only.
  Command& controlling_terminal(std::filesystem::path slave) {
    terminal_ = std::move(slave);
    return *this;
  }

  // Kills the child (SIGKILL, the child alone) when its Child is dropped before it was reaped, so
  // that an abandoned command does not run on.
  Command& kill_on_drop(bool on = true) {
    kill_on_drop_ = on;
    return *this;
  }

  // Has the kernel send `signal` to the child when this process ends, however it ends (a crash,
  // SIGKILL). Only the child itself gets it: what the child starts is the caller's to find. A
  // set-user-id program loses it at exec. 0: none (the default).
  Command& parent_death_signal(int signal) {
    parent_death_signal_ = signal;
    return *this;
  }

  const std::string& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }
  const std::optional<Stdio>& std_in_mode() const { return std_in_; }
  const std::optional<Stdio>& std_out_mode() const { return std_out_; }
  const std::optional<Stdio>& std_err_mode() const { return std_err_; }

  // Starts the child. A program name without "/" is looked up on this process's PATH (not on a PATH
  // given with env(): resolve the program first when that matters). A program that
  // is not there gives Kind::NotFound; a working folder that cannot be entered gives Kind::SpawnFailed
  // naming the folder.
  std::expected<Child, ProcessError> spawn() const;

 private:
  std::string program_;
  std::vector<std::string> args_;
  std::optional<std::filesystem::path> current_dir_;
  bool env_clear_ = false;
  std::vector<std::pair<std::string, std::optional<std::string>>> env_changes_;
  std::optional<Stdio> std_in_;
  std::optional<Stdio> std_out_;
  std::optional<Stdio> std_err_;
  bool own_group_ = false;
  bool kill_on_drop_ = false;
  int parent_death_signal_ = 0;
  std::optional<std::filesystem::path> terminal_;
};

// A started child. Signals go through its pidfd, so they never reach another process that later got
// the same pid.
//
// Reaping: wait() and try_wait() reap it and keep the status. A Child dropped before it was reaped is
// killed first when the command asked for kill_on_drop; either way its pipe ends are closed and it is
// handed to a process-wide reaper thread that reaps it when it ends, so no zombie stays behind.
//
// One Child is used by one task at a time, except kill() and kill_group(), which any thread may call
// while another waits.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // The process group the child leads, when the command asked for one.
  std::optional<pid_t> process_group() const { return own_group_ ? std::optional(pid_) : std::nullopt; }
  int pidfd() const { return pidfd_.get(); }
  const std::string& program() const { return program_; }

  // This side of the piped streams (empty for streams that are not piped). Move them out to hand them
  // over; dropping the standard input end gives the child end of file.
  Fd& std_in() { return in_; }
  Fd& std_out() { return out_; }
  Fd& std_err() { return err_; }

  // The status if the child has ended (reaping it), an empty optional while it runs.
  std::expected<std::optional<ExitStatus>, ProcessError> try_wait();

  // Whether the child has ended, without reaping it: until it is reaped its pid, and so its
  // process group and session ids, cannot be given to another process.
  std::expected<bool, ProcessError> has_ended() const;

  // Waits for the end without blocking a thread of the executor it runs on, and reaps. The Child must
  // outlive the wait.
  boost::asio::awaitable<std::expected<ExitStatus, ProcessError>> wait();

  // Sends `signal` to the child. A child that has already ended is not an error.
  std::expected<void, ProcessError> kill(int signal = SIGKILL) const;
  // Sends `signal` to the child's own process group; refused when it has none (that would hit our own
  // group). A group that no longer exists is not an error.
  std::expected<void, ProcessError> kill_group(int signal = SIGKILL) const;

  // The status once reaped.
  const std::optional<ExitStatus>& status() const { return status_; }

 private:
  friend class Command;
  Child() = default;

  pid_t pid_ = 0;
  Fd pidfd_;
  Fd in_;
  Fd out_;
  Fd err_;
  bool own_group_ = false;
  bool kill_on_drop_ = false;
  std::optional<ExitStatus> status_;
  std::string program_;
};

// `text` as one word of a POSIX shell: single-quoted, an inner single quote written as '\''. For the
// few places where running a shell command line is the job (the user's shell, a login shell).
std::string shell_word(std::string_view text);

// Sends `signal` to process group `group`. Ids 0 and 1 are refused (0 would mean our own group). A
// group that no longer exists is not an error.
std::expected<void, ProcessError> kill_process_group(pid_t group, int signal = SIGKILL);

// The bounds of one run. The defaults suit a well-behaved program whose whole answer matters (git,
// the GitHub tool); the switches below serve programs that may hang, chatter or linger (the user's
// login shell and its start-up files, an agent asked one question).
struct RunLimits {
  // Bytes kept of each of standard output and standard error; the rest is read and dropped.
  std::size_t max_output_bytes = 16 * 1024 * 1024;
  // Past this the child is killed (its whole group when it has one) and the run fails with TimedOut.
  std::optional<std::chrono::milliseconds> timeout;
  // Bytes fed to standard input, which is then closed. Without them standard input is the command's
  // choice (the null device by default).
  std::optional<std::string> input;

  // Called with the child's process id once it has started, before any of its output is read.
  std::function<void(pid_t)> on_start;
  // Output past max_output_bytes ends the run at once: the child is killed instead of being read
  // to its end, and Output says which stream was cut.
  bool stop_past_limit = false;
  // The end of standard output ends the run: the child is killed then instead of being awaited, for
  // a program that may linger after it has said everything. Output::status then says how it ended
  // after the kill.
  bool stop_at_output_end = false;
  // A child that stops reading before it has all of `input` ends the run: it is killed and the run
  // fails (Io, EPIPE). Without it that is the child's own business.
  bool input_required = false;
  // A time-out answers what was read before it (Output::timed_out, the status after the kill)
  // instead of failing with TimedOut.
  bool answer_on_time_out = false;
  // Nothing the child started outlives the run: however the run ends, its caller's abandoning it
  // included, what is left of the child's process group is killed. Its exit is awaited without
  // reaping first, so the group id cannot have been handed on. The command must ask for its own
  // process group.
  bool end_group = false;
};

struct Output {
  ExitStatus status;
  std::string out;  // standard output
  std::string err;  // standard error
  bool out_truncated = false;
  bool err_truncated = false;
  bool timed_out = false;  // only with RunLimits::answer_on_time_out
};

// Runs the command to its end: feeds the input, captures standard output and standard error at the
// same time (each stream that the command did not set otherwise is piped), then reaps the child. A
// child that exits while something it started still holds its output open is waited for until that
// closes too (or the time-out). Dropping the run before it ends drops the Child (see kill_on_drop);
// a run its caller cancels ends the same way and hands the cancellation (operation_aborted) on.
boost::asio::awaitable<std::expected<Output, ProcessError>> run(Command command, RunLimits limits = {});

// The same for code that may block its thread: the blocking pool and start-up.
std::expected<Output, ProcessError> run_blocking(Command command, RunLimits limits = {});

}  // namespace os
