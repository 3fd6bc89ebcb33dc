#pragma once

// The git command runner: every git child of the application starts here.
//
// - Reads (`read`, `read_bounded` and the folder helpers) take one of the 16 permits of `READS`
//   from before the child starts until it has been reaped. An abandoned `read` lets git run to its
//   end and keeps its permit until then; an abandoned `read_bounded` kills git, again keeping the
//   permit until git has gone.
// - Writes take no permit. `write_locked` and `run_write` run under a guard the caller holds
//   (locks.hpp); `write` and `write_repo` take one for their single command. An abandoned write gets
//   SIGTERM, so that git removes its index and ref locks, and SIGKILL after a short grace; the
//   abandoning side waits for that before it goes on. A git started in a process group of its own
//   (`os::Command::own_process_group`) is stopped with its whole group, and what is left of the
//   group once git has ended is killed and waited for too, before the caller goes on.
// - No entry has a time limit of its own.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "git/command.hpp"
#include "git/error.hpp"
#include "git/locks.hpp"
#include "os/process.hpp"

namespace git {

template <class T>
using Result = std::expected<T, GitError>;
template <class T>
using Task = boost::asio::awaitable<Result<T>>;

struct Bounded {
  std::string bytes;  // at most the limit
  bool truncated = false;
};

// The whole standard output of a successful git, or Failed with git's trimmed standard error (or
// "git exited with status {}" when that is empty), or the start failure.
Task<std::string> read(std::filesystem::path path, Args args);

// Standard output cut at `limit` bytes (git is killed once it wrote more), with
// GIT_NO_LAZY_FETCH=1; a failing git gives Failed "The source is unavailable at this commit.".
Task<Bounded> read_bounded(std::filesystem::path path, Args args, std::size_t limit);

// Standard output cut at `limit` bytes as by `read_bounded` (git is killed once it wrote more, and
// its exit status is then not looked at), but otherwise a `read`: a failing git gives its own
// trimmed standard error (the first 64 KiB of it), and the environment is `read`'s.
Task<Bounded> read_limited(std::filesystem::path path, Args args, std::size_t limit);

// What happens to a read's git when its caller gives up.
enum class Abandon {
  run_to_end,  // git finishes, its output is discarded
  kill,        // git is killed
};

// A built read command run like `read` (under a permit, output collected, status checked), for
// callers that change the command first (standard input fed, extra environment). `input` is
// written to its standard input when given (the command's standard input must then be piped).
Task<std::string> read_with(os::Command command, std::optional<std::string> input = std::nullopt,
                            Abandon abandon = Abandon::run_to_end);

// The same without taking a read permit: for the few small commands that must not queue behind
// reads (store commands, attribute reads, ancestry tests).
Task<std::string> read_direct(os::Command command, std::optional<std::string> input = std::nullopt,
                              Abandon abandon = Abandon::run_to_end);

// Absolute path of the repository's common git folder (shared by all its worktrees).
Task<std::string> common_dir(std::filesystem::path path);
// Absolute path of the worktree's own git folder.
Task<std::string> git_dir(std::filesystem::path path);
// The main working tree of the repository at `path`: the folder holding its common git folder when
// that folder is named ".git"; otherwise (a bare repository's worktrees) `path` itself.
Task<std::filesystem::path> main_worktree(std::filesystem::path path);
// Root of the worktree that contains `path`; `path` itself may be a file or not exist yet.
Task<std::string> toplevel(std::filesystem::path path);

// One changing command while the caller holds a WriteGuard covering `path`. The result is git's
// standard output and standard error (trimmed, joined by a line feed when both are present); a
// failing git gives Failed with that text, or "git exited with status {}" when both are empty.
Task<std::string> write_locked(std::filesystem::path path, Args args, std::optional<std::string> input = std::nullopt);
// The core of every write: runs a built write command, feeding `input` while collecting output.
Task<std::string> run_write(os::Command command, std::optional<std::string> input = std::nullopt);

// Single commands that take their own guard: the worktree's (`write`) or the whole repository's
// (`write_repo`).
Task<std::string> write(std::filesystem::path path, Args args);
Task<std::string> write_repo(std::filesystem::path path, Args args);

// Delays of the runner; tests shrink them.
struct RunnerTimings {
  // Between SIGTERM and SIGKILL for an abandoned write.
  std::chrono::milliseconds write_stop_grace{3000};
};
void set_runner_timings(RunnerTimings timings);
RunnerTimings runner_timings();

// Whether the running git accepts "--no-lazy-fetch" (2.44 and newer); asked once per process.
boost::asio::awaitable<bool> supports_no_lazy_fetch();
// {"--no-lazy-fetch"} when the running git accepts it, else empty: put before the subcommand.
boost::asio::awaitable<Args> no_lazy_fetch_args();

}  // namespace git
