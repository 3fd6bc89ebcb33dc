// The checks before a linked worktree is removed.

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "git/locks.hpp"

#include "git/worktree_removal.hpp"
#include "repo_fixture.hpp"

namespace git_worktree_removal_test {

namespace {

namespace fs = std::filesystem;
using git_test::commit_all;
using git_test::git;
using git_test::trim;
using git_test::write_file;

// Gives each test a fresh repository with one commit. Its helpers pass paths as text to the
// removal calls and drive them to completion through run.
class WorktreeRemovalTest : public git_test::GitTest {
 protected:
  void SetUp() override { repo = git_test::repo_with_commit(tmp / "repo"); }

  // Extra options go before the path. For example, add("wt", {"-b", "topic"}) runs git worktree
  // add -q -b topic tmp/wt from the main repository.
  fs::path add(const std::string& name, std::vector<std::string> extra = {}) {
    const fs::path wt = tmp / name;
    std::vector<std::string> args{"worktree", "add", "-q"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(wt.string());
    git(repo, args);
    return wt;
  }

  // The path goes as a string because the review compares it as text with git's list. A trailing
  // separator therefore makes the worktree unlisted.
  git::Result<git::worktree_removal::RemovalReview> review(const fs::path& wt) {
    return run(git::worktree_removal::review_worktree_removal(repo, wt.string()));
  }

  git::Result<model::WorktreeRemovalPreview> preview(const fs::path& wt) {
    return run(git::worktree_removal::preview_worktree_removal(repo, wt.string()));
  }

  // The option braces are, in order, discard_changes and then discard_ignored.
  git::Result<void> remove(const fs::path& wt, bool discard_changes, bool discard_ignored) {
    return run(git::worktree_removal::remove_worktree(repo, wt.string(), {discard_changes, discard_ignored}));
  }

  // The newline after the path stops tmp/wt from matching a longer path such as tmp/wt2.
  bool listed(const fs::path& wt) {
    return git(repo, {"worktree", "list", "--porcelain"}).find("worktree " + wt.string() + "\n") != std::string::npos;
  }

  // A worktree on its own branch with the given local state: one changed tracked file, one ignored
  // file.
  fs::path prepared(const std::string& name, bool changed, bool ignored) {
    // The branch carries the worktree's name, which the branch check after each removal case
    // relies on. The committed *.log rule makes run.log an ignored file rather than an untracked
    // one, while the README.md rewrite is a tracked change.
    const fs::path wt = add(name, {"-b", name});
    write_file(wt / ".gitignore", "*.log\n");
    git(wt, {"add", ".gitignore"});
    git(wt, {"commit", "-q", "-m", "ignore logs"});
    if (changed) write_file(wt / "README.md", "changed\n");
    if (ignored) write_file(wt / "run.log", "log\n");
    return wt;
  }

  fs::path repo;
};

// The two changes are the rewritten README.md and the untracked new.txt. The eleven .o files and
// the build folder exceed the cap, so only eight names come back and ignored_more is set. The
// folder is reported once, with a trailing slash, ahead of the files.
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

// The rule lives in core.excludesFile rather than a committed .gitignore, so the worktree has no
// change of its own. Exactly eight entries fill the cap without passing it, so ignored_more stays
// false.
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

// Each refusal is a failed result that carries the text shown to the user. An unlisted path, the
// main repository and a locked worktree are refused before any state is examined.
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
  // The commit is made on a detached HEAD, so no branch points at it.
  const std::string lost = commit_all(detached, "lost");
  auto orphan = review(detached);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message(), "This worktree is on commits no branch holds. Create a branch for them first.");
  git(repo, {"tag", "keep", lost});
  // After tagging, the same review succeeds: any ref that holds the commit is enough, not only a
  // branch.
  EXPECT_TRUE(review(detached)) << "a tag holds the commit";
}

// A missing folder is reviewed as prunable with nothing counted. A folder whose .git file is
// deleted still exists but cannot be read, so it is refused.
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
  // A freshly added worktree passes the check.
  EXPECT_TRUE(run(git::worktree_removal::ensure_removable_worktree(wt)));

  // This is the worktree's private git directory inside the repository, where git keeps rebase
  // state and the index lock.
  const fs::path own_git_dir = trim(git(wt, {"rev-parse", "--absolute-git-dir"}));
  // rebase-merge is made as a directory and index.lock as a file. Each is deleted after its check
  // so the next state is judged alone.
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
  // The -c setting lets git clone a submodule from a local path, which its default protocol policy
  // refuses.
  git(wt, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", sub.string(), "lib"});
  auto with_submodule = run(git::worktree_removal::ensure_removable_worktree(wt));
  ASSERT_FALSE(with_submodule);
  EXPECT_EQ(with_submodule.error().message(), "Worktrees with submodules cannot be removed here.");
}

TEST_F(WorktreeRemovalTest, PreviewShowsWhatARemovalLosesOrWhyItIsRefused) {
  const fs::path clean = prepared("clean", false, false);
  const fs::path dirty = prepared("dirty", true, true);
  write_file(dirty / "untracked.txt", "u\n");
  const fs::path by_hand = add("by-hand", {"-b", "by-hand"});
  fs::remove_all(by_hand);
  const fs::path locked = add("locked", {"-b", "locked"});
  git(repo, {"worktree", "lock", locked.string()});
  const fs::path detached = add("detached", {"--detach"});
  write_file(detached / "lost.txt", "x\n");
  commit_all(detached, "lost");
  const fs::path held = add("held", {"--detach"});  // on main's commit, which main holds
  const fs::path with_submodule = add("with-submodule", {"-b", "with-submodule"});
  const fs::path sub = git_test::repo_with_commit(tmp / "sub");
  git(with_submodule, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", sub.string(), "lib"});

  using Preview = model::WorktreeRemovalPreview;
  // A refused preview has text and nothing else: no branch, zero changes, no ignored names and
  // both flags false.
  auto blocked = [](std::string text) { return Preview{std::move(text), std::nullopt, 0, {}, false, false}; };
  struct Case {
    fs::path worktree;
    Preview expected;
  };
  // The fields are refusal, branch, changes, ignored names, ignored_more and prunable. dirty
  // counts the README.md change and untracked.txt, and by-hand is the only prunable case. held has
  // no branch yet is not refused, because main holds its commit.
  const Case cases[] = {
      {clean, {std::nullopt, "clean", 0, {}, false, false}},
      {dirty, {std::nullopt, "dirty", 2, {"run.log"}, false, false}},
      {by_hand, {std::nullopt, "by-hand", 0, {}, false, true}},
      {held, {std::nullopt, std::nullopt, 0, {}, false, false}},
      {locked, blocked("The main repository and locked worktrees cannot be removed.")},
      {repo, blocked("The main repository and locked worktrees cannot be removed.")},
      {detached, blocked("This worktree is on commits no branch holds. Create a branch for them first.")},
      {with_submodule, blocked("Worktrees with submodules cannot be removed here.")},
      {tmp / "never", blocked("This worktree is no longer listed. Refresh and try again.")},
      // Compared as text with git's list: a trailing separator is another path.
      {clean.string() + "/", blocked("This worktree is no longer listed. Refresh and try again.")},
  };
  // Refusals come back as preview data, so each of these calls must succeed.
  for (const Case& c : cases) {
    auto got = preview(c.worktree);
    ASSERT_TRUE(got) << c.worktree << ": " << got.error().message();
    EXPECT_EQ(*got, c.expected) << c.worktree;
  }

  // Only a repository that cannot be listed fails the preview itself.
  const fs::path plain = tmp / "plain";
  fs::create_directories(plain);
  // plain is not a repository, so the worktree list itself cannot be read.
  EXPECT_FALSE(run(git::worktree_removal::preview_worktree_removal(plain, clean.string())));
}

// A removal is refused when the worktree holds something the caller did not agree to lose.
// Accepting the other kind is not enough, as changes-kept and ignored-kept show. both-kept proves
// that uncommitted changes are checked before ignored files.
TEST_F(WorktreeRemovalTest, RemovalTakesOnlyWhatTheUserAcceptedToLose) {
  const std::string changes_text = "The worktree has uncommitted changes. Review it again before removing.";
  const std::string ignored_text = "The worktree holds ignored files. Review it again before removing.";
  struct Case {
    std::string name;
    bool changed;
    bool ignored;
    bool discard_changes;
    bool discard_ignored;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"nothing", false, false, false, false, std::nullopt},
      {"changes-kept", true, false, false, true, changes_text},
      {"changes-lost", true, false, true, false, std::nullopt},
      {"ignored-kept", false, true, true, false, ignored_text},
      {"ignored-lost", false, true, false, true, std::nullopt},
      // The changes are checked first.
      {"both-kept", true, true, false, false, changes_text},
      {"both-lost", true, true, true, true, std::nullopt},
  };
  // A refusal must leave the files and git's entry in place. A success must remove both, and in
  // every case the branch survives.
  for (const Case& c : cases) {
    const fs::path wt = prepared(c.name, c.changed, c.ignored);
    auto removed = remove(wt, c.discard_changes, c.discard_ignored);
    if (c.refusal) {
      ASSERT_FALSE(removed) << c.name;
      EXPECT_EQ(removed.error().message(), *c.refusal) << c.name;
      EXPECT_TRUE(fs::exists(wt / "README.md")) << c.name;
      EXPECT_TRUE(listed(wt)) << c.name;
    } else {
      ASSERT_TRUE(removed) << c.name << ": " << removed.error().message();
      EXPECT_FALSE(fs::exists(wt)) << c.name;
      EXPECT_FALSE(listed(wt)) << c.name;
    }
    // The branch and its commits stay whatever happened.
    EXPECT_EQ(git_test::try_git(repo, {"show-ref", "--verify", "--quiet", "refs/heads/" + c.name}).code, 0) << c.name;
  }
}

TEST_F(WorktreeRemovalTest, RemovalReviewsAgainAndForgetsAFolderDeletedByHand) {
  // Deleted by hand: git's entry goes.
  const fs::path by_hand = add("by-hand", {"-b", "by-hand"});
  fs::remove_all(by_hand);
  // No discard flags are needed, because the folder is already gone; only git's stale entry is
  // dropped.
  ASSERT_TRUE(remove(by_hand, false, false));
  EXPECT_FALSE(listed(by_hand));

  // What the review refuses, the removal refuses, and nothing is touched.
  const fs::path locked = add("locked", {"-b", "locked"});
  git(repo, {"worktree", "lock", locked.string()});
  // Even with both discard flags set, the removal repeats the review's refusals and touches
  // nothing.
  auto refused = remove(locked, true, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "The main repository and locked worktrees cannot be removed.");
  EXPECT_TRUE(fs::exists(locked / "README.md"));
  auto main = remove(repo, true, true);
  ASSERT_FALSE(main);
  EXPECT_TRUE(fs::exists(repo / ".git"));

  // Changes that appeared after a clean preview are not discarded without consent.
  const fs::path late = prepared("late", false, false);
  // The preview found no changes. The file written afterwards is still caught, because the removal
  // checks again rather than trusting the earlier preview.
  ASSERT_EQ(preview(late)->changes, 0u);
  write_file(late / "new.txt", "written after the preview\n");
  EXPECT_EQ(remove(late, false, false).error().message(),
            "The worktree has uncommitted changes. Review it again before removing.");
  EXPECT_EQ(git_test::read_file(late / "new.txt"), "written after the preview\n");
}

// The write lock is held for the whole repository, and the removal is spawned on the runtime's
// executor. It must still be waiting after 300 ms with the folder intact. Replacing holder with an
// empty WriteGuard is what lets it finish.
TEST_F(WorktreeRemovalTest, RemovalWaitsForTheRepositoryLock) {
  const fs::path wt = prepared("waiting", false, false);
  // Another worktree of the same repository holds the whole repository.
  auto holder = run(git::write_lock_repo(repo));
  auto removal = boost::asio::co_spawn(
      rt.executor(), git::worktree_removal::remove_worktree(repo, wt.string(), {false, false}),
      boost::asio::use_future);
  EXPECT_EQ(removal.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_TRUE(fs::exists(wt));
  holder = git::WriteGuard();
  ASSERT_EQ(removal.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(removal.get());
  EXPECT_FALSE(fs::exists(wt));
}

}  // namespace

}  // namespace git_worktree_removal_test
