#pragma once

// Real git repositories opened in a real application state, for the repository read commands: the
// bodies run on the fixture's runtime (whose blocking pool the git layer uses, as at start-up), and
// the router with every command registered serves the calls that go through it.

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "commands/app_fixture.hpp"
#include "commands/core.hpp"
#include "commands/helpers.hpp"
#include "commands/register.hpp"
#include "commands/router.hpp"
#include "git/error.hpp"
#include "git/history_support.hpp"
#include "model/history.hpp"
#include "model/repository.hpp"

// Readable failures: the records of the diff commands as their JSON.
namespace model {
inline void PrintTo(const FileContents& value, std::ostream* out) { *out << to_json(value); }
inline void PrintTo(const FileDiff& value, std::ostream* out) { *out << to_json(value); }
inline void PrintTo(const TargetDiffStat& value, std::ostream* out) { *out << to_json(value); }
inline void PrintTo(const BaseChange& value, std::ostream* out) {
  *out << value.path << " <- " << value.original_path.value_or("(none)") << " " << change_kind_word(value.kind);
}
}  // namespace model

namespace commands_test {

namespace fs = std::filesystem;
using git_test::commit_all;
using git_test::git;
using git_test::head_oid;
using git_test::init_repo;
using git_test::read_file;
using git_test::repo_with_commit;
using git_test::trim;
using git_test::write_file;
using git_test::operator""_nul;

class RepositoryCommands : public ::testing::Test {
 protected:
  RepositoryCommands() {
    commands::register_all(*router);
    fixture.app().manage(core);
  }

  const fs::path& tmp() const { return fixture.folder(); }

  // Registers `path` as the front end opening it does.
  fs::path open(const fs::path& path) {
    (**core->repositories->lock())[path] = commands::OpenRepository{};
    return path;
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return fixture.runtime().block_on(std::move(task));
  }

  // The answer of one call through the router, waited for.
  shell::Answer call(const std::string& command, const boost::json::value& body) {
    Call c(command, boost::json::serialize(body));
    EXPECT_TRUE(router->dispatch(fixture.app(), c.invocation)) << command;
    return c.get().answer;
  }

  AppFixture fixture;
  std::shared_ptr<commands::Core> core =
      std::make_shared<commands::Core>(fixture.folder() / "data", std::vector<std::string>{});
  std::shared_ptr<commands::Router> router = std::make_shared<commands::Router>();
};

// What a read command must leave as it found it: refs, stashes, the index, the worktree's status.
inline std::string repository_state(const fs::path& repo) {
  return git(repo, {"for-each-ref"}) + git(repo, {"stash", "list"}) + read_file(repo / ".git" / "index") +
         git(repo, {"status", "--porcelain=v2", "-z", "--untracked-files=all", "--ignored"});
}

// The failure text of a body that must have failed.
template <class T>
std::string failure(const std::expected<T, std::string>& outcome) {
  EXPECT_FALSE(outcome.has_value()) << "expected a failure";
  return outcome ? std::string("(succeeded)") : outcome.error();
}

// The value of a body that must have succeeded.
template <class T>
T success(std::expected<T, std::string> outcome) {
  EXPECT_TRUE(outcome.has_value()) << outcome.error();
  return outcome ? std::move(*outcome) : T{};
}

// A failure answer's message string.
inline std::string answer_error(const shell::Answer& answer) {
  if (answer) return "(answered " + boost::json::serialize(*answer) + ")";
  return answer.error().is_string() ? std::string(answer.error().as_string()) : boost::json::serialize(answer.error());
}

// A successful answer as compact JSON.
inline std::string answer_json(const shell::Answer& answer) {
  if (!answer) return "(failed: " + boost::json::serialize(answer.error()) + ")";
  return boost::json::serialize(*answer);
}

// The texts of one argument check: the quoted value and the message around it.
inline std::string not_a_hash(std::string_view id) {
  return "Could not read the git output: not a commit hash: " + git::quoted(id);
}
inline std::string not_a_path(std::string_view path) { return git::quoted(path) + " is not a path in the repository."; }

}  // namespace commands_test
