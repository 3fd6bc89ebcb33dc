#pragma once

// Repository watchers on real repositories in a temporary folder, announcing to a real application
// of the headless shell whose bridge the test reads.
//
//   main/            a repository with one commit, ignoring "build/" and "*.log"
//   main/build/      an ignored folder with a file in it
//   wt/              a linked worktree of main on branch "topic"
//
// `changes(window)` answers the "repo:changed" events read within the window, as their paths.
// `WatchLog` keeps what the watcher logs while it lives.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <algorithm>
#include <cstddef>
#include <string_view>

#include <boost/json.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "git/repo_fixture.hpp"
#include "os/log.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "shell/bridge_client.hpp"
#include "workspace/watch/watcher.hpp"

namespace workspace_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using git_test::git;
using git_test::trim;
using git_test::write_file;

// Shrunk for tests: a path settles after 150 ms, due events are looked for every 25 ms.
inline const workspace::watch::WatchTimings test_timings{.quiet = 150ms, .tick = 25ms, .rename_wait = 10ms};

// The records the watcher logs from its making to its end, each as "<level> <text>". Stop every
// watcher before it ends: its threads log.
class WatchLog {
 public:
  WatchLog() { os::logger("workspace::watch")->sinks().push_back(sink_); }
  ~WatchLog() { std::erase(os::logger("workspace::watch")->sinks(), sink_); }
  WatchLog(const WatchLog&) = delete;
  WatchLog& operator=(const WatchLog&) = delete;

  std::vector<std::string> records() const { return sink_->last_formatted(); }
  // How many warnings name `text`.
  std::size_t warnings(std::string_view text) const {
    const auto all = records();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const std::string& record) {
      return record.starts_with("warning ") && record.find(text) != std::string::npos;
    }));
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ = [] {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
    sink->set_pattern("%l %v");
    return sink;
  }();
};

// The git folder and the common git folder of a working tree, absolute.
inline std::pair<fs::path, fs::path> git_folders(const fs::path& top) {
  return {trim(git(top, {"rev-parse", "--absolute-git-dir"})),
          trim(git(top, {"rev-parse", "--path-format=absolute", "--git-common-dir"}))};
}

// The folders a walk of `git_dir` watches: itself and every folder below it but its object store.
inline std::size_t git_folder_count(const fs::path& git_dir) {
  std::size_t count = 1;
  for (auto it = fs::recursive_directory_iterator(git_dir); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_symlink() || !it->is_directory()) continue;
    if (it->path() == git_dir / "objects") {
      it.disable_recursion_pending();
      continue;
    }
    ++count;
  }
  return count;
}

// A shell application that is never run: the watcher only needs its runtime and its event line.
inline shell::App make_app(const fs::path& folder, shell_test::BridgeClient& bridge,
                           std::shared_ptr<runtime::Runtime> runtime) {
  shell::Context context;
  context.identifier = "dev.vantrel.watch-test";
  context.folders = os::Folders{folder / "data", folder / "config", folder / "logs"};
  auto built = shell::Builder()
                   .bridge(bridge.app_input(), bridge.app_output())
                   .runtime(std::move(runtime))
                   .display(std::nullopt)
                   .build(std::move(context));
  if (!built) throw std::runtime_error("the test application cannot be built: " + built.error().message());
  return *built;
}

class Watching : public ::testing::Test {
 protected:
  Watching() {
    git_test::repo_with_commit(main);
    write_file(main / ".gitignore", "build/\n*.log\n");
    write_file(main / "build" / "out.o", "o");
    git_test::commit_all(main, "ignore");
    git(main, {"worktree", "add", "-q", "-b", "topic", wt.string()});
  }
  ~Watching() override {
    watchers.clear();
    runtime->shutdown();
  }

  // Starts a watcher of the working tree `top`; it lives until the test ends (or `watchers` is
  // cleared).
  void watch(const fs::path& top) {
    auto started = start(top);
    ASSERT_TRUE(started) << started.error().message();
    watchers.push_back(std::move(*started));
  }
  std::expected<workspace::watch::RepositoryWatcher, workspace::watch::WatchError> start(
      const fs::path& top, workspace::watch::WatchTimings timings = test_timings) {
    auto [git_dir, common_dir] = git_folders(top);
    return workspace::watch::RepositoryWatcher::start(*app, top, git_dir, common_dir, timings);
  }

  // The paths of the "repo:changed" events read within `window`; other lines are passed over.
  std::vector<std::string> changes(std::chrono::milliseconds window) {
    std::vector<std::string> out;
    const auto end = std::chrono::steady_clock::now() + window;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return out;
      auto line = bridge.next(left);
      if (!line) continue;
      if (line->contains("event") && line->at("event") == "repo:changed") {
        out.push_back(boost::json::serialize(line->at("payload")));
      }
    }
  }
  // Long enough for a batch to settle, be released and be checked by git on a busy machine.
  std::vector<std::string> settle() { return changes(1500ms); }

  // The payload of `top`'s event.
  static std::string payload(const fs::path& top) {
    boost::json::object object;
    object["path"] = top.string();
    return boost::json::serialize(object);
  }

  git_test::TempDir tmp;
  const fs::path main = tmp / "main";
  const fs::path wt = tmp / "wt";
  std::shared_ptr<runtime::Runtime> runtime =
      std::make_shared<runtime::Runtime>(runtime::RuntimeOptions{.async_threads = 2, .blocking_threads = 2});
  shell_test::BridgeClient bridge;
  std::optional<shell::App> app{make_app(tmp.path(), bridge, runtime)};
  std::vector<workspace::watch::RepositoryWatcher> watchers;
};

}  // namespace workspace_test
