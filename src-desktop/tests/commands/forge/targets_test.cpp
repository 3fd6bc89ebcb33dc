#include "commands/forge/targets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "commands/app_fixture.hpp"
#include "commands/core.hpp"
#include "commands/register.hpp"
#include "commands/router.hpp"
#include "git/repo_fixture.hpp"

namespace commands {
namespace commands_forge_targets_test {
namespace {

namespace fs = std::filesystem;
using boost::json::object;
using commands_test::Call;

class RequestTargetCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    register_all(*router_);
    fixture_.app().manage(core_);
    repo_ = git_test::repo_with_commit(fixture_.folder() / "repo");
    linked_ = fixture_.folder() / "linked";
    git_test::git(repo_, {"worktree", "add", "-q", "-b", "feat", linked_.string()});
    open(repo_);
    open(linked_);
  }

  void open(const fs::path& path) { (**core_->repositories->lock())[path] = OpenRepository{}; }

  std::string call(const std::string& command, const object& body) {
    Call c(command, boost::json::serialize(body));
    EXPECT_TRUE(router_->dispatch(fixture_.app(), c.invocation)) << command;
    auto got = c.get().answer;
    if (!got) return "error " + std::string(got.error().as_string());
    return "ok " + boost::json::serialize(*got);
  }
  std::string get(const fs::path& path) { return call("get_request_targets", {{"path", path.string()}}); }
  fs::path file() const { return core_->data_dir / "request-targets.json"; }

  commands_test::AppFixture fixture_;
  std::shared_ptr<Core> core_ = std::make_shared<Core>(fixture_.folder() / "data", std::vector<std::string>{});
  std::shared_ptr<Router> router_ = std::make_shared<Router>();
  fs::path repo_, linked_;
};

TEST_F(RequestTargetCommands, EveryWorktreeOfARepositorySeesTheSameTargets) {
  EXPECT_EQ(get(repo_), R"(ok {"defaultBase":null,"branchBases":{}})");
  EXPECT_EQ(call("set_request_target", {{"path", linked_.string()}, {"branch", "feat"}, {"base", "develop"}}),
            R"(ok {"defaultBase":null,"branchBases":{"feat":"develop"}})");
  EXPECT_EQ(call("set_request_target", {{"path", repo_.string()}, {"base", "main"}}),
            R"(ok {"defaultBase":"main","branchBases":{"feat":"develop"}})");
  EXPECT_EQ(get(linked_), R"(ok {"defaultBase":"main","branchBases":{"feat":"develop"}})");
  // The default saved again with the branch inheriting it drops the branch's own base.
  EXPECT_EQ(call("set_request_target", {{"path", repo_.string()}, {"base", "main"}, {"inheritBranch", "feat"}}),
            R"(ok {"defaultBase":"main","branchBases":{}})");
  // No names at all: the default is cleared; nothing is left of the repository.
  EXPECT_EQ(call("set_request_target", {{"path", repo_.string()}, {"branch", nullptr}}),
            R"(ok {"defaultBase":null,"branchBases":{}})");
}

TEST_F(RequestTargetCommands, RefusalsWriteNothing) {
  struct Case {
    std::string name;
    object body;
    std::string answer;  // its start
  };
  const std::vector<Case> cases = {
      {"a base git refuses",
       {{"path", repo_.string()}, {"branch", "feat"}, {"base", "a..b"}},
       "error \"a..b\" is not a valid name."},
      {"a branch only git refuses",
       {{"path", repo_.string()}, {"branch", "x.lock"}, {"base", "main"}},
       "error \"x.lock\" is not a valid name."},
      {"a branch git refuses", {{"path", repo_.string()}, {"branch", "-x"}, {"base", "main"}}, "error "},
      {"an inheriting branch git refuses", {{"path", repo_.string()}, {"inheritBranch", "a b"}}, "error "},
      {"branch and inheritBranch",
       {{"path", repo_.string()}, {"branch", "feat"}, {"inheritBranch", "feat"}},
       "error A branch can inherit only when saving the repository default."},
      {"not open", {{"path", (fixture_.folder() / "other").string()}, {"base", "main"}},
       "error This repository is not open."},
      {"a mistyped argument", {{"path", repo_.string()}, {"base", 7}}, "error "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = call("set_request_target", c.body);
    EXPECT_TRUE(answer.starts_with(c.answer)) << answer;
    EXPECT_FALSE(fs::exists(file()));
  }
  EXPECT_EQ(get(fixture_.folder() / "other"), "error This repository is not open.");
}

}  // namespace
}  // namespace commands_forge_targets_test
}  // namespace commands
