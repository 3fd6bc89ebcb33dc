#include "git/runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include "runtime/on_strand.hpp"
#include "runtime/sync.hpp"

namespace git {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;

runtime::Semaphore READS(max_reads);

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::mutex timings_mutex;
RunnerTimings timings_value;

// ---- Children whose caller gave up ---------------------------------------------------------------

enum class Stop {
  run_to_end,  // let it finish, discarding its output
  kill,        // SIGKILL now
  terminate,   // SIGTERM now (git then removes its lock files), SIGKILL after the grace
};

// What an abandoned child keeps held until it has gone: its read permit, its write guard.
struct Held {
  std::optional<runtime::Semaphore::Permit> permit;
  std::optional<WriteGuard> guard;
};

// Signals the child, or its whole group when it leads one: what git started there (a fetch per
// remote, a transport helper, ssh) must stop with it.
void send(const os::Child& child, int signal) {
  if (child.process_group())
    (void)child.kill_group(signal);
  else
    (void)child.kill(signal);
}

// Waits (at most until `deadline`) until no process of `group` is left.
void await_group_end(pid_t group, std::chrono::steady_clock::time_point deadline) {
  while (::kill(-group, 0) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Drains what the child still writes (so it never blocks on a full pipe), stops it as asked, reaps
// it and only then lets go of what it held, so that the read bound and the write locks stay true
// for a git that is still running. A child that leads its own process group takes the group with
// it: once the child has ended, whatever is left of the group gets SIGKILL (while the unreaped
// child still holds the group's id) and is waited for, again before anything held is let go. Runs
// on a thread of its own: the caller's coroutine is gone or must not be held up.
void finish_child(os::Child child, Stop stop, Held held, std::chrono::milliseconds grace,
                  std::function<void()> done) noexcept {
  auto body = [](os::Child child, Stop stop, Held held, std::chrono::milliseconds grace,
                 std::function<void()> done) {
    if (stop == Stop::kill) send(child, SIGKILL);
    if (stop == Stop::terminate) send(child, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    bool killed = stop != Stop::terminate;
    std::vector<char> sink(64 * 1024);
    for (;;) {
      pollfd fds[3] = {
          {child.pidfd(), POLLIN, 0}, {child.std_out().get(), POLLIN, 0}, {child.std_err().get(), POLLIN, 0}};
      int wait_ms = -1;
      if (!killed) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        wait_ms = static_cast<int>(std::max<std::int64_t>(0, left.count()));
      }
      const int ready = ::poll(fds, 3, wait_ms);
      if (ready < 0 && errno != EINTR) break;
      if (ready == 0 && !killed) {
        send(child, SIGKILL);
        killed = true;
        continue;
      }
      if (fds[0].revents != 0) break;  // the child has ended
      for (int i = 1; i < 3; ++i) {
        if (fds[i].revents == 0) continue;
        os::Fd& fd = i == 1 ? child.std_out() : child.std_err();
        const ssize_t n = ::read(fd.get(), sink.data(), sink.size());
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) fd.reset();
      }
    }
    const std::optional<pid_t> group = child.process_group();
    if (group) (void)child.kill_group(SIGKILL);
    for (;;) {
      auto reaped = child.try_wait();
      if (!reaped || *reaped) break;
      pollfd fd{child.pidfd(), POLLIN, 0};
      ::poll(&fd, 1, -1);
    }
    if (group) await_group_end(*group, std::chrono::steady_clock::now() + grace);
    // Reaped: now the permit or the locks may go.
    held = Held{};
    if (done) done();
  };
  try {
    std::thread(body, std::move(child), stop, std::move(held), grace, std::move(done)).detach();
  } catch (...) {
    // No thread to spare: stop it at once. Dropping the child hands it to the process reaper.
    (void)child.kill(SIGKILL);
  }
}

// Owns a started child while the runner talks to it; if the runner's coroutine goes away before the
// child was reaped, hands the child on to finish_child.
class Running {
 public:
  Running(os::Child child, Stop stop, Held held) : child_(std::move(child)), stop_(stop), held_(std::move(held)) {}
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() {
    if (child_ && !child_->status()) abandon({});
  }

  os::Child& child() { return *child_; }

  // Hands the child on; `done` runs once it has been reaped and what it held is released.
  void abandon(std::function<void()> done) {
    if (!child_) return;
    auto child = std::move(*child_);
    child_.reset();
    finish_child(std::move(child), stop_, std::move(held_), runner_timings().write_stop_grace, std::move(done));
  }

 private:
  std::optional<os::Child> child_;
  Stop stop_;
  Held held_;
};

// ---- Talking to a child --------------------------------------------------------------------------

// A descriptor for Asio to watch, leaving the child's own open: should the runner be abandoned
// mid-read, the hand-off still has the pipe to drain.
// A failure to copy is recorded in `into`: an output that cannot be read must not pass for empty.
int watched_copy(const os::Fd& fd, std::error_code& failure) {
  if (!fd) return -1;
  const int copy = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) failure = std::error_code(errno, std::generic_category());
  return copy;
}

struct Stream {
  std::string bytes;
  std::error_code error;
};

// `fd` is a watched copy (or -1 when the stream is not piped).
awaitable<void> drain(int fd, std::size_t limit, Stream& into) {
  if (fd < 0) co_return;
  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, fd);
  std::vector<char> buffer(64 * 1024);
  while (into.bytes.size() < limit) {
    const std::size_t want = std::min(buffer.size(), limit - into.bytes.size());
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer.data(), want), use_tuple);
    into.bytes.append(buffer.data(), n);
    if (ec == asio::error::eof) co_return;
    if (ec) {
      into.error = ec;
      co_return;
    }
  }
}

awaitable<void> feed(os::Fd fd, const std::string* input, std::error_code& error) {
  if (!fd) co_return;
  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, fd.release());
  if (input && !input->empty()) {
    auto [ec, written] = co_await asio::async_write(stream, asio::buffer(*input), use_tuple);
    (void)written;
    if (ec) error = ec;
  }
  // Closing the stream gives git end of file.
}

struct Collected {
  Stream out;
  Stream err;
  std::error_code input_error;
  std::optional<std::expected<os::ExitStatus, os::ProcessError>> status;
};

// Feeds the input, reads both outputs to their end and waits for the child, all at once so that no
// pipe can fill up. On a strand of its own, since the parallel branches cancel each other.
awaitable<void> collect_on_strand(os::Child& child, const std::string* input, Collected& into) {
  using namespace asio::experimental::awaitable_operators;
  const int out = watched_copy(child.std_out(), into.out.error);
  const int err = watched_copy(child.std_err(), into.err.error);
  co_await (feed(std::move(child.std_in()), input, into.input_error) &&
            drain(out, std::numeric_limits<std::size_t>::max(), into.out) &&
            drain(err, std::numeric_limits<std::size_t>::max(), into.err));
  into.status = co_await child.wait();
}

awaitable<void> collect(os::Child& child, const std::string* input, Collected& into) {
  co_await runtime::on_strand(collect_on_strand(child, input, into));
}

// Standard error kept of a read whose output is cut: enough for any message git prints.
constexpr std::size_t error_kept = 64 * 1024;

// Reads to the end, keeping the first `keep` bytes: the writer never blocks on a full pipe. Ends
// early when the stream is closed.
awaitable<void> drain_keeping(std::optional<asio::posix::stream_descriptor>& stream, std::size_t keep,
                              Stream& into) {
  if (!stream) co_return;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await stream->async_read_some(asio::buffer(buffer), use_tuple);
    if (into.bytes.size() < keep) into.bytes.append(buffer.data(), std::min(n, keep - into.bytes.size()));
    if (ec == asio::error::eof) co_return;
    if (ec) {
      into.error = ec;
      co_return;
    }
  }
}

// Standard output up to one byte past `limit` (which tells a cut output from one that fits
// exactly). Past it, or when the pipe fails, git is killed and standard error is no longer read:
// what git started may go on holding that pipe open.
awaitable<void> drain_cut(os::Child& child, int fd, std::size_t limit, Stream& into,
                          std::optional<asio::posix::stream_descriptor>& errors) {
  const std::size_t want = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
  co_await drain(fd, want, into);
  if (into.bytes.size() <= limit && !into.error) co_return;
  if (!child.status()) (void)child.kill(SIGKILL);
  if (errors) {
    boost::system::error_code ignored;
    errors->close(ignored);
  }
}

awaitable<void> collect_cut_on_strand(os::Child& child, std::size_t limit, Collected& into) {
  using namespace asio::experimental::awaitable_operators;
  const int out = watched_copy(child.std_out(), into.out.error);
  const int err = watched_copy(child.std_err(), into.err.error);
  std::optional<asio::posix::stream_descriptor> errors;
  if (err >= 0) errors.emplace(co_await asio::this_coro::executor, err);
  co_await (drain_cut(child, out, limit, into.out, errors) && drain_keeping(errors, error_kept, into.err));
  into.status = co_await child.wait();
}

awaitable<void> collect_cut(os::Child& child, std::size_t limit, Collected& into) {
  co_await runtime::on_strand(collect_cut_on_strand(child, limit, into));
}

// Read through this_coro::cancellation_state, which (unlike awaiting a coroutine) does not throw
// once the caller has given up.
bool was_cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

[[noreturn]] void throw_aborted() { throw boost::system::system_error(asio::error::operation_aborted); }

GitError start_failure(const os::ProcessError& error) {
  // A working folder that could not be entered is named in the error's detail.
  std::optional<fs::path> folder;
  if (error.kind == os::ProcessError::Kind::SpawnFailed && !error.detail.empty()) folder = fs::path(error.detail);
  return spawn_failure(folder, error);
}

GitError wait_failure(const os::ProcessError& error) {
  return GitError::io(std::error_code(error.code != 0 ? error.code : EIO, std::generic_category()));
}

std::string exit_message(const os::ExitStatus& status) {
  return fmt::format("git exited with status {}", status_text(status));
}

// Runs a read command to its end. `permit` (if any) stays with git until it has been reaped.
Task<std::string> run_read(os::Command command, std::optional<std::string> input, Abandon abandon,
                           std::optional<runtime::Semaphore::Permit> permit) {
  if (input) command.std_in(os::Stdio::Piped);
  auto child = command.spawn();
  if (!child) co_return std::unexpected(start_failure(child.error()));
  Running running(std::move(*child), abandon == Abandon::kill ? Stop::kill : Stop::run_to_end,
                  Held{std::move(permit), std::nullopt});

  Collected got;
  try {
    co_await collect(running.child(), input ? &*input : nullptr, got);
  } catch (const boost::system::system_error&) {
    // Cancellation of the caller, or a failure to wait; told apart below.
  }
  if (was_cancelled(co_await asio::this_coro::cancellation_state)) throw_aborted();  // `running` hands git on
  if (!got.status) co_return std::unexpected(GitError::io_errno(EIO));
  if (!*got.status) co_return std::unexpected(wait_failure(got.status->error()));
  const os::ExitStatus status = **got.status;
  if (!status.success()) {
    std::string message = trimmed_text(got.err.bytes);
    if (message.empty()) message = exit_message(status);
    co_return std::unexpected(GitError::failed(std::move(message)));
  }
  if (got.out.error) co_return std::unexpected(GitError::io(got.out.error));
  co_return std::move(got.out.bytes);
}

}  // namespace

void set_runner_timings(RunnerTimings timings) {
  std::lock_guard lock(timings_mutex);
  timings_value = timings;
}

RunnerTimings runner_timings() {
  std::lock_guard lock(timings_mutex);
  return timings_value;
}

Task<std::string> read(fs::path path, Args args) {
  auto permit = co_await READS.acquire();
  co_return co_await run_read(read_command(path, args), std::nullopt, Abandon::run_to_end, std::move(permit));
}

Task<std::string> read_with(os::Command command, std::optional<std::string> input, Abandon abandon) {
  auto permit = co_await READS.acquire();
  co_return co_await run_read(std::move(command), std::move(input), abandon, std::move(permit));
}

Task<std::string> read_direct(os::Command command, std::optional<std::string> input, Abandon abandon) {
  co_return co_await run_read(std::move(command), std::move(input), abandon, std::nullopt);
}

Task<Bounded> read_bounded(fs::path path, Args args, std::size_t limit) {
  auto permit = co_await READS.acquire();
  os::Command command = read_command(path, args);
  // Standard error is never read, so git can never block on it.
  command.std_err(os::Stdio::Null).env("GIT_NO_LAZY_FETCH", "1");
  auto child = command.spawn();
  if (!child) co_return std::unexpected(start_failure(child.error()));
  Running running(std::move(*child), Stop::kill, Held{std::move(permit), std::nullopt});
  os::Child& git = running.child();
  if (!git.std_out()) co_return std::unexpected(GitError::failed("Could not read the Git source."));

  Stream out;
  std::optional<std::expected<os::ExitStatus, os::ProcessError>> status;
  bool over = false;
  try {
    // One byte past the limit tells a cut output from one that fits exactly.
    const std::size_t want = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
    co_await drain(watched_copy(git.std_out(), out.error), want, out);
    over = out.bytes.size() > limit;
    if (!out.error) {
      if (over && !git.status()) {
        if (auto killed = git.kill(SIGKILL); !killed) co_return std::unexpected(wait_failure(killed.error()));
      }
      status = co_await git.wait();
    }
  } catch (const boost::system::system_error&) {
  }
  if (was_cancelled(co_await asio::this_coro::cancellation_state)) throw_aborted();
  if (out.error) co_return std::unexpected(GitError::io(out.error));
  if (!status) co_return std::unexpected(GitError::io_errno(EIO));
  if (!*status) co_return std::unexpected(wait_failure(status->error()));
  if (over) {
    out.bytes.resize(limit);
    co_return Bounded{std::move(out.bytes), true};
  }
  if (!(*status)->success()) co_return std::unexpected(GitError::failed("The source is unavailable at this commit."));
  co_return Bounded{std::move(out.bytes), false};
}

Task<Bounded> read_limited(fs::path path, Args args, std::size_t limit) {
  auto permit = co_await READS.acquire();
  auto child = read_command(path, args).spawn();
  if (!child) co_return std::unexpected(start_failure(child.error()));
  Running running(std::move(*child), Stop::kill, Held{std::move(permit), std::nullopt});

  Collected got;
  try {
    co_await collect_cut(running.child(), limit, got);
  } catch (const boost::system::system_error&) {
  }
  if (was_cancelled(co_await asio::this_coro::cancellation_state)) throw_aborted();
  if (got.out.error) co_return std::unexpected(GitError::io(got.out.error));
  if (!got.status) co_return std::unexpected(GitError::io_errno(EIO));
  if (!*got.status) co_return std::unexpected(wait_failure(got.status->error()));
  if (got.out.bytes.size() > limit) {
    got.out.bytes.resize(limit);
    co_return Bounded{std::move(got.out.bytes), true};
  }
  const os::ExitStatus status = **got.status;
  if (!status.success()) {
    std::string message = trimmed_text(got.err.bytes);
    if (message.empty()) message = exit_message(status);
    co_return std::unexpected(GitError::failed(std::move(message)));
  }
  co_return Bounded{std::move(got.out.bytes), false};
}

Task<std::string> common_dir(fs::path path) {
  Args args{"rev-parse", "--path-format=absolute", "--git-common-dir"};
  auto out = co_await read(std::move(path), std::move(args));
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return text(std::move(*out));
}

Task<std::string> git_dir(fs::path path) {
  Args args{"rev-parse", "--absolute-git-dir"};
  auto out = co_await read(std::move(path), std::move(args));
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return text(std::move(*out));
}

Task<fs::path> main_worktree(fs::path path) {
  auto common = co_await common_dir(path);
  if (!common) co_return std::unexpected(std::move(common.error()));
  const fs::path folder(*common);
  if (folder.filename() == ".git" && folder.has_parent_path()) co_return folder.parent_path();
  co_return path;
}

Task<std::string> toplevel(fs::path path) {
  // A file, or a path that does not exist yet, asks from its folder.
  fs::path folder = path;
  std::error_code ec;
  if (!fs::is_directory(path, ec)) {
    const fs::path last = path.filename();
    if (!path.empty() && !last.empty() && path.has_parent_path() && path != path.root_path())
      folder = path.parent_path();
  }
  Args args{"rev-parse", "--show-toplevel"};
  auto out = co_await read(std::move(folder), std::move(args));
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return text(std::move(*out));
}

Task<std::string> run_write(os::Command command, std::optional<std::string> input) {
  if (input) command.std_in(os::Stdio::Piped);
  auto child = command.spawn();
  if (!child) co_return std::unexpected(start_failure(child.error()));
  Running running(std::move(*child), Stop::terminate, Held{});

  Collected got;
  try {
    co_await collect(running.child(), input ? &*input : nullptr, got);
  } catch (const boost::system::system_error&) {
  }
  if (was_cancelled(co_await asio::this_coro::cancellation_state)) {
    // Stop git gently and wait for it, so that the caller's locks are released only once git has
    // removed its lock files and gone.
    auto [done, gone] = runtime::make_oneshot<bool>();
    auto signal = std::make_shared<decltype(done)>(std::move(done));
    running.abandon([signal] { signal->send(true); });
    co_await asio::this_coro::reset_cancellation_state();
    (void)co_await gone.receive();
    throw_aborted();
  }
  if (!got.status) co_return std::unexpected(GitError::io_errno(EIO));
  if (!*got.status) co_return std::unexpected(wait_failure(got.status->error()));
  const os::ExitStatus status = **got.status;
  std::string out = trimmed_text(got.out.bytes);
  std::string err = trimmed_text(got.err.bytes);
  auto joined = [&]() -> std::string {
    if (!out.empty() && !err.empty()) return out + "\n" + err;
    return out.empty() ? err : out;
  };
  if (!status.success()) {
    std::string message = joined();
    if (message.empty()) message = exit_message(status);
    co_return std::unexpected(GitError::failed(std::move(message)));
  }
  // Git succeeded without taking all of its input: not a success of what the caller asked.
  if (got.input_error) co_return std::unexpected(GitError::io(got.input_error));
  for (const auto* stream : {&got.out, &got.err})
    if (stream->error) co_return std::unexpected(GitError::io(stream->error));
  co_return joined();
}

Task<std::string> write_locked(fs::path path, Args args, std::optional<std::string> input) {
  co_return co_await run_write(write_command(path, args, input.has_value()), std::move(input));
}

Task<std::string> write(fs::path path, Args args) {
  WriteGuard guard = co_await write_lock(path);
  co_return co_await write_locked(std::move(path), std::move(args));
}

Task<std::string> write_repo(fs::path path, Args args) {
  WriteGuard guard = co_await write_lock_repo(path);
  co_return co_await write_locked(std::move(path), std::move(args));
}

awaitable<bool> supports_no_lazy_fetch() {
  // Asked once per process; concurrent first callers may both ask, with the same answer.
  static std::atomic<int> known{-1};
  const int cached = known.load();
  if (cached >= 0) co_return cached == 1;
  os::Command command = read_command("/", {"version"});
  auto out = co_await read_direct(std::move(command));
  const bool yes = out && version_supports_no_lazy_fetch(*out);
  // A git that cannot even say its version is not remembered: the next caller asks again.
  if (out) known.store(yes ? 1 : 0);
  co_return yes;
}

awaitable<Args> no_lazy_fetch_args() {
  Args args;
  if (co_await supports_no_lazy_fetch()) args.emplace_back("--no-lazy-fetch");
  co_return args;
}

}  // namespace git
