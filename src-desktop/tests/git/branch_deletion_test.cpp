// Branch deletion review and run against real repositories with a local bare repository as the
// remote.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "git/branch_deletion.hpp"
#include "repo_fixture.hpp"

namespace git_branch_deletion_test {

namespace {

namespace fs = std::filesystem;
using git_test::commit_all;
using git_test::git;
using git_test::trim;
using git_test::write_file;
using model::BranchDeleteTarget;
using model::ForceLoss;

// Fixture for every test below: a bare repository "remote.git" holding main and a clone of it in
// "repo", whose origin is that bare repository. The helpers drive the asynchronous operations
// through run, and an error of a whole call becomes an exception that fails the test.
class BranchDeletionTest : public git_test::GitTest {
 protected:
  void SetUp() override {
    // The remote is made first and stays empty until the seed repository pushes main into it. The
    // clone therefore starts with a main branch and with origin/main as its remote-tracking
    // branch.
    remote = git_test::init_repo(tmp / "remote.git", true);
    const fs::path seed = git_test::repo_with_commit(tmp / "seed");
    git(seed, {"push", "-q", remote.string(), "main"});
    git(tmp.path(), {"clone", "-q", remote.string(), (tmp / "repo").string()});
    repo = tmp / "repo";
  }

  // A branch off main with one commit of its own; answers its tip.
  std::string branch(const std::string& name, const std::string& from = "main") {
    // The branch is cut from `from`, which is main by default, and gets a file named after itself,
    // so two branches never touch the same file. Switching back to main afterwards leaves main
    // without the new commit, so the branch counts as unmerged into main.
    git(repo, {"checkout", "-q", "-b", name, from});
    write_file(repo / (name + ".txt"), name + "\n");
    const std::string tip = commit_all(repo, name);
    git(repo, {"checkout", "-q", "main"});
    return tip;
  }

  // Answers the full commit id of any revision, trimmed of git's trailing newline so it compares
  // equal to the tips returned by branch and commit_all.
  std::string tip(const std::string& ref) { return trim(git(repo, {"rev-parse", ref})); }
  // Exits 0 only when the exact full reference exists. Callers pass names such as
  // "refs/heads/topic", not short branch names.
  bool exists(const std::string& ref) {
    return git_test::try_git(repo, {"show-ref", "--verify", "--quiet", ref}).code == 0;
  }

  // An empty `at` means the clone. Tests pass a linked worktree path to run the same call from
  // there. Refusals of single targets come back inside the records; only a refusal of the whole
  // preview throws.
  std::vector<model::BranchDeletePreview> preview(std::vector<BranchDeleteTarget> targets, fs::path at = {}) {
    auto records = run(git::branch_deletion::preview_branch_deletion(at.empty() ? repo : at, std::move(targets)));
    if (!records) throw std::runtime_error(records.error().message());
    return *records;
  }

  // Same shape as preview. The records come back one per distinct target, in the order the targets
  // were first given.
  std::vector<model::BranchDeleteResult> remove(std::vector<BranchDeleteTarget> targets, fs::path at = {}) {
    auto records = run(git::branch_deletion::delete_branches(at.empty() ? repo : at, std::move(targets)));
    if (!records) throw std::runtime_error(records.error().message());
    return *records;
  }

  // A reference-transaction hook that refuses to delete `ref`, as another program holding its lock
  // would make git fail.
  void refuse_deleting(const std::string& ref) {
    // The hook acts only in the "prepared" state of a reference transaction. It reads "old new
    // ref" lines from standard input and exits 1 for a line whose ref is `ref` and whose new value
    // equals the literal compared in the script. That aborts the whole transaction, and git
    // reports the hook's stderr text, which later tests look for.
    write_file(repo / ".git" / "hooks" / "reference-transaction",
               "#!/bin/sh\n[ \"$1\" = prepared ] || exit 0\n"
               "while read old new ref; do\n"
               "  if [ \"$ref\" = " + ref + " ] && [ \"$new\" = 0000000000000000000000000000000000000000 ]; then\n"
               "    echo 'refusing to delete' >&2; exit 1\n  fi\ndone\nexit 0\n");
    // Git runs a hook only when it is executable. owner_all sets read, write and execute for the
    // owner and clears the other bits.
    fs::permissions(repo / ".git" / "hooks" / "reference-transaction", fs::perms::owner_all);
  }

  // Kept so tests can inspect the bare remote directly and clone it a second time.
  fs::path remote;
  fs::path repo;
};

TEST_F(BranchDeletionTest, PreviewOfLocalAndRemoteBranches) {
  const std::string pushed = branch("pushed");
  // -u sets origin/pushed as the upstream, so the branch's commit is contained in its upstream.
  git(repo, {"push", "-q", "-u", "origin", "pushed"});
  const std::string local = branch("local-only");

  // The third field marks a remote branch and names its remote. The fifth target repeats the
  // first, so four records are expected, in the order of first appearance.
  const auto records = preview({{"pushed", pushed}, {"local-only", local}, {"origin/pushed", pushed, "origin"},
                                {"origin/main", tip("main"), "origin"}, {"pushed", pushed}});
  ASSERT_EQ(records.size(), 4u) << "a repeated target is reviewed and listed once";
  // Contained in its upstream: nothing to lose even though main does not have it.
  EXPECT_EQ(records[0], (model::BranchDeletePreview{"pushed", std::nullopt, std::nullopt, {}}));
  // local-only is neither in main nor pushed anywhere. Deleting it would need force for unmerged
  // commits, but force is allowed for it, so it is not blocked.
  EXPECT_EQ(records[1].needs_force, std::vector<ForceLoss>{ForceLoss::unmerged_commits});
  EXPECT_FALSE(records[1].blocked);
  // A remote target's record carries the remote name in its second field.
  EXPECT_EQ(records[2], (model::BranchDeletePreview{"origin/pushed", "origin", std::nullopt, {}}));
  // origin/main is refused as the default branch even though its given commit matches.
  EXPECT_EQ(records[3].blocked, "The default branch cannot be deleted.");
}

TEST_F(BranchDeletionTest, PreviewBlocksStaleOrUnknownTargets) {
  const std::string topic = branch("topic");
  const std::string main_tip = tip("main");
  // Each target fails a different check: topic is given main's commit, so it changed since
  // selection; "gone" does not exist; main is the default branch; origin/nope has no
  // remote-tracking ref; and origin/main under the unknown remote "nowhere" counts as a missing
  // remote branch.
  const auto records = preview({{"topic", main_tip}, {"gone", topic}, {"main", main_tip},
                                {"origin/nope", topic, "origin"}, {"origin/main", topic, "nowhere"}});
  EXPECT_EQ(records[0].blocked, "This branch changed since selection. Review it again before deleting.");
  EXPECT_EQ(records[1].blocked, "This branch no longer exists. Refresh the branch list.");
  EXPECT_EQ(records[2].blocked, "The default branch cannot be deleted.");
  EXPECT_EQ(records[3].blocked, "This remote branch no longer exists. Refresh the branch list.");
  EXPECT_EQ(records[4].blocked, "This remote branch no longer exists. Refresh the branch list.");

  // Refusals of the whole preview.
  BranchDeleteTarget merged{"topic", topic};
  // Setting merged_into marks a merged-branch clean-up target. The general preview refuses the
  // whole call with one error instead of returning per-target records.
  merged.merged_into = model::MergedBranchBase{"refs/heads/main", main_tip, std::nullopt};
  auto cleanup = run(git::branch_deletion::preview_branch_deletion(repo, {merged}));
  ASSERT_FALSE(cleanup);
  EXPECT_EQ(cleanup.error().message(), "Merged-branch cleanup has its own preview.");
  // An option-like name is refused for the whole call in the same way, with the name shown in
  // quotes.
  auto invalid = run(git::branch_deletion::preview_branch_deletion(repo, {{"-x", topic}}));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "\"-x\" is not a valid name.");
}

TEST_F(BranchDeletionTest, WorktreeOfABranchDecidesItsLosses) {
  // "dev" holds "topic"; the runner folder sits on dev, and main (the default branch) has neither.
  const std::string topic = branch("topic");
  // The repository now stands on dev, which contains topic's commit, so deleting topic loses
  // nothing.
  git(repo, {"checkout", "-q", "-b", "dev", "topic"});
  const auto without_worktree = preview({{"topic", topic}});
  EXPECT_TRUE(without_worktree[0].needs_force.empty());

  // Detaching first frees topic, because git refuses to check out a branch in a new worktree while
  // another worktree already has it checked out.
  git(repo, {"checkout", "-q", "--detach", "topic"});
  const fs::path wt = tmp / "wt-topic";
  git(repo, {"worktree", "add", "-q", wt.string(), "topic"});
  // Back on dev, which still contains topic. Naming topic's worktree still makes the preview
  // report unmerged commits, so once a worktree holds the branch, dev's containment of it does not
  // settle the losses.
  git(repo, {"checkout", "-q", "dev"});
  BranchDeleteTarget keep{"topic", topic};
  keep.worktree_path = wt.string();
  EXPECT_EQ(preview({keep})[0].needs_force, std::vector<ForceLoss>{ForceLoss::unmerged_commits});

  // The worktree the user did not see is a change since selection.
  EXPECT_EQ(preview({{"topic", topic}})[0].blocked,
            "This branch's worktree changed since selection. Review it again before deleting.");

  // Removing a worktree that holds only an ignored build folder loses files.
  write_file(wt / ".gitignore", "build/\n");
  // The build folder is ignored only once the committed .gitignore lists it. Its file is never
  // tracked, yet removing the worktree would delete it.
  write_file(wt / "build" / "out.o", "x");
  git(wt, {"add", ".gitignore"});
  git(wt, {"commit", "-q", "-m", "ignore build"});
  // The commit moved topic's tip, so the target must carry the new id. With the old one it would
  // be blocked as changed since selection.
  const std::string topic2 = tip("topic");
  BranchDeleteTarget with_removal{"topic", topic2};
  with_removal.worktree_path = wt.string();
  with_removal.remove_worktree = true;
  // Both losses are listed, unmerged commits first.
  EXPECT_EQ(preview({with_removal})[0].needs_force,
            (std::vector<ForceLoss>{ForceLoss::unmerged_commits, ForceLoss::worktree_files}));

  // A worktree folder deleted by hand: nothing is examined inside it.
  fs::remove_all(wt);
  const auto gone = preview({with_removal});
  EXPECT_FALSE(gone[0].blocked) << *gone[0].blocked;
  EXPECT_EQ(gone[0].needs_force, std::vector<ForceLoss>{ForceLoss::unmerged_commits});
}

TEST_F(BranchDeletionTest, DeleteLocalBranches) {
  const std::string pushed = branch("pushed");
  git(repo, {"push", "-q", "-u", "origin", "pushed"});
  const std::string unmerged = branch("unmerged");

  // The repeated target yields a single record. pushed is contained in its upstream and is
  // deleted. unmerged is refused by git without force, and the ref stays.
  const auto records = remove({{"pushed", pushed}, {"unmerged", unmerged}, {"pushed", pushed}});
  ASSERT_EQ(records.size(), 2u);  // the repeated target is handled once
  // A clean success carries no error, no warning and no removed worktree.
  EXPECT_EQ(records[0], (model::BranchDeleteResult{"pushed", std::nullopt, true, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_FALSE(records[1].deleted);
  EXPECT_EQ(records[1].error, "This branch is not fully merged. Git kept it.");
  EXPECT_FALSE(exists("refs/heads/pushed"));
  EXPECT_TRUE(exists("refs/heads/unmerged"));

  // force lets the unmerged branch go.
  BranchDeleteTarget forced{"unmerged", unmerged};
  forced.force = true;
  EXPECT_TRUE(remove({forced})[0].deleted);
  EXPECT_FALSE(exists("refs/heads/unmerged"));
}

// The branch is checked out in a worktree that is kept. After a forced delete, the ref is gone and
// the worktree stays at topic's old commit on a detached HEAD, so symbolic-ref fails there.
TEST_F(BranchDeletionTest, DeletingTheBranchOfAKeptWorktreeDetachesIt) {
  const std::string topic = branch("topic");
  const fs::path wt = tmp / "wt";
  git(repo, {"worktree", "add", "-q", wt.string(), "topic"});
  BranchDeleteTarget target{"topic", topic};
  target.worktree_path = wt.string();
  target.force = true;
  const auto records = remove({target});
  ASSERT_TRUE(records[0].deleted) << records[0].error.value_or("");
  EXPECT_FALSE(exists("refs/heads/topic"));
  EXPECT_EQ(trim(git(wt, {"rev-parse", "HEAD"})), topic);
  EXPECT_NE(git_test::try_git(wt, {"symbolic-ref", "-q", "HEAD"}).code, 0);
}

// The hook makes the ref deletion fail after the worktree has been detached. The hook's text
// reaches the error, no restore failure is reported, and the worktree is back on refs/heads/topic.
TEST_F(BranchDeletionTest, AFailedDeletionPutsTheWorktreeBackOnItsBranch) {
  const std::string topic = branch("topic");
  const fs::path wt = tmp / "wt";
  git(repo, {"worktree", "add", "-q", wt.string(), "topic"});
  refuse_deleting("refs/heads/topic");
  BranchDeleteTarget target{"topic", topic};
  target.worktree_path = wt.string();
  target.force = true;
  const auto records = remove({target});
  EXPECT_FALSE(records[0].deleted);
  ASSERT_TRUE(records[0].error);
  EXPECT_NE(records[0].error->find("refusing to delete"), std::string::npos) << *records[0].error;
  EXPECT_EQ(records[0].error->find("could not be restored"), std::string::npos) << *records[0].error;
  EXPECT_EQ(trim(git(wt, {"symbolic-ref", "HEAD"})), "refs/heads/topic");
}

TEST_F(BranchDeletionTest, RestoreReportsAWorktreeThatCannotGoBack) {
  const std::string topic = branch("topic");
  const fs::path wt = tmp / "wt";
  // The worktree is detached at main rather than at topic's tip, and restore is called directly
  // with a prepared error.
  git(repo, {"worktree", "add", "-q", "--detach", wt.string(), "main"});  // detached elsewhere
  const auto error = run(git::branch_deletion::restore_branch_after_failed_delete(
      git::GitError::failed("git said no"), wt, {"topic", topic}));
  // The restore note is appended to the original error after a newline, and the worktree is left
  // detached.
  EXPECT_EQ(error.message(),
            "git said no\nThe worktree checkout could not be restored. Review the worktree before continuing.");
  EXPECT_NE(git_test::try_git(wt, {"symbolic-ref", "-q", "HEAD"}).code, 0);
}

TEST_F(BranchDeletionTest, DeletingWithItsWorktree) {
  const std::string topic = branch("topic");
  const fs::path wt = tmp / "wt";
  git(repo, {"worktree", "add", "-q", wt.string(), "topic"});
  // An untracked file makes the worktree's removal a loss of files.
  write_file(wt / "scratch.txt", "untracked work\n");
  BranchDeleteTarget target{"topic", topic};
  target.worktree_path = wt.string();
  target.remove_worktree = true;

  // Without force the files in the worktree stop it before any command runs.
  auto kept = remove({target});
  // Without force, both losses are reported in one error of two lines, and the untracked file is
  // still on disk, so nothing was removed.
  EXPECT_FALSE(kept[0].deleted);
  EXPECT_EQ(kept[0].error,
            "This branch is not fully merged. Git kept it.\n"
            "The worktree contains changes, untracked files, or ignored files. Move or save them before deleting.");
  EXPECT_TRUE(fs::exists(wt / "scratch.txt"));

  // With force, the worktree folder and the branch both go. The record names the removed path and
  // carries no warning.
  target.force = true;
  auto removed = remove({target});
  ASSERT_TRUE(removed[0].deleted) << removed[0].error.value_or("");
  EXPECT_EQ(removed[0].removed_worktree_path, wt.string());
  EXPECT_FALSE(removed[0].warning);
  EXPECT_FALSE(fs::exists(wt));
  EXPECT_FALSE(exists("refs/heads/topic"));
}

// The worktree is removed before the branch is deleted. When the hook then stops the deletion, the
// worktree cannot come back, so the record reports the removed path together with a warning
// instead of a restore.
TEST_F(BranchDeletionTest, ARemovedWorktreeStaysRemovedWhenTheBranchCannotGo) {
  const std::string topic = branch("topic");
  const fs::path wt = tmp / "wt";
  git(repo, {"worktree", "add", "-q", wt.string(), "topic"});
  refuse_deleting("refs/heads/topic");
  BranchDeleteTarget target{"topic", topic};
  target.worktree_path = wt.string();
  target.remove_worktree = true;
  target.force = true;
  const auto records = remove({target}, wt);  // run from the linked worktree: the main one is used
  EXPECT_FALSE(records[0].deleted);
  EXPECT_EQ(records[0].removed_worktree_path, wt.string());
  EXPECT_EQ(records[0].warning,
            "The linked worktree was removed, but the branch remains. Refresh and review the branch before retrying.");
  EXPECT_FALSE(fs::exists(wt));
  EXPECT_TRUE(exists("refs/heads/topic"));
}

TEST_F(BranchDeletionTest, RemoteBranchesAreDeletedWithALease) {
  const std::string topic = branch("topic");
  const std::string stale = branch("stale");
  // Both branches are pushed at their current tips, so the clone's origin/topic and origin/stale
  // match the given ids.
  git(repo, {"push", "-q", "origin", "topic", "stale"});
  // Someone else moves "stale" on the remote after this repository last fetched.
  const fs::path other = tmp / "other";
  // A second clone moves stale on the remote. The clone's origin/stale, and so the id in the
  // target, is now behind the remote.
  git(tmp.path(), {"clone", "-q", "-b", "stale", remote.string(), other.string()});
  write_file(other / "x.txt", "x\n");
  commit_all(other, "moved");
  git(other, {"push", "-q", "origin", "stale"});

  // Deletion is checked against the given ids: topic still matches and is deleted, while stale no
  // longer matches, so git's push refuses it with "stale info".
  const auto records = remove({{"origin/topic", topic, "origin"}, {"origin/stale", stale, "origin"}});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[0].deleted) << records[0].error.value_or("");
  EXPECT_EQ(records[0].remote, "origin");
  // Checked on the bare remote itself: topic is gone there, and stale is still present.
  EXPECT_NE(git_test::try_git(remote, {"show-ref", "--verify", "--quiet", "refs/heads/topic"}).code, 0);
  EXPECT_FALSE(records[1].deleted);
  ASSERT_TRUE(records[1].error);
  EXPECT_NE(records[1].error->find("stale info"), std::string::npos) << *records[1].error;
  EXPECT_EQ(git_test::try_git(remote, {"show-ref", "--verify", "--quiet", "refs/heads/stale"}).code, 0);
}

}  // namespace

}  // namespace git_branch_deletion_test
