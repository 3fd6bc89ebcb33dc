// Accepting the worktree folder that a change command names, against real worktree listings.

#include "commands/changes/check_worktree.hpp"

#include "commands/helpers.hpp"
#include "commands/changes/changes_fixture.hpp"

namespace commands_changes_check_worktree_test {

namespace {

using namespace changes_test;

// Sets up a repository with two linked worktrees, one of them deleted on disk, a bare repository,
// an unrelated repository and one without commits; repo, bare and unborn are opened, stranger
// stays closed.
class CheckWorktree : public ChangesTest {
 protected:
  CheckWorktree() {
    git_test::repo_with_commit(repo);
    run_git(repo, {"worktree", "add", "-q", "-b", "linked", linked.string()});
    run_git(repo, {"worktree", "add", "-q", "-b", "gone", gone.string()});
    // Removing the folder without git leaves the worktree registered, so the case table can check
    // that a listed but missing worktree is refused.
    fs::remove_all(gone);  // deleted outside the application: git lists it as prunable
    run_git(repo, {"init", "-q", "--bare", bare.string()});
    git_test::repo_with_commit(stranger);
    git_test::init_repo(unborn);
    open(repo);
    open(bare);
    open(unborn);
    // This symlink reaches the linked worktree through another path; the table expects it refused,
    // since the folder must match a listing exactly.
    fs::create_directory_symlink(linked, folder() / "link-to-linked");
  }

  // Turns the result into one comparable string: the accepted folder's path, or "error: " and the
  // refusal text.
  std::string outcome(const fs::path& repository, const std::string& worktree) {
    auto answer = run(commands::check_worktree(core(), repository.string(), worktree));
    if (!answer) return "error: " + answer.error();
    return answer->string();
  }

  fs::path repo = folder() / "repo";
  fs::path linked = folder() / "linked";
  fs::path gone = folder() / "gone";
  fs::path bare = folder() / "bare.git";
  fs::path stranger = folder() / "stranger";
  fs::path unborn = folder() / "unborn";
};

TEST_F(CheckWorktree, AcceptsListedWorktreesExactlyAsWritten) {
  const std::string refused = "error: This worktree is not part of the open repository.";
  struct Case {
    fs::path repository;
    std::string worktree;
    std::string answer;
  };
  // Each case gives the repository as opened, the folder named and the answer. A trailing slash or
  // "." on the folder is refused, and so is a relative name or an empty one.
  const std::vector<Case> cases{
      {repo, repo.string(), repo.string()},
      {repo, linked.string(), linked.string()},
      // Reached through a path that names the repository differently: still its worktree list.
      {repo.string() + "/", linked.string(), linked.string()},
      {repo, linked.string() + "/", refused},
      {repo, (folder() / "." / "linked").string(), refused},
      {repo, gone.string(), refused},
      {repo, (folder() / "link-to-linked").string(), refused},
      {repo, stranger.string(), refused},
      {repo, "", refused},
      {repo, "linked", refused},
      // A bare repository lists itself without a commit.
      {bare, bare.string(), refused},
      // A branch without commits is still a worktree the user changes.
      {unborn, unborn.string(), unborn.string()},
      {stranger, stranger.string(), "error: This repository is not open."},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.repository, c.worktree), c.answer) << c.repository << " " << c.worktree;
}

TEST_F(CheckWorktree, RemovalComesBeforeTheListing) {
  commands::WorktreeRemovals removals(core());
  // A reserved linked worktree gets the removal text although git still lists it, while the main
  // worktree next to it is still accepted.
  ASSERT_TRUE(removals.reserve(linked));
  EXPECT_EQ(outcome(repo, linked.string()), "error: This worktree is being removed. Wait for deletion to finish.");
  EXPECT_EQ(outcome(repo, repo.string()), repo.string());

  commands::WorktreeRemovals whole(core());
  ASSERT_TRUE(whole.reserve(repo));
  EXPECT_EQ(outcome(repo, linked.string()), "error: This worktree is being removed. Wait for deletion to finish.");
}

// Two ways the listing fails: a folder with no repository gives git's own fatal text, and a folder
// that does not exist gives a fixed text.
TEST_F(CheckWorktree, AListingThatFailsGivesGitsText) {
  const fs::path plain = folder() / "plain";
  fs::create_directories(plain);
  open(plain);
  const auto answer = outcome(plain, plain.string());
  EXPECT_TRUE(answer.starts_with("error: fatal: not a git repository")) << answer;

  const fs::path missing = folder() / "missing";
  // open only adds the path to the open-repository map, so the command gets past the open check
  // and then meets the missing folder.
  open(missing);
  EXPECT_EQ(outcome(missing, missing.string()), "error: This folder no longer exists.");
}

}  // namespace

}  // namespace commands_changes_check_worktree_test
