// Worktrees on a branch that has no commit yet: git lists them at an id of zeros, which names no
// commit. The listing must say "no commit", and such a worktree still has its changes counted.

#include "git/refs.hpp"
#include "git/worktree_list.hpp"
#include "history_support.hpp"

namespace git_test {
namespace git_unborn_worktree_test {
namespace {

TEST(WorktreeParse, AnIdOfZerosIsNoCommit) {
  const std::string zeros40(40, '0');
  const std::string zeros64(64, '0');
  struct Case {
    std::string head;
    std::optional<std::string> oid;
  };
  const Case cases[] = {
      {zeros40, std::nullopt},
      {zeros64, std::nullopt},
      {"0000000000000000000000000000000000000001", "0000000000000000000000000000000000000001"},
      {"1000000000000000000000000000000000000000", "1000000000000000000000000000000000000000"},
  };
  for (const Case& c : cases) {
    const std::string output = "worktree /repo\0HEAD "_nul + c.head + "\0branch refs/heads/main\0\0"_nul;
    auto worktrees = git::worktree::parse(output);
    ASSERT_TRUE(worktrees) << worktrees.error().message();
    ASSERT_EQ(worktrees->size(), 1u);
    EXPECT_EQ((*worktrees)[0].oid, c.oid) << c.head;
    // The branch is still the worktree's, commits or not.
    EXPECT_EQ((*worktrees)[0].branch, "main") << c.head;
  }
}

class UnbornWorktree : public GitTest {};

TEST_F(UnbornWorktree, ARepositoryWithoutCommitsListsItsMainWorktreeWithoutACommit) {
  const fs::path repo = init_repo(tmp / "repo");
  write_file(repo / "draft.txt", "not committed\n");
  write_file(repo / "staged.txt", "staged\n");
  git(repo, {"add", "staged.txt"});

  auto worktrees = run(git::worktree::list(repo));
  ASSERT_TRUE(worktrees) << worktrees.error().message();
  EXPECT_EQ(*worktrees,
            (std::vector<model::Worktree>{{repo.string(), std::nullopt, "main", true, false, false, std::nullopt}}));

  // The branch listing still counts the worktree's changes: one staged, one untracked.
  auto listing = run(git::refs::branches(repo));
  ASSERT_TRUE(listing) << listing.error().message();
  EXPECT_TRUE(listing->branches.empty());
  EXPECT_EQ(listing->default_branch, std::nullopt);
  EXPECT_TRUE(listing->stashes.empty());
  EXPECT_EQ(listing->worktrees,
            (std::vector<model::Worktree>{{repo.string(), std::nullopt, "main", true, false, false, 2u}}));
}

TEST_F(UnbornWorktree, ALinkedWorktreeOnANewBranchHasNoCommitButItsChangesAreCounted) {
  const fs::path repo = repo_with_commit(tmp / "repo");
  const fs::path linked = tmp / "linked";
  git(repo, {"worktree", "add", "-q", "--detach", linked.string()});
  git(linked, {"checkout", "-q", "--orphan", "fresh"});
  git(linked, {"rm", "-q", "--cached", "README.md"});  // the orphan starts from an empty index
  write_file(linked / "new.txt", "new\n");

  auto listing = run(git::refs::branches(repo));
  ASSERT_TRUE(listing) << listing.error().message();
  ASSERT_EQ(listing->worktrees.size(), 2u);
  EXPECT_EQ(listing->worktrees[0].oid, head_oid(repo));
  EXPECT_EQ(listing->worktrees[1],
            (model::Worktree{linked.string(), std::nullopt, "fresh", false, false, false, 2u}));
  // "fresh" has no ref yet, so it is no branch of the listing.
  for (const auto& branch : listing->branches) EXPECT_NE(branch.name, "fresh");
}

}  // namespace
}  // namespace git_unborn_worktree_test
}  // namespace git_test
