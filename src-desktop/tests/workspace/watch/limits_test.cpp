// The repository watcher at the kernel's edges, in a child process of this test binary: at the
// limits of inotify watches and instances (lowered for the child alone, in a user namespace of its
// own, where they are the namespace's to set), and with a lost event queue (the child is stopped
// while more events happen than the kernel keeps).
//
// The child is this binary running WatchChild.Serves: it watches the repository named in its
// environment and relays the application's bridge lines on its standard output, until its
// standard input ends.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "os/process.hpp"
#include "workspace/watch/watch_fixture.hpp"

namespace workspace_test {
namespace workspace_watch_limits_test {
namespace {

using workspace::watch::RepositoryWatcher;

constexpr const char* child_repository = "VANTREL_WATCH_CHILD";
// When set, the child uses up every inotify watch left once its watcher has started.
constexpr const char* child_fills_watches = "VANTREL_WATCH_CHILD_FILL";

TEST(WatchChild, Serves) {
  const char* top = std::getenv(child_repository);
  if (top == nullptr) GTEST_SKIP() << "runs only as the child process of the limit and lost-queue tests";
  // The bridge takes standard output; the test's own output goes to standard error.
  os::Fd bridge_out(::dup(STDOUT_FILENO));
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  auto runtime = std::make_shared<runtime::Runtime>(runtime::RuntimeOptions{.async_threads = 2, .blocking_threads = 2});
  git_test::TempDir folder;
  shell::Context context;
  context.identifier = "dev.vantrel.watch-child";
  context.folders = os::Folders{folder / "data", folder / "config", folder / "logs"};
  auto app = shell::Builder()
                 .bridge(os::Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)), std::move(bridge_out))
                 .runtime(runtime)
                 .display(std::nullopt)
                 .build(std::move(context));
  ASSERT_TRUE(app);

  auto [git_dir, common_dir] = git_folders(top);
  WatchLog log;
  auto watcher = RepositoryWatcher::start(*app, top, git_dir, common_dir, test_timings);
  os::Fd filler;
  if (!watcher) {
    boost::json::object failure;
    failure["text"] = watcher.error().message();
    (void)app->emit("watch-failed", failure);
  } else {
    if (std::getenv(child_fills_watches) != nullptr) {
      filler.reset(::inotify_init1(IN_CLOEXEC));
      for (int i = 0; i < 100000; ++i) {
        const fs::path spare = folder / "spare" / std::to_string(i);
        fs::create_directories(spare);
        if (::inotify_add_watch(filler.get(), spare.c_str(), IN_CREATE) < 0) break;
      }
    }
    // What the start logged, for the parent to read.
    boost::json::array warnings;
    for (const auto& record : log.records()) warnings.emplace_back(record);
    boost::json::object ready;
    ready["log"] = std::move(warnings);
    (void)app->emit("watch-ready", std::move(ready));
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
  }
  watcher = std::unexpected(workspace::watch::WatchError{});
  runtime->shutdown();
}

// A child serving `top`, started through `sh -c script` in a user namespace of its own when a
// script is given.
class Child {
 public:
  Child(const fs::path& top, std::optional<std::string> script, bool fill) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args;
    std::string program = self;
    if (script) {
      program = "unshare";
      args = {"-Ur", "sh", "-c", *script + " && exec \"$0\" \"$@\"", self};
    }
    args.push_back("--gtest_filter=WatchChild.Serves");
    args.push_back("--gtest_brief=1");
    os::Command command(program);
    command.args(args)
        .env(child_repository, top.string())
        // The child runs its one test whatever shard of the suite the parent belongs to.
        .env_remove("GTEST_TOTAL_SHARDS")
        .env_remove("GTEST_SHARD_INDEX")
        .std_in(os::Stdio::Piped)
        .std_out(os::Stdio::Piped)
        .std_err(os::Stdio::Inherit)
        .kill_on_drop(true);
    if (fill) command.env(child_fills_watches, "1");
    auto spawned = command.spawn();
    if (!spawned) throw std::runtime_error(spawned.error().message());
    child_.emplace(std::move(*spawned));
  }
  ~Child() {
    child_->std_in().reset();
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      auto status = child_->try_wait();
      if (!status || *status) return;
      std::this_thread::sleep_for(10ms);
    }
  }

  pid_t pid() const { return child_->pid(); }

  // The next bridge line of the child; empty after `timeout` or at its end.
  std::optional<boost::json::object> next(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        const std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        boost::system::error_code ec;
        auto value = boost::json::parse(line, ec);
        if (ec || !value.is_object()) continue;
        return value.get_object();
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms || ended_) return std::nullopt;
      pollfd p{child_->std_out().get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(child_->std_out().get(), chunk, sizeof chunk);
      if (n <= 0) {
        ended_ = true;
        continue;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The first line naming one of the events "watch-ready" or "watch-failed".
  boost::json::object started() {
    while (auto line = next(30s)) {
      const auto* event = line->if_contains("event");
      if (event && (*event == "watch-ready" || *event == "watch-failed")) return *line;
    }
    ADD_FAILURE() << "the child never said whether its watcher started";
    return {};
  }

  // How many "repo:changed" events arrive within `window`.
  int changes(std::chrono::milliseconds window) {
    int seen = 0;
    const auto end = std::chrono::steady_clock::now() + window;
    while (std::chrono::steady_clock::now() < end) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      auto line = next(std::max(left, 1ms));
      if (line && line->contains("event") && line->at("event") == "repo:changed") ++seen;
    }
    return seen;
  }

 private:
  std::optional<os::Child> child_;
  std::string buffer_;
  bool ended_ = false;
};

// Whether this machine lets a process make a user namespace and set its inotify limits there.
bool namespaces_available() {
  os::Command probe("unshare");
  probe.args({"-Ur", "sh", "-c", "echo 100 > /proc/sys/user/max_inotify_watches"});
  auto run = os::run_blocking(std::move(probe));
  return run && run->status.success();
}

class WatchLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!namespaces_available()) GTEST_SKIP() << "user namespaces with their own inotify limits are not available";
    git_test::repo_with_commit(repo);
    write_file(repo / ".gitignore", "*.log\n");
    for (int i = 0; i < 20; ++i) write_file(repo / "src" / std::to_string(i) / "f.txt", "f");
    git_test::commit_all(repo, "folders");
  }

  git_test::TempDir tmp;
  const fs::path repo = tmp / "repo";
};

// The warnings in the log a child sent with its "watch-ready" line that name `text`.
std::size_t warnings(const boost::json::object& ready, std::string_view text) {
  std::size_t count = 0;
  for (const auto& record : ready.at("payload").at("log").as_array()) {
    const std::string_view line = record.as_string();
    if (line.starts_with("warning ") && line.find(text) != std::string_view::npos) ++count;
  }
  return count;
}

TEST_F(WatchLimits, AtTheWatchLimitTheRepositoryOpensWithWhatCouldBeWatched) {
  // Room for the repository folder, its git folder and "src", not for the folders in "src".
  const std::size_t room = git_folder_count(repo / ".git") + 2;
  Child child(repo, "echo " + std::to_string(room) + " > /proc/sys/user/max_inotify_watches", false);
  const auto line = child.started();
  ASSERT_EQ(line.at("event"), "watch-ready") << boost::json::serialize(line);
  EXPECT_EQ(warnings(line, "fs.inotify.max_user_watches"), 1u) << boost::json::serialize(line);
  git(repo, {"commit", "-q", "--allow-empty", "-m", "seen in the git folder"});
  EXPECT_GE(child.changes(1500ms), 1);
  write_file(repo / "top.txt", "t");
  EXPECT_EQ(child.changes(1500ms), 1);
  write_file(repo / "src" / "0" / "f.txt", "past the limit");
  EXPECT_EQ(child.changes(1500ms), 0);
}

TEST_F(WatchLimits, AtTheInstanceLimitTheRepositoryOpensUnwatchedNamingTheSettingsToRaise) {
  Child child(repo, "echo 0 > /proc/sys/user/max_inotify_instances", false);
  const auto line = child.started();
  ASSERT_EQ(line.at("event"), "watch-ready") << boost::json::serialize(line);
  EXPECT_EQ(warnings(line, "fs.inotify.max_user_instances"), 1u) << boost::json::serialize(line);
  EXPECT_EQ(warnings(line, "fs.inotify.max_user_watches"), 1u) << boost::json::serialize(line);
  write_file(repo / "top.txt", "t");
  EXPECT_EQ(child.changes(1500ms), 0);
}

TEST_F(WatchLimits, ALaterFolderThatCannotBeWatchedCountsAsAChange) {
  Child child(repo, "echo 64 > /proc/sys/user/max_inotify_watches", true);
  ASSERT_EQ(child.started().at("event"), "watch-ready");
  write_file(repo / "quiet.log", "ignored");
  EXPECT_EQ(child.changes(1500ms), 0);
  // Ignored by its name, but its contents can no longer be followed.
  write_file(repo / "deps.log" / "a.txt", "a");
  EXPECT_EQ(child.changes(1500ms), 1);
}

// Whether process `pid` is stopped.
bool stopped(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'T';
}

TEST(WatchQueue, ALostQueueIsAChangeAndTheFoldersMadeMeanwhileAreWatched) {
  git_test::TempDir tmp;
  const fs::path repo = tmp / "repo";
  git_test::repo_with_commit(repo);
  write_file(repo / ".gitignore", "*.log\n");
  git_test::commit_all(repo, "rules");
  Child child(repo, std::nullopt, false);
  ASSERT_EQ(child.started().at("event"), "watch-ready");

  ASSERT_EQ(::kill(child.pid(), SIGSTOP), 0);
  for (int i = 0; i < 100 && !stopped(child.pid()); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(stopped(child.pid()));
  // Only ignored files change, more often than the kernel's queue holds (16384 events by
  // default; each write here is two).
  std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
  int queued = 16384;
  limit >> queued;
  for (int i = 0; i < queued; ++i) write_file(repo / (i % 2 ? "a.log" : "b.log"), std::to_string(i));
  // Made while the queue is full: its creation is lost.
  fs::create_directories(repo / "late");
  ASSERT_EQ(::kill(child.pid(), SIGCONT), 0);

  EXPECT_EQ(child.changes(2000ms), 1) << "a lost queue must count as a change";
  write_file(repo / "late" / "new.txt", "n");
  EXPECT_EQ(child.changes(1500ms), 1) << "the folder made while events were lost is unwatched";
}

}  // namespace
}  // namespace workspace_watch_limits_test
}  // namespace workspace_test
