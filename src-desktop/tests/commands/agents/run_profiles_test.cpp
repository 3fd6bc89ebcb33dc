// The run profile a repository's worktrees share, through the router: one profile keyed by the
// common git folder, its refusals, and a profiles file that cannot be read.

#include "commands/agents/run_profiles.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "commands/workspace/editor_fixture.hpp"
#include "git/repo_fixture.hpp"
#include "os/temp_dir.hpp"

namespace commands {
namespace commands_agents_run_profiles_test {
namespace {

namespace fs = std::filesystem;
using boost::json::object;
using commands_test::WorkspaceCommands;
using os_test::read_text;

// A repository with a linked worktree, both open.
class RunProfileCommands : public WorkspaceCommands {
 protected:
  void SetUp() override {
    WorkspaceCommands::SetUp();
    git_test::repo_with_commit(repo_);
    git_test::git(repo_, {"worktree", "add", "-q", "-b", "side", linked_.string()});
    open(repo_);
    open(linked_);
  }

  fs::path file() const { return core_->data_dir / "run-profiles.json"; }

  os_test::TempDir repos_;
  fs::path repo_ = repos_ / "repo";
  fs::path linked_ = repos_ / "repo-side";
};

TEST_F(RunProfileCommands, WorktreesOfOneRepositoryShareTheProfileKeyedByTheCommonGitFolder) {
  EXPECT_EQ(call("get_run_profile", {{"path", linked_.string()}}), "ok {}");
  EXPECT_FALSE(fs::exists(file()));

  EXPECT_EQ(call("set_run_profile", {{"path", linked_.string()}, {"run", "  npx expo run:ios \n"}}),
            R"(ok {"run":"npx expo run:ios"})");
  EXPECT_EQ(call("get_run_profile", {{"path", repo_.string()}}), R"(ok {"run":"npx expo run:ios"})");
  EXPECT_EQ(read_text(file()), "{\n  \"" + (repo_ / ".git").string() + "\": {\n    \"run\": \"npx expo run:ios\"\n  }\n}");

  struct Case {
    object args;
    std::string answer;
  };
  const std::vector<Case> removals{
      {{{"path", repo_.string()}, {"run", "   "}}, "ok {}"},
      {{{"path", repo_.string()}, {"run", nullptr}}, "ok {}"},
      {{{"path", repo_.string()}}, "ok {}"},
  };
  for (const auto& c : removals) {
    ASSERT_EQ(call("set_run_profile", {{"path", repo_.string()}, {"run", "make run"}}), R"(ok {"run":"make run"})");
    EXPECT_EQ(call("set_run_profile", c.args), c.answer) << boost::json::serialize(c.args);
    EXPECT_EQ(call("get_run_profile", {{"path", linked_.string()}}), "ok {}");
    EXPECT_EQ(read_text(file()), "{}");
  }
}

TEST_F(RunProfileCommands, Refusals) {
  ASSERT_EQ(call("set_run_profile", {{"path", repo_.string()}, {"run", "kept"}}), R"(ok {"run":"kept"})");
  const std::string before = read_text(file());
  const fs::path plain = repos_ / "plain";
  fs::create_directory(plain);
  open(plain);
  const std::string not_open = "error This repository is not open.";
  const std::string set_args = "error invalid args `{}` for command `set_run_profile`: ";
  struct Case {
    std::string command;
    object args;
    std::string answer;  // a prefix of the answer
  };
  const std::vector<Case> cases{
      {"set_run_profile", {{"path", repo_.string()}, {"run", std::string(4001, 'x')}}, "error The run command is too long."},
      {"set_run_profile", {{"path", repo_.string()}, {"run", std::string("a\0b", 3)}}, "error The run command is too long."},
      {"set_run_profile", {{"path", repo_.string()}, {"run", 5}}, fmt::format(fmt::runtime(set_args), "run")},
      {"set_run_profile", {{"run", "x"}}, fmt::format(fmt::runtime(set_args), "path")},
      {"set_run_profile", {{"path", (repos_ / "other").string()}, {"run", "x"}}, not_open},
      {"get_run_profile", {{"path", (repo_ / "..").string()}}, not_open},
      {"get_run_profile", {{"path", repo_.string() + "\n"}}, not_open},
      // Open, but no repository: git's own refusal.
      {"get_run_profile", {{"path", plain.string()}}, "error fatal: not a git repository"},
      {"set_run_profile", {{"path", plain.string()}, {"run", "x"}}, "error fatal: not a git repository"},
  };
  for (const auto& c : cases) {
    const std::string answer = call(c.command, c.args);
    EXPECT_EQ(answer.substr(0, c.answer.size()), c.answer) << boost::json::serialize(c.args) << " -> " << answer;
  }
  EXPECT_EQ(read_text(file()), before);
}

TEST_F(RunProfileCommands, AProfilesFileThatIsAFolderBlocksBothCommands) {
  fs::create_directories(file() / "x");
  const std::string unreadable = "error The saved run profiles could not be read.";
  EXPECT_EQ(call("get_run_profile", {{"path", repo_.string()}}), unreadable);
  EXPECT_EQ(call("set_run_profile", {{"path", linked_.string()}, {"run", "x"}}), unreadable);
  EXPECT_TRUE(fs::is_directory(file() / "x"));
}

}  // namespace
}  // namespace commands_agents_run_profiles_test
}  // namespace commands
