// The checks before a linked worktree is removed.

#include <gtest/gtest.h>

#include "git/worktree_removal.hpp"
#include "repo_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using git_test::commit_all;
using git_test::git;
using git_test::trim;
using git_test::write_file;

class WorktreeRemovalTest : public git_test::GitTest {
 protected:
  void SetUp() override { repo = git_test::repo_with_commit(tmp / "repo"); }

  fs::path add(const std::string& name, std::vector<std::string> extra = {}) {
    const fs::path wt = tmp / name;
    std::vector<std::string> args{"worktree", "add", "-q"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(wt.string());
    git(repo, args);
    return wt;
  }

  git::Result<git::worktree_removal::RemovalReview> review(const fs::path& wt) {
    return run(git::worktree_removal::review_worktree_removal(repo, wt.string()));
  }

  fs::path repo;
};

TEST_F(WorktreeRemovalTest, ReportsChangesAndIgnoredEntries) {
  const fs::path wt = add("wt", {"-b", "topic"});
  write_file(wt / ".gitignore", "*.o\nbuild/\n");
  git(wt, {"add", ".gitignore"});
  git(wt, {"commit", "-q", "-m", "ignore"});
  write_file(wt / "README.md", "changed\n");
  write_file(wt / "new.txt", "n\n");
  for (int i = 0; i < 11; ++i) write_file(wt / ("obj" + std::to_string(i) + ".o"), "o");
  write_file(wt / "build" / "a" / "deep.bin", "b");

  auto result = review(wt);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->worktree.branch, "topic");
  EXPECT_EQ(result->changes, 2u);
  EXPECT_EQ(result->ignored.size(), 8u);  // twelve entries: the build folder counts once
  EXPECT_TRUE(result->ignored_more);
  EXPECT_EQ(result->ignored.front(), "build/");
}

TEST_F(WorktreeRemovalTest, ExactlyEightIgnoredEntriesAreAllListed) {
  const fs::path wt = add("wt", {"-b", "topic"});
  git(repo, {"config", "core.excludesFile", (tmp / "excludes").string()});
  write_file(tmp / "excludes", "*.o\n");
  for (int i = 0; i < 8; ++i) write_file(wt / ("f" + std::to_string(i) + ".o"), "o");
  auto result = review(wt);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->ignored.size(), 8u);
  EXPECT_FALSE(result->ignored_more);
}

TEST_F(WorktreeRemovalTest, RefusalsOfTheReview) {
  auto unlisted = review(tmp / "nowhere");
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(unlisted.error().message(), "This worktree is no longer listed. Refresh and try again.");

  auto main = review(repo);
  ASSERT_FALSE(main);
  EXPECT_EQ(main.error().message(), "The main repository and locked worktrees cannot be removed.");

  const fs::path locked = add("locked", {"-b", "l"});
  git(repo, {"worktree", "lock", locked.string()});
  auto locked_review = review(locked);
  ASSERT_FALSE(locked_review);
  EXPECT_EQ(locked_review.error().message(), "The main repository and locked worktrees cannot be removed.");

  // Reachable only from its reflog: committed on a detached HEAD.
  const fs::path detached = add("detached", {"--detach"});
  write_file(detached / "lost.txt", "x\n");
  const std::string lost = commit_all(detached, "lost");
  auto orphan = review(detached);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message(), "This worktree is on commits no branch holds. Create a branch for them first.");
  git(repo, {"tag", "keep", lost});
  EXPECT_TRUE(review(detached)) << "a tag holds the commit";
}

TEST_F(WorktreeRemovalTest, PrunableWorktrees) {
  // Folder gone: returned as it is, nothing examined.
  const fs::path gone = add("gone", {"-b", "g"});
  fs::remove_all(gone);
  auto result = review(gone);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->worktree.prunable);
  EXPECT_EQ(result->changes, 0u);
  EXPECT_TRUE(result->ignored.empty());

  // Folder there but its link to the repository broken.
  const fs::path broken = add("broken", {"-b", "b"});
  fs::remove(broken / ".git");
  auto lost_link = review(broken);
  ASSERT_FALSE(lost_link);
  EXPECT_EQ(lost_link.error().message(),
            "This folder lost its link to the repository. Repair or delete it outside the app.");
}

TEST_F(WorktreeRemovalTest, UnfinishedOperationsAndSubmodules) {
  const fs::path wt = add("wt", {"-b", "topic"});
  EXPECT_TRUE(run(git::worktree_removal::ensure_removable_worktree(wt)));

  const fs::path own_git_dir = trim(git(wt, {"rev-parse", "--absolute-git-dir"}));
  for (const std::string state : {"rebase-merge", "index.lock"}) {
    if (state == "rebase-merge")
      fs::create_directories(own_git_dir / state);
    else
      write_file(own_git_dir / state, "");
    auto busy = run(git::worktree_removal::ensure_removable_worktree(wt));
    ASSERT_FALSE(busy) << state;
    EXPECT_EQ(busy.error().message(), "The worktree has an unfinished or active Git operation. Finish it before deleting.");
    fs::remove_all(own_git_dir / state);
  }

  const fs::path sub = git_test::repo_with_commit(tmp / "sub");
  git(wt, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", sub.string(), "lib"});
  auto with_submodule = run(git::worktree_removal::ensure_removable_worktree(wt));
  ASSERT_FALSE(with_submodule);
  EXPECT_EQ(with_submodule.error().message(), "Worktrees with submodules cannot be removed here.");
}

}  // namespace
