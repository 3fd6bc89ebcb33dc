#include "workspace/watch/watcher.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <spdlog/logger.h>

#include "base/text.hpp"
#include "git/error.hpp"
#include "git/ignore.hpp"
#include "os/fd.hpp"
#include "os/log.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "workspace/watch/debouncer.hpp"
#include "workspace/watch/filter.hpp"
#include "workspace/watch/ignored.hpp"
#include "workspace/watch/inotify.hpp"

namespace workspace::watch {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view event_name = "repo:changed";

// What both threads share. The threads own it with the watcher, so that a thread left to finish
// alone (see ~Running) never touches freed memory.
struct Shared {
  Shared(Folders folders, std::string path_text, shell::WeakApp app, WatchTimings timings, InotifyTree tree,
         os::Fd stop_fd, bool limited)
      : folders(std::move(folders)),
        path_text(std::move(path_text)),
        app(std::move(app)),
        timings(timings),
        tree(std::move(tree)),
        stop_fd(std::move(stop_fd)),
        limited(limited),
        queue(timings.quiet) {}

  // Fixed at start.
  const Folders folders;
  const std::string path_text;  // the event's payload
  const shell::WeakApp app;
  const WatchTimings timings;
  const std::shared_ptr<spdlog::logger> log = os::logger("workspace::watch");

  // The kernel side: the reader drains it, the debouncer changes its excluded folders.
  std::mutex tree_mutex;
  InotifyTree tree;
  // Readable once the watcher stops.
  const os::Fd stop_fd;
  // Whether the watch limit was reached at the start (and said so in the log).
  const bool limited;

  // Guarded by `mutex`; `wake` tells the debouncer of each change.
  std::mutex mutex;
  std::condition_variable wake;
  Debouncer queue;
  bool stopping = false;
  bool folders_appeared = false;      // since the ignored folders were last read
  std::uint64_t check = 0;            // the ignore check being waited for
  std::optional<bool> check_answer;   // its answer: whether the batch is a change
};

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// ---- The reader ----

// Milliseconds for poll: until the oldest half of a move has waited long enough, else forever.
int poll_timeout(const Shared& shared, std::optional<Clock::time_point> oldest_move) {
  if (!oldest_move) return -1;
  const auto left = *oldest_move + shared.timings.rename_wait - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

void read_events(const std::shared_ptr<Shared>& shared) {
  name_thread("watch-reader");
  bool told_unwatched = shared->limited;
  std::optional<Clock::time_point> oldest_move;
  for (;;) {
    pollfd fds[2] = {{shared->tree.fd(), POLLIN, 0}, {shared->stop_fd.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, poll_timeout(*shared, oldest_move));
    if (ready < 0 && errno != EINTR) {
      shared->log->error("the file watcher of a repository stopped: poll failed (os error {})", errno);
      return;
    }
    if (fds[1].revents != 0) return;

    Batch events;
    bool readable = true;
    bool unwatched = false;
    bool appeared = false;
    const auto now = Clock::now();
    {
      std::lock_guard lock(shared->tree_mutex);
      if (fds[0].revents != 0) readable = shared->tree.read(events, now);
      shared->tree.settle(events, now, shared->timings.rename_wait);
      oldest_move = shared->tree.oldest_move();
      unwatched = shared->tree.take_unwatched();
      appeared = shared->tree.take_new_folders();
    }
    if (unwatched && !told_unwatched) {
      told_unwatched = true;
      shared->log->warn(
          "a new folder of a repository cannot be watched (the system's limit fs.inotify.max_user_watches may be "
          "reached): its changes count as changes of the whole repository");
    }
    if (!events.empty() || appeared) {
      {
        std::lock_guard lock(shared->mutex);
        for (auto& event : events) shared->queue.add(std::move(event), now);
        shared->folders_appeared = shared->folders_appeared || appeared;
      }
      shared->wake.notify_all();
    }
    if (!readable) {
      shared->log->error("the file watcher of a repository stopped: reading its events failed (os error {})", errno);
      return;
    }
  }
}

// ---- The debouncer ----

// Reads the folders git ignores whole again and moves the watches to match. False when a folder
// that is no longer ignored could not be watched: its changes are then unseen.
bool refresh_excluded(Shared& shared) {
  auto ignored = ignored_folders(shared.folders.repository);
  if (!ignored) {
    shared.log->warn("the ignored folders of a repository could not be read: {}", ignored.error());
    return true;
  }
  ignored->insert(shared.folders.git_dir / "objects");
  ignored->insert(shared.folders.common_dir / "objects");
  std::lock_guard lock(shared.tree_mutex);
  return shared.tree.apply_excluded(std::move(*ignored));
}

boost::asio::awaitable<void> check_ignored(std::shared_ptr<Shared> shared, std::uint64_t check,
                                           std::vector<fs::path> paths) {
  bool change = true;
  try {
    auto ignored = co_await git::ignore::all_ignored(shared->folders.repository, std::move(paths));
    change = !ignored || !*ignored;
  } catch (const std::exception&) {
    // A failed check does not hide the change.
  }
  {
    std::lock_guard lock(shared->mutex);
    if (shared->check == check) shared->check_answer = change;
  }
  shared->wake.notify_all();
}

// Whether the batch is a change unless git ignores all of `paths`: asks git on the runtime and
// waits for its answer, or for the watcher to stop (then nothing is sent).
bool unless_ignored(const std::shared_ptr<Shared>& shared, std::vector<fs::path> paths) {
  std::uint64_t check = 0;
  {
    std::lock_guard lock(shared->mutex);
    check = ++shared->check;
    shared->check_answer.reset();
  }
  {
    // Held only to hand the check over: the application must not end on this thread.
    auto app = shared->app.lock();
    if (!app) return false;
    app->runtime().spawn(check_ignored(shared, check, std::move(paths)));
  }
  std::unique_lock lock(shared->mutex);
  shared->wake.wait(lock, [&] { return shared->stopping || shared->check_answer.has_value(); });
  return !shared->stopping && *shared->check_answer;
}

bool is_change(const std::shared_ptr<Shared>& shared, const Batch& batch) {
  auto verdict = judge(shared->folders, batch);
  if (std::holds_alternative<Change>(verdict)) return true;
  if (auto* ask = std::get_if<AskIgnored>(&verdict)) return unless_ignored(shared, std::move(ask->paths));
  return false;
}

void announce(const Shared& shared) {
  auto app = shared.app.lock();
  if (!app) return;
  boost::json::object payload;
  payload["path"] = shared.path_text;
  (void)app->emit(event_name, std::move(payload));
}

void debounce(const std::shared_ptr<Shared>& shared) {
  name_thread("watch-debouncer");
  std::unique_lock lock(shared->mutex);
  for (;;) {
    if (shared->queue.empty()) {
      shared->wake.wait(lock, [&] { return shared->stopping || !shared->queue.empty(); });
    } else {
      shared->wake.wait_for(lock, shared->timings.tick, [&] { return shared->stopping; });
    }
    if (shared->stopping) return;
    Batch batch = shared->queue.take_due(Clock::now());
    if (batch.empty()) continue;
    const bool refresh = std::exchange(shared->folders_appeared, false) || touches_ignore_rules(shared->folders, batch);
    lock.unlock();
    bool change = false;
    if (refresh) change = !refresh_excluded(*shared);
    if (!change) change = is_change(shared, batch);
    if (change) announce(*shared);
    lock.lock();
  }
}

}  // namespace

struct RepositoryWatcher::Running {
  std::shared_ptr<Shared> shared;
  std::thread reader;
  std::thread debouncer;

  ~Running() {
    {
      std::lock_guard lock(shared->mutex);
      shared->stopping = true;
    }
    shared->wake.notify_all();
    const std::uint64_t one = 1;
    (void)!::write(shared->stop_fd.get(), &one, sizeof one);
    // Neither thread waits on anything but this stop (an ignore check on the runtime is abandoned),
    // so joining is quick. A watcher dropped on its own debouncer thread (the application it
    // announced to ended there) lets that thread finish alone: it owns what it touches.
    for (std::thread* thread : {&reader, &debouncer}) {
      if (!thread->joinable()) continue;
      if (thread->get_id() == std::this_thread::get_id()) {
        thread->detach();
      } else {
        thread->join();
      }
    }
  }
};

RepositoryWatcher::RepositoryWatcher() noexcept = default;
RepositoryWatcher::~RepositoryWatcher() = default;
RepositoryWatcher::RepositoryWatcher(RepositoryWatcher&&) noexcept = default;
RepositoryWatcher& RepositoryWatcher::operator=(RepositoryWatcher&&) noexcept = default;

std::expected<RepositoryWatcher, WatchError> RepositoryWatcher::start(const shell::App& app, fs::path repository,
                                                                      fs::path git_dir, fs::path common_dir,
                                                                      WatchTimings timings) {
  std::string path_text = base::lossy_utf8(repository.native());
  Folders folders{normal(repository), normal(git_dir), normal(common_dir)};

  const auto log = os::logger("workspace::watch");
  auto tree = InotifyTree::open(timings.max_watches);
  if (!tree) {
    if (tree.error().kind != WatchError::Kind::limit) return std::unexpected(std::move(tree.error()));
    // The repository is of use without its changes followed: opened, it shows what it holds and
    // refreshes when asked; refused, it shows nothing.
    log->warn("a repository is opened without following its changes: {}", tree.error().message());
    return RepositoryWatcher();
  }
  auto ignored = ignored_folders(folders.repository);
  if (!ignored) {
    log->warn("the ignored folders of a repository could not be read: {}", ignored.error());
    ignored.emplace();
  }
  ignored->insert(folders.git_dir / "objects");
  ignored->insert(folders.common_dir / "objects");
  tree->set_excluded(std::move(*ignored));
  auto whole = tree->watch_trees(folders);
  if (!whole) return std::unexpected(std::move(whole.error()));
  if (!*whole) {
    log->warn(
        "the system's limit of watched folders (fs.inotify.max_user_watches) is reached after {} folders of a "
        "repository: changes in its other folders are not followed until the limit is raised and the repository "
        "opened again",
        tree->watch_count());
  }

  os::Fd stop_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_fd) return std::unexpected(watch_error(errno, folders.repository));

  auto running = std::make_unique<Running>();
  running->shared = std::make_shared<Shared>(std::move(folders), std::move(path_text), app.downgrade(), timings,
                                             std::move(*tree), std::move(stop_fd), !*whole);
  running->reader = std::thread([shared = running->shared] { read_events(shared); });
  running->debouncer = std::thread([shared = running->shared] { debounce(shared); });
  RepositoryWatcher watcher;
  watcher.running_ = std::move(running);
  return watcher;
}

}  // namespace workspace::watch
