#include "git/branches.hpp"

#include "history_support.hpp"

namespace git_test {
namespace git_operation_state_test {
namespace {

using git::branches::Operation;

// Each worktree has its own merge and rebase state: a linked worktree's lives in its own git
// folder, not in the repository's common one.
TEST_F(GitTest, MergeAndRebaseStateIsTheWorktreesOwn) {
  const fs::path repo = repo_with_commit(tmp / "repo");
  git(repo, {"branch", "side"});
  commit_files(repo, {{"README.md", "main\n"}});
  const fs::path linked = tmp / "linked";
  git(repo, {"worktree", "add", "-q", "-b", "work", linked.string(), "side"});
  commit_files(linked, {{"README.md", "work\n"}});

  const auto state = [&](const fs::path& path, Operation operation) {
    return run(git::branches::in_progress(path, operation));
  };
  for (const fs::path& path : {repo, linked}) {
    EXPECT_EQ(state(path, Operation::merge), std::optional(false)) << path;
    EXPECT_EQ(state(path, Operation::rebase), std::optional(false)) << path;
  }

  ASSERT_NE(try_git(linked, {"merge", "--no-edit", "main"}).code, 0);
  EXPECT_EQ(state(linked, Operation::merge), std::optional(true));
  EXPECT_EQ(state(linked, Operation::rebase), std::optional(false));
  EXPECT_EQ(state(repo, Operation::merge), std::optional(false));
  git(linked, {"merge", "--abort"});

  ASSERT_NE(try_git(linked, {"rebase", "main"}).code, 0);
  EXPECT_EQ(state(linked, Operation::rebase), std::optional(true));
  EXPECT_EQ(state(linked, Operation::merge), std::optional(false));
  EXPECT_EQ(state(repo, Operation::rebase), std::optional(false));
  git(linked, {"rebase", "--abort"});
  EXPECT_EQ(state(linked, Operation::rebase), std::optional(false));

  // Unknown rather than "none": a folder git cannot read.
  EXPECT_EQ(state(tmp / "gone", Operation::merge), std::nullopt);
  EXPECT_EQ(state(tmp.path(), Operation::rebase), std::nullopt);
}

}  // namespace
}  // namespace git_operation_state_test
}  // namespace git_test
