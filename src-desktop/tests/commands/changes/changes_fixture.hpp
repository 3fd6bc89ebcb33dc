#pragma once

// What the change-command tests share: a Core over a private data folder, managed by a real
// application whose router has every command registered, a recording telemetry sink, real git
// repositories in the fixture's folder, and a fingerprint of everything a refused command must
// leave alone (references, HEAD, index, stashes and the files on disk). The bodies are compiled once,
// in changes_fixture.cpp; a test that reaches the router itself includes its header.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "commands/app_fixture.hpp"
#include "commands/core.hpp"
#include "git/repo_fixture.hpp"
#include "runtime/runtime.hpp"
#include "support/scoped_env.hpp"

namespace commands {
class Router;
}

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
struct Recorded;

// References, HEAD, the index entries, the stashes and every file below the worktree (but .git) with
// its kind and content: equal before and after a command that must change nothing.
std::string repo_state(const fs::path& worktree);

// A global git configuration of its own; commits take their identity from it alone (the
// environment's identity is removed while the test runs).
class GitIdentity {
 public:
  explicit GitIdentity(const std::string& config);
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
  ChangesTest();
  ~ChangesTest() override;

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
  std::string call(const std::string& command, const boost::json::object& body);

  // Every event and fault the commands reported so far.
  std::vector<std::pair<std::string, boost::json::object>> events();
  std::vector<std::string> faults();

  // Set before the application's threads start, restored after they stop.
  GitIdentity identity_{std::string(configured_identity)};
  commands_test::AppFixture app_;
  std::shared_ptr<commands::Core> core_;
  std::shared_ptr<Recorded> recorded_;
  std::shared_ptr<commands::Router> router_;
};

}  // namespace changes_test
