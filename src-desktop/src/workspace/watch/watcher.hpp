#pragma once

// The repository watcher: tells the front end that something changed in an open repository.
//
// One watcher runs per open repository and lives in its entry of the open-repository map. It
// watches the working tree and the git folders that lie outside it (inotify, one watch per folder),
// lets the events of each path settle for the quiet time, drops git's own noise (lock files,
// temporary files, the object store) and changes to files git ignores, and then sends the
// application event "repo:changed" with {"path": the repository folder as text} to every window:
// at most one event per batch that the debouncer releases.
//
// Threads: a reader thread drains the kernel's queue into the debouncer; a debouncer thread
// releases due events every tick and runs the filter, blocking only itself while git's ignore check
// runs on the async runtime. Folders that git ignores whole (and the git folders' object stores)
// get no watch: they are read with git at start and again when a batch touches an ignore file or
// made new folders.
//
// Dropping a watcher stops both threads and waits for them, but never for the runtime: a check
// still running there is abandoned (it finishes alone, its answer unread), so a watcher dropped
// while the runtime is shut down or busy cannot hang the exit. The watcher holds the application
// only weakly: it lives in the application's own state.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace shell {
class App;
}

namespace workspace::watch {

struct WatchError {
  enum class Kind {
    limit,  // the kernel's limit of watches or instances
    io,     // any other failure to watch
  };
  Kind kind = Kind::io;
  std::string text;

  // The text the user sees.
  const std::string& message() const { return text; }
};

struct WatchTimings {
  // How long every path of an event must have been quiet before the event is released.
  std::chrono::milliseconds quiet{300};
  // How often due events are looked for.
  std::chrono::milliseconds tick{75};
  // How long the first half of a move that ends a read waits for its second half.
  std::chrono::milliseconds rename_wait{10};
  // A budget of watches below the kernel's limit, for tests that reach the limit without changing
  // the machine's settings; none by default.
  std::optional<std::size_t> max_watches;
};

class RepositoryWatcher {
 public:
  // Watches nothing (as a moved-from watcher).
  RepositoryWatcher() noexcept;
  ~RepositoryWatcher();
  RepositoryWatcher(RepositoryWatcher&&) noexcept;
  RepositoryWatcher& operator=(RepositoryWatcher&&) noexcept;
  RepositoryWatcher(const RepositoryWatcher&) = delete;
  RepositoryWatcher& operator=(const RepositoryWatcher&) = delete;

  // Starts watching `repository` (the working tree's top-level folder), its `git_dir` and its
  // `common_dir`, announcing through `app`. Blocks while it walks the trees and asks git which
  // folders it ignores (run it on the blocking pool). The kernel's limits do not refuse the
  // repository, they are logged: at the watch limit the folders watched so far stay watched (the
  // git folders first, then the working tree's shallowest folders), and at the limit of inotify
  // instances the answer is a watcher that watches nothing. Fails, with nothing left running, when
  // a root cannot be watched for another reason.
  static std::expected<RepositoryWatcher, WatchError> start(const shell::App& app, std::filesystem::path repository,
                                                            std::filesystem::path git_dir,
                                                            std::filesystem::path common_dir,
                                                            WatchTimings timings = {});

  // Whether this watcher watches anything.
  explicit operator bool() const noexcept { return static_cast<bool>(running_); }

 private:
  struct Running;
  std::unique_ptr<Running> running_;
};

}  // namespace workspace::watch
