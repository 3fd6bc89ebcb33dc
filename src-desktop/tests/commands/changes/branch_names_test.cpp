// Every command that takes a branch, tag or remote name, called through the router with names git
// would read as something else: the branch checked out before ("@{-1}"), HEAD ("@"), a reflog entry,
// an option, a range or a refspec. Each is refused with the one name check's text, and nothing in
// the repository, its settings or the data folder changes.

#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "commands/changes/branch_fixture.hpp"
#include "git/error.hpp"

namespace commands_test {
namespace commands_changes_branch_names_test {
namespace {

using boost::json::array;
using boost::json::object;

class BranchNames : public BranchCommandsTest {
 protected:
  BranchNames() {
    // "feature" is the branch checked out before: "@{-1}" names it.
    git(repo(), {"switch", "-q", "-c", "feature"});
    git_test::write_file(repo() / "f.txt", "f\n");
    feature_ = git_test::commit_all(repo(), "feature");
    git(repo(), {"switch", "-q", "main"});
    fs::create_directories(folder() / "worktrees");
  }

  // The commands, each with the hostile name in one of its name arguments.
  std::vector<std::pair<std::string, object>> calls(const std::string& name) const {
    const std::string path = repo().string();
    const object target{{"name", name}, {"oid", feature_}};
    return {
        {"create_branch", {{"path", path}, {"name", name}, {"checkout", false}}},
        {"create_branch", {{"path", path}, {"name", name}, {"checkout", true}}},
        {"rename_branch", {{"path", path}, {"name", name}, {"newName", "renamed"}}},
        {"rename_branch", {{"path", path}, {"name", "feature"}, {"newName", name}}},
        {"delete_branch", {{"path", path}, {"name", name}}},
        {"checkout_branch", {{"path", path}, {"name", name}, {"remote", false}}},
        {"checkout_branch", {{"path", path}, {"name", name}, {"remote", true}}},
        {"merge_branch", {{"path", path}, {"name", name}}},
        {"rebase_branch", {{"path", path}, {"name", name}, {"onto", "main"}}},
        {"rebase_branch", {{"path", path}, {"name", "feature"}, {"onto", name}}},
        {"track_remote_branch", {{"path", path}, {"name", name}}},
        {"create_tag", {{"path", path}, {"name", name}, {"oid", feature_}}},
        {"push", {{"path", path}, {"setUpstream", name}}},
        {"push_branch", {{"path", path}, {"remote", name}, {"local", "feature"}, {"remoteBranch", "feature"}}},
        {"push_branch", {{"path", path}, {"remote", "origin"}, {"local", name}, {"remoteBranch", "feature"}}},
        {"push_branch", {{"path", path}, {"remote", "origin"}, {"local", "feature"}, {"remoteBranch", name}}},
        {"push_local_branch", {{"path", path}, {"name", name}}},
        {"pull", {{"path", path}, {"branch", name}}},
        {"set_branch_archived", {{"path", path}, {"name", name}, {"archived", true}}},
        {"preview_branch_deletion", {{"path", path}, {"targets", array{target}}}},
        {"delete_branches", {{"path", path}, {"targets", array{target}}}},
        {"set_request_target", {{"path", path}, {"branch", name}}},
        {"set_request_target", {{"path", path}, {"base", name}}},
        {"set_request_target", {{"path", path}, {"inheritBranch", name}}},
        {"get_target_diff_stat", {{"path", path}, {"remote", "origin"}, {"base", name}}},
        {"get_target_diff_stat", {{"path", path}, {"remote", name}, {"base", "main"}}},
    };
  }

  // Everything a refused command must leave as it was.
  std::string everything() const {
    return state(repo()) + git_test::read_file(repo() / ".git" / "config") +
           git(origin(), {"for-each-ref", "--format=%(refname) %(objectname)"}) +
           git(repo(), {"worktree", "list", "--porcelain"});
  }

  std::string feature_;
};

TEST_F(BranchNames, ANameGitWouldExpandOrSplitIsRefusedByEveryCommand) {
  const std::string before = everything();
  for (const std::string name : {"@{-1}", "@", "-x", "HEAD@{1}", "a..b", "feature:main", "feature@{upstream}"}) {
    for (const auto& [command, args] : calls(name)) {
      SCOPED_TRACE(command + " " + boost::json::serialize(args));
      const std::string refusal = error_text(call(command, args));
      EXPECT_NE(refusal.find(git::quoted(name) + " is not a valid name."), std::string::npos) << refusal;
    }
    // A worktree on a new branch of that name.
    const object input{{"parent", (folder() / "worktrees").string()},
                       {"name", "wt"},
                       {"branch", name},
                       {"base", "main"},
                       {"newBranch", true}};
    EXPECT_FALSE(call("create_worktree", {{"path", repo().string()}, {"input", input}})) << name;
    EXPECT_FALSE(fs::exists(folder() / "worktrees" / "wt")) << name;
  }
  EXPECT_EQ(everything(), before);
  EXPECT_FALSE(fs::exists(core().data_dir)) << "no mark or request target was stored";
}

TEST_F(BranchNames, RenamingThePreviousBranchByItsShorthandLeavesItAlone) {
  // What git itself does with the name: it renames the branch checked out before.
  ASSERT_EQ(trim(git(repo(), {"rev-parse", "--symbolic-full-name", "@{-1}"})), "refs/heads/feature");
  EXPECT_EQ(error_text(call("rename_branch", {{"path", repo().string()}, {"name", "@{-1}"}, {"newName", "renamed"}})),
            "\"@{-1}\" is not a valid name.");
  EXPECT_EQ(oid_of("refs/heads/feature"), feature_);
  EXPECT_NE(git_test::try_git(repo(), {"rev-parse", "--verify", "--quiet", "refs/heads/renamed"}).code, 0);
  // The branch's own name still renames it.
  EXPECT_TRUE(call("rename_branch", {{"path", repo().string()}, {"name", "feature"}, {"newName", "renamed"}}));
  EXPECT_EQ(oid_of("refs/heads/renamed"), feature_);
}

}  // namespace
}  // namespace commands_changes_branch_names_test
}  // namespace commands_test
