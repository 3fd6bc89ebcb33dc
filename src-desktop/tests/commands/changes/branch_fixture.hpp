#pragma once

// The branch commands against real git: a clone ("repo") of a bare origin by path, opened in a
// Core that reports to a recording telemetry sink, and the router with every command registered
// for the calls that go through the front end's path.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "commands/app_fixture.hpp"
#include "commands/core.hpp"
#include "commands/git_report.hpp"
#include "commands/register.hpp"
#include "commands/router.hpp"
#include "git/repo_fixture.hpp"

namespace commands_test {

namespace fs = std::filesystem;
using git_test::git;
using git_test::trim;

// A body's answer as one readable text: git's text, or "(failed) " and the failure.
inline std::string outcome(const std::expected<std::string, std::string>& answer) {
  return answer ? *answer : "(failed) " + answer.error();
}
inline std::string failed(const std::string& text) { return "(failed) " + text; }

// What the commands told telemetry.
class TelemetryLog {
 public:
  struct Event {
    std::string name;
    boost::json::object properties;
  };

  std::shared_ptr<const commands::TelemetrySink> sink() {
    auto sink = std::make_shared<commands::TelemetrySink>();
    sink->capture = [this](std::string_view name, boost::json::object properties) {
      std::lock_guard hold(mutex_);
      events_.push_back({std::string(name), std::move(properties)});
    };
    sink->fault = [this](std::string_view kind, std::source_location) {
      std::lock_guard hold(mutex_);
      faults_.emplace_back(kind);
    };
    return sink;
  }

  std::vector<Event> take_events() {
    std::lock_guard hold(mutex_);
    return std::exchange(events_, {});
  }
  std::vector<std::string> faults() {
    std::lock_guard hold(mutex_);
    return faults_;
  }

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<std::string> faults_;
};

class BranchCommandsTest : public ::testing::Test {
 protected:
  BranchCommandsTest() {
    origin_ = git_test::init_repo(folder() / "origin.git", true);
    author_ = git_test::repo_with_commit(folder() / "author");
    git(author_, {"remote", "add", "origin", origin_.string()});
    git(author_, {"push", "-q", "origin", "main"});
    git(folder(), {"clone", "-q", origin_.string(), repo_.string()});
    core_->telemetry = telemetry_.sink();
    open(repo_);
    commands::register_all(*router_);
    fixture_.app().manage(core_);
  }

  const fs::path& folder() const { return fixture_.folder(); }
  const fs::path& repo() const { return repo_; }
  const fs::path& origin() const { return origin_; }
  const fs::path& author() const { return author_; }
  commands::Core& core() { return *core_; }
  TelemetryLog& telemetry() { return telemetry_; }

  void open(const fs::path& path) { (**core_->repositories->lock())[path] = commands::OpenRepository{}; }

  boost::asio::any_io_executor executor() { return fixture_.runtime().executor(); }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return fixture_.runtime().block_on(std::move(task));
  }

  // Publishes the author's branch `name` at its current commit and fetches it into the clone.
  void publish(const std::string& name) {
    git(author_, {"push", "-q", "-f", "origin", name});
    git(repo_, {"fetch", "-q", "origin"});
  }

  // A commit on the author's new branch `name` (from `from`), changing `file`.
  std::string author_branch(const std::string& name, const std::string& from, const std::string& file,
                            const std::string& content) {
    git(author_, {"switch", "-q", "-c", name, from});
    git_test::write_file(author_ / file, content);
    const std::string oid = git_test::commit_all(author_, name);
    git(author_, {"switch", "-q", "main"});
    return oid;
  }

  // Refs, HEAD, index, working files and stashes of a worktree: what a refused command must leave.
  static std::string state(const fs::path& worktree) {
    return git(worktree, {"for-each-ref", "--format=%(refname) %(objectname) %(upstream)"}) + "HEAD " +
           git_test::try_git(worktree, {"symbolic-ref", "-q", "HEAD"}).out +
           git_test::try_git(worktree, {"rev-parse", "HEAD"}).out + git(worktree, {"ls-files", "-s"}) +
           git(worktree, {"status", "--porcelain=v1", "-uall", "--ignored"}) + git(worktree, {"stash", "list"});
  }
  std::string head_branch(const fs::path& worktree) const {
    return trim(git_test::try_git(worktree, {"symbolic-ref", "-q", "--short", "HEAD"}).out);
  }
  std::string oid_of(const std::string& rev) const { return trim(git(repo_, {"rev-parse", rev})); }

  // One call through the router, as the front end makes it.
  shell::Answer call(const std::string& command, const boost::json::object& args) {
    Call c(command, boost::json::serialize(args));
    EXPECT_TRUE(router_->dispatch(fixture_.app(), c.invocation)) << command;
    return c.get().answer;
  }
  static std::string error_text(const shell::Answer& answer) {
    if (answer) return "(succeeded: " + boost::json::serialize(*answer) + ")";
    return answer.error().is_string() ? std::string(answer.error().as_string())
                                      : boost::json::serialize(answer.error());
  }

 private:
  AppFixture fixture_;
  fs::path origin_;
  fs::path author_;
  fs::path repo_ = folder() / "repo";
  TelemetryLog telemetry_;
  std::shared_ptr<commands::Core> core_ =
      std::make_shared<commands::Core>(folder() / "data", std::vector<std::string>{});
  std::shared_ptr<commands::Router> router_ = std::make_shared<commands::Router>();
};

}  // namespace commands_test
