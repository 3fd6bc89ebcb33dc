#pragma once

// What the change-command tests share: a Core over a private data folder, managed by a real
// application whose router has every command registered, a recording telemetry sink, real git
// repositories in the fixture's folder, and a fingerprint of everything a refused command must
// leave alone (references, HEAD, index, stashes and the files on disk).

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "commands/app_fixture.hpp"
#include "commands/core.hpp"
#include "commands/git_report.hpp"
#include "commands/register.hpp"
#include "commands/router.hpp"
#include "git/repo_fixture.hpp"
#include "support/scoped_env.hpp"

namespace changes_test {

namespace fs = std::filesystem;
using git_test::commit_all;
using git_test::read_file;
using git_test::trim;
using git_test::try_git;
using git_test::write_file;

// Git run directly, failing loudly (the name `git` is the layer's namespace here).
inline std::string run_git(const fs::path& dir, const std::vector<std::string>& args,
                           std::optional<std::string> input = std::nullopt) {
  return git_test::git(dir, args, std::move(input));
}

// Every event and fault the commands report.
struct Recorded {
  std::mutex mutex;
  std::vector<std::pair<std::string, boost::json::object>> events;
  std::vector<std::string> faults;
};

inline std::shared_ptr<const commands::TelemetrySink> recording_sink(std::shared_ptr<Recorded> into) {
  auto sink = std::make_shared<commands::TelemetrySink>();
  sink->capture = [into](std::string_view event, boost::json::object properties) {
    std::lock_guard lock(into->mutex);
    into->events.emplace_back(std::string(event), std::move(properties));
  };
  sink->fault = [into](std::string_view kind, std::source_location) {
    std::lock_guard lock(into->mutex);
    into->faults.emplace_back(kind);
  };
  return sink;
}

// References, HEAD, the index entries, the stashes and every file below the worktree (but .git) with
// its kind and content: equal before and after a command that must change nothing.
inline std::string repo_state(const fs::path& worktree) {
  std::string state;
  state += "refs:\n" + run_git(worktree, {"for-each-ref", "--format=%(refname) %(objectname)"});
  const auto head = try_git(worktree, {"rev-parse", "--symbolic-full-name", "HEAD"});
  state += "head: " + head.out + " " + try_git(worktree, {"rev-parse", "-q", "--verify", "HEAD"}).out;
  state += "stashes:\n" + try_git(worktree, {"stash", "list", "--format=%H"}).out;
  // The entries, not the file's bytes: git refreshes its cached trees even in a commit a hook refuses.
  state += "index:\n" + run_git(worktree, {"ls-files", "--stage", "-z"}) + "\n";
  std::vector<std::string> entries;
  for (auto it = fs::recursive_directory_iterator(worktree); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path relative = fs::relative(it->path(), worktree);
    if (relative == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    const auto status = it->symlink_status();
    std::string line = relative.string();
    if (fs::is_symlink(status))
      line += " -> " + fs::read_symlink(it->path()).string();
    else if (fs::is_directory(status))
      line += "/";
    else if (fs::is_regular_file(status))
      line += " = " + read_file(it->path());
    else
      line += " (special)";
    entries.push_back(std::move(line));
  }
  std::sort(entries.begin(), entries.end());
  for (const auto& entry : entries) state += entry + "\n";
  return state;
}

// A global git configuration of its own; commits take their identity from it alone (the
// environment's identity is removed while the test runs).
class GitIdentity {
 public:
  explicit GitIdentity(const std::string& config)
      : file_(folder_ / "gitconfig"), global_("GIT_CONFIG_GLOBAL", file_.string()) {
    write_file(file_, config);
  }
  const fs::path& file() const { return file_; }

 private:
  git_test::TempDir folder_;
  fs::path file_;
  test_support::ScopedEnv global_;
  test_support::ScopedEnv author_name_{"GIT_AUTHOR_NAME", std::nullopt};
  test_support::ScopedEnv author_email_{"GIT_AUTHOR_EMAIL", std::nullopt};
  test_support::ScopedEnv committer_name_{"GIT_COMMITTER_NAME", std::nullopt};
  test_support::ScopedEnv committer_email_{"GIT_COMMITTER_EMAIL", std::nullopt};
};

inline constexpr std::string_view configured_identity =
    "[user]\n\tname = Config Person\n\temail = config@example.com\n"
    "[advice]\n\tdetachedHead = false\n";

class ChangesTest : public ::testing::Test {
 protected:
  ChangesTest() {
    commands::register_all(*router_);
    core_->telemetry = recording_sink(recorded_);
    app_.app().manage(core_);
  }

  const fs::path& folder() const { return app_.folder(); }
  const commands::Core& core() const { return *core_; }
  fs::path data() const { return core_->data_dir; }
  void open(const fs::path& path) { (**core_->repositories->lock())[path] = commands::OpenRepository{}; }

  // Runs a command body to its end.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return app_.runtime().block_on(std::move(task));
  }

  // A call through the router: the result's JSON, or "error: " and the failure's text.
  std::string call(const std::string& command, const boost::json::object& body) {
    commands_test::Call c(command, boost::json::serialize(body));
    EXPECT_TRUE(router_->dispatch(app_.app(), c.invocation)) << command;
    auto answer = c.get().answer;
    if (!answer) {
      const auto& e = answer.error();
      return "error: " + (e.is_string() ? std::string(e.as_string()) : boost::json::serialize(e));
    }
    return boost::json::serialize(*answer);
  }

  std::vector<std::pair<std::string, boost::json::object>> events() {
    std::lock_guard lock(recorded_->mutex);
    return recorded_->events;
  }
  std::vector<std::string> faults() {
    std::lock_guard lock(recorded_->mutex);
    return recorded_->faults;
  }

  // Set before the application's threads start, restored after they stop.
  GitIdentity identity_{std::string(configured_identity)};
  commands_test::AppFixture app_;
  std::shared_ptr<commands::Core> core_ =
      std::make_shared<commands::Core>(app_.folder() / "data", std::vector<std::string>{});
  std::shared_ptr<Recorded> recorded_ = std::make_shared<Recorded>();
  std::shared_ptr<commands::Router> router_ = std::make_shared<commands::Router>();
};

}  // namespace changes_test
