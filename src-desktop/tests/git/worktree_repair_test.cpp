// Bringing back worktrees whose folders went away, and pruning git's entries of such worktrees.

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "git/locks.hpp"
#include "git/projects.hpp"
#include "git/worktree_list.hpp"
#include "repo_fixture.hpp"

namespace git_worktree_repair_test {

namespace {

namespace fs = std::filesystem;
using git::projects::ProjectError;
using git_test::commit_all;
using git_test::git;
using git_test::trim;
using git_test::write_file;

// The trees folder is created up front, so restored paths have an existing parent. A missing
// parent is a refusal case below.
class WorktreeRepairTest : public git_test::GitTest {
 protected:
  void SetUp() override {
    repo = git_test::repo_with_commit(tmp / "repo");
    trees = tmp / "trees";
    fs::create_directories(trees);
  }

  fs::path add(const std::string& name, std::vector<std::string> extra = {}) {
    const fs::path wt = trees / name;
    std::vector<std::string> args{"worktree", "add", "-q"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(wt.string());
    git(repo, args);
    return wt;
  }

  // Returns the restored worktree's path as text, or the ProjectError kind.
  std::expected<std::string, ProjectError> restore(const fs::path& wt, const std::string& branch) {
    return run(git::projects::restore_worktree(repo, wt, branch));
  }

  // Counts every listed entry, the main worktree included. A failed listing counts as zero, so the
  // count checks fail instead of throwing.
  std::size_t entries() {
    auto listed = run(git::worktree::list(repo));
    return listed ? listed->size() : 0;
  }

  std::string branch_of(const fs::path& wt) { return trim(git(wt, {"symbolic-ref", "--short", "HEAD"})); }

  fs::path repo;
  fs::path trees;
};

// Covers both ways a folder goes away: removed through git, which drops the entry, and deleted by
// hand, which leaves it listed as prunable. Each restore returns the path as given and checks out
// the named branch. The committed work.txt comes back from the branch.
TEST_F(WorktreeRepairTest, RestoreBringsTheWorktreeBackWhereItWasOnItsBranch) {
  // Removed through git: no longer listed.
  const fs::path removed = add("removed", {"-b", "removed"});
  write_file(removed / "work.txt", "kept on the branch\n");
  commit_all(removed, "work");
  git(repo, {"worktree", "remove", removed.string()});
  // Deleted by hand: still listed, prunable.
  const fs::path by_hand = add("by-hand", {"-b", "by-hand"});
  fs::remove_all(by_hand);

  for (const auto& [wt, branch] : {std::pair{removed, "removed"}, std::pair{by_hand, "by-hand"}}) {
    auto restored = restore(wt, branch);
    ASSERT_TRUE(restored) << wt << ": " << git::projects::word(restored.error());
    EXPECT_EQ(*restored, wt.string());
    EXPECT_EQ(branch_of(wt), branch);
  }
  EXPECT_EQ(git_test::read_file(removed / "work.txt"), "kept on the branch\n");
  // One entry each, nothing stale left behind.
  EXPECT_EQ(entries(), 3u);
  EXPECT_EQ(git(repo, {"worktree", "list", "--porcelain"}).find("prunable"), std::string::npos);
}

// Sets up one state per refusal. gone is removed through git so that it is free for restoring, and
// broken is written straight into refs/heads.
TEST_F(WorktreeRepairTest, RestoreRefusals) {
  const fs::path present = add("present", {"-b", "present"});
  const fs::path locked = add("locked", {"-b", "locked"});
  git(repo, {"worktree", "lock", locked.string()});
  fs::remove_all(locked);
  git(repo, {"branch", "taken"});
  git(repo, {"worktree", "add", "-q", (trees / "holder").string(), "taken"});
  const fs::path gone = add("gone", {"-b", "gone"});
  git(repo, {"worktree", "remove", gone.string()});
  // A branch that names a tree, not a commit (written past git's own checks).
  write_file(repo / ".git" / "refs" / "heads" / "broken", trim(git(repo, {"rev-parse", "HEAD^{tree}"})) + "\n");
  // The link reaches trees by another path. Restore compares paths as given, so it refuses the
  // linked one.
  fs::create_directory_symlink(trees, tmp / "link");

  struct Case {
    fs::path worktree;
    std::string branch;
    ProjectError kind;
  };
  // destination_exists covers a listed entry even when its folder is gone, as with the locked
  // worktree. branch_in_use covers a branch checked out anywhere, main included. invalid_branch
  // covers an unknown or empty name, and invalid_base a ref that names a tree. Every malformed or
  // unreachable path is invalid_destination.
  const Case cases[] = {
      {present, "present", ProjectError::destination_exists},
      // Git still lists it, locked, though its folder is gone.
      {locked, "locked", ProjectError::destination_exists},
      {gone, "taken", ProjectError::branch_in_use},
      {gone, "main", ProjectError::branch_in_use},
      {gone, "no-such-branch", ProjectError::invalid_branch},
      {gone, "", ProjectError::invalid_branch},
      {gone, "broken", ProjectError::invalid_base},
      // The same folder reached through a link is another path.
      {tmp / "link" / "gone", "gone", ProjectError::invalid_destination},
      // Not a plain name at the end.
      {trees / "gone" / "..", "gone", ProjectError::invalid_destination},
      {trees / "gone" / ".", "gone", ProjectError::invalid_destination},
      {fs::path(trees.string() + "/gone/"), "gone", ProjectError::invalid_destination},
      {fs::path("/"), "gone", ProjectError::invalid_destination},
      {trees / "bad\xff", "gone", ProjectError::invalid_destination},
      {trees / "missing-parent" / "gone", "gone", ProjectError::invalid_destination},
      {fs::path("relative/gone"), "gone", ProjectError::invalid_destination},
  };
  for (const Case& c : cases) {
    // Compares the whole expected against std::unexpected, so a success also fails the check.
    EXPECT_EQ(restore(c.worktree, c.branch), std::unexpected(c.kind)) << c.worktree << " " << c.branch;
  }
  // Nothing was made in the failed attempts.
  EXPECT_FALSE(fs::exists(gone));
  // The missing parent was never created by the refused attempt.
  EXPECT_FALSE(fs::exists(trees / "missing-parent"));
  EXPECT_TRUE(fs::exists(present / "README.md"));
}

// Unlike missing-parent, the absent .worktrees folder inside the main worktree is created by
// restore.
TEST_F(WorktreeRepairTest, RestoreMakesTheMainWorktreesOwnWorktreesFolder) {
  git(repo, {"branch", "inside"});
  const fs::path inside = repo / ".worktrees" / "inside";
  auto restored = restore(inside, "inside");
  ASSERT_TRUE(restored) << git::projects::word(restored.error());
  EXPECT_EQ(branch_of(inside), "inside");
}

// pruned_count is before minus after, zero when after is not smaller, and capped at the 32-bit
// maximum. For example, most + 7 minus 7 is exactly most, while most + 8 minus 0 is capped to
// most.
TEST(PrunedCount, DifferenceCappedAtThirtyTwoBits) {
  struct Case {
    std::size_t before;
    std::size_t after;
    std::uint32_t pruned;
  };
  constexpr auto most = std::numeric_limits<std::uint32_t>::max();
  const Case cases[] = {
      {5, 3, 2}, {3, 3, 0}, {3, 5, 0}, {0, 0, 0}, {std::size_t{most} + 7, 7, most}, {std::size_t{most} + 8, 0, most},
  };
  for (const Case& c : cases) EXPECT_EQ(git::worktree::pruned_count(c.before, c.after), c.pruned) << c.before;
}

TEST_F(WorktreeRepairTest, PruneForgetsOnlyTheWorktreesWhoseFoldersAreGone) {
  fs::remove_all(add("one", {"-b", "one"}));
  fs::remove_all(add("two", {"-b", "two"}));
  const fs::path locked = add("locked", {"-b", "locked"});
  git(repo, {"worktree", "lock", locked.string()});
  fs::remove_all(locked);
  const fs::path kept = add("kept", {"-b", "kept"});

  // Only the two unlocked entries with missing folders are pruned, and a second prune finds none.
  // The three entries left are main, locked and kept.
  EXPECT_EQ(run(git::worktree::prune(repo)), 2u);
  EXPECT_EQ(run(git::worktree::prune(repo)), 0u);
  // Locked entries and living worktrees stay; the branches too.
  EXPECT_EQ(entries(), 3u);
  EXPECT_EQ(git_test::try_git(repo, {"show-ref", "--verify", "--quiet", "refs/heads/one"}).code, 0);
  // Run from a linked worktree, the same repository is pruned.
  fs::remove_all(add("three", {"-b", "three"}));
  // Pruning from a linked worktree prunes the shared repository, here the new stale entry three.
  EXPECT_EQ(run(git::worktree::prune(kept)), 1u);

  const fs::path plain = tmp / "plain";
  fs::create_directories(plain);
  // A folder that is not a repository makes prune fail.
  EXPECT_FALSE(run(git::worktree::prune(plain)));
}

TEST_F(WorktreeRepairTest, RestoreAndPruneWaitForTheRepositoryLock) {
  const fs::path gone = add("gone", {"-b", "gone"});
  fs::remove_all(gone);
  const fs::path stale = add("stale", {"-b", "stale"});
  fs::remove_all(stale);

  // Both restore and prune are spawned while the whole repository is write-locked.
  auto holder = run(git::write_lock_repo(repo));
  auto restoring =
      boost::asio::co_spawn(rt.executor(), git::projects::restore_worktree(repo, gone, "gone"), boost::asio::use_future);
  auto pruning = boost::asio::co_spawn(rt.executor(), git::worktree::prune(repo), boost::asio::use_future);
  EXPECT_EQ(restoring.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // A zero wait is enough here, since restoring already waited 300 ms.
  EXPECT_EQ(pruning.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_FALSE(fs::exists(gone));
  // Three entries: main and the two stale ones, still untouched.
  EXPECT_EQ(entries(), 3u);
  holder = git::WriteGuard();
  ASSERT_EQ(restoring.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_EQ(pruning.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(restoring.get());
  EXPECT_TRUE(fs::is_directory(gone));
  // Whichever ran first, the stale entry of "stale" is gone and "gone" is back.
  EXPECT_EQ(entries(), 2u);
  (void)pruning.get();
}

}  // namespace

}  // namespace git_worktree_repair_test
