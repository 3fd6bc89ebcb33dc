// Renaming a worktree's current branch in real repositories: the checks of the names, the check of
// the current branch under the repository's write lock, and git's own refusal.

#include "git/branches.hpp"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "git/locks.hpp"
#include "repo_fixture.hpp"

namespace git_branches_test {

namespace {

using git_test::git;
using git_test::trim;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace asio = boost::asio;

class RenameCurrentBranchTest : public git_test::GitTest {
 protected:
  void SetUp() override {
    // Every test starts on a branch named like a generated one, cut from main's only commit.
    repo = git_test::repo_with_commit(tmp / "repo");
    git(repo, {"switch", "-q", "-c", "van/0a1b2c3d"});
  }
  std::string head(const fs::path& dir) { return trim(git(dir, {"symbolic-ref", "--short", "HEAD"})); }
  bool has_branch(const std::string& name) {
    return git_test::try_git(repo, {"show-ref", "--verify", "--quiet", "refs/heads/" + name}).code == 0;
  }
  // `current` is the branch the caller expects to be checked out; the rename is refused if the
  // worktree is on anything else.
  git::Result<void> rename(const fs::path& dir, std::string current, std::string wanted) {
    return run(git::branches::rename_current_branch(dir, std::move(current), std::move(wanted)));
  }
  fs::path repo;
};

TEST_F(RenameCurrentBranchTest, RenamesTheCheckedOutBranchOfTheMainAndOfALinkedWorktree) {
  ASSERT_TRUE(rename(repo, "van/0a1b2c3d", "van/fix-login")) << "main worktree";
  EXPECT_EQ(head(repo), "van/fix-login");
  EXPECT_FALSE(has_branch("van/0a1b2c3d"));

  // A linked worktree gets its own new branch. Renaming there must change only that worktree's
  // HEAD and leave the main worktree on van/fix-login.
  git(repo, {"worktree", "add", "-q", (tmp / "two").string(), "-b", "van/11112222"});
  auto renamed = rename(tmp / "two", "van/11112222", "van/tidy-up");
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_EQ(head(tmp / "two"), "van/tidy-up");
  EXPECT_EQ(head(repo), "van/fix-login");
}

TEST_F(RenameCurrentBranchTest, NamesThatCouldBeTakenForOptionsAreRefusedBeforeGitRuns) {
  struct Case {
    std::string current;
    std::string wanted;
    std::string message;
  };
  // Both names are checked before git runs. The message quotes the name with a tab shown escaped
  // as \t, and an option-like current name is refused as well.
  const Case cases[] = {
      {"van/0a1b2c3d", "", "\"\" is not a valid name."},
      {"van/0a1b2c3d", "-D", "\"-D\" is not a valid name."},
      {"van/0a1b2c3d", "two words", "\"two words\" is not a valid name."},
      {"van/0a1b2c3d", "tab\there", "\"tab\\there\" is not a valid name."},
      {"--force", "van/new", "\"--force\" is not a valid name."},
  };
  for (const auto& c : cases) {
    auto renamed = rename(repo, c.current, c.wanted);
    ASSERT_FALSE(renamed) << c.wanted;
    EXPECT_EQ(renamed.error().message(), c.message);
  }
  // After every refusal the main worktree is still on the original branch, so no refused case
  // changed anything.
  EXPECT_EQ(head(repo), "van/0a1b2c3d");
}

TEST_F(RenameCurrentBranchTest, AnotherBranchOrADetachedHeadIsAChangedBranch) {
  git(repo, {"switch", "-q", "main"});
  auto renamed = rename(repo, "van/0a1b2c3d", "van/fix-login");
  ASSERT_FALSE(renamed);
  // The wrong branch checked out is reported with this fixed message, and neither branch name
  // changes.
  EXPECT_EQ(renamed.error().message(), "The chat branch changed.");
  EXPECT_TRUE(has_branch("van/0a1b2c3d"));
  EXPECT_FALSE(has_branch("van/fix-login"));

  // A detached HEAD at the very same commit still counts as a changed branch.
  git(repo, {"switch", "-q", "--detach", "van/0a1b2c3d"});
  renamed = rename(repo, "van/0a1b2c3d", "van/fix-login");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().message(), "The chat branch changed.");
  EXPECT_TRUE(has_branch("van/0a1b2c3d"));
}

TEST_F(RenameCurrentBranchTest, ATakenNameIsGitsRefusalAndChangesNothing) {
  git(repo, {"branch", "van/fix-login", "main"});
  // The target name is taken, so git itself refuses. Its "already exists" text reaches the caller,
  // and HEAD is unchanged.
  auto renamed = rename(repo, "van/0a1b2c3d", "van/fix-login");
  ASSERT_FALSE(renamed);
  EXPECT_NE(renamed.error().message().find("already exists"), std::string::npos) << renamed.error().message();
  EXPECT_EQ(head(repo), "van/0a1b2c3d");
}

TEST_F(RenameCurrentBranchTest, AFolderThatHasGoneIsNotReportedAsAChangedBranch) {
  // For a folder that does not exist, the error is something other than the changed-branch
  // message.
  auto renamed = rename(tmp / "gone", "van/0a1b2c3d", "van/fix-login");
  ASSERT_FALSE(renamed);
  EXPECT_NE(renamed.error().message(), "The chat branch changed.");
}

// The branch is checked under the lock: a switch made while the rename waits for the repository is
// seen, and the switched-to branch keeps its name.
TEST_F(RenameCurrentBranchTest, ASwitchWhileTheRenameWaitsForTheLockIsSeen) {
  // Holds the repository's write lock so the rename spawned next must wait for it. The 200 ms
  // timeout shows it is still pending.
  auto holder = run(git::write_lock_repo(repo));
  auto pending = asio::co_spawn(rt.executor(), git::branches::rename_current_branch(repo, "van/0a1b2c3d", "van/fix"),
                                asio::use_future);
  ASSERT_EQ(pending.wait_for(200ms), std::future_status::timeout) << "the rename waits for the lock";
  // The switch is made while the rename waits. Assigning an empty guard releases the lock, and the
  // rename then reads HEAD under the lock, finds main, refuses, and leaves both names as they
  // were.
  git(repo, {"switch", "-q", "main"});
  holder = git::WriteGuard();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto renamed = pending.get();
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().message(), "The chat branch changed.");
  EXPECT_EQ(head(repo), "main");
  EXPECT_TRUE(has_branch("van/0a1b2c3d"));
  EXPECT_FALSE(has_branch("van/fix"));
}

}  // namespace

}  // namespace git_branches_test
