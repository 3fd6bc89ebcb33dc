/*
 * Checks four git helpers against both literal text and real repositories. The first is the parse
 * of git's NUL-separated worktree listing into model::Worktree records. The others are the check
 * that every requested path is ignored, pulls run while the repository's write lock is held, and
 * the choice of remote and ref that a push goes to. Each fixture builds its repositories under tmp
 * and drives git directly to reach a state, then compares the helper's result or its GitError kind
 * and message.
 */
#include "git/ignore.hpp"
#include "git/sync.hpp"
#include "git/worktree_list.hpp"
#include "history_support.hpp"

namespace git_test {
namespace git_worktree_sync_test {
namespace {

using git::GitError;

// ---- Worktree listing ----

TEST(WorktreeParse, RecordsInListingOrder) {
  // Records end with an empty field, so a double NUL separates them. Each record sets path, oid,
  // branch, is_main, locked, prunable and changes: branch loses its refs/heads/ prefix, the reason
  // text after locked or prunable only sets the flag, and the bare record has no HEAD line, so its
  // oid stays empty. Only the first record is the main worktree, and parse never fills the change
  // count.
  const std::string output =
      "worktree /repo\0HEAD 1111\0branch refs/heads/main\0\0"
      "worktree /wt\0HEAD 2222\0detached\0locked reason here\0\0"
      "worktree /gone\0HEAD 3333\0branch refs/heads/doomed\0prunable gitdir file points to non-existent location\0\0"
      "worktree /bare\0bare\0\0"_nul;
  auto worktrees = git::worktree::parse(output);
  ASSERT_TRUE(worktrees) << worktrees.error().message();
  EXPECT_EQ(*worktrees, (std::vector<model::Worktree>{
                            {"/repo", "1111", "main", true, false, false, std::nullopt},
                            {"/wt", "2222", std::nullopt, false, true, false, std::nullopt},
                            {"/gone", "3333", "doomed", false, false, true, std::nullopt},
                            {"/bare", std::nullopt, std::nullopt, false, false, false, std::nullopt},
                        }));
  // Empty output is an empty list, not an error. An attribute line before any "worktree" line is a
  // Parse error that quotes the attribute.
  EXPECT_TRUE(git::worktree::parse("")->empty());
  expect_error(git::worktree::parse("HEAD 1111\0worktree /x\0"_nul), GitError::Kind::Parse,
               "Could not read the git output: worktree attribute \"HEAD\" before any worktree");
}

class WorktreeGit : public GitTest {};

// The list is taken from inside a linked worktree whose path holds a space. It still puts the main
// worktree first and reports all four entries. The entry deleted by hand stays listed, flagged
// prunable.
TEST_F(WorktreeGit, ListsMainLinkedDetachedAndPrunableWorktrees) {
  const fs::path repo = repo_with_commit(tmp / "repo");
  git(repo, {"worktree", "add", "-q", "-b", "feature", (tmp / "with space").string()});
  git(repo, {"worktree", "add", "-q", "--detach", (tmp / "detached").string()});
  git(repo, {"worktree", "add", "-q", "-b", "doomed", (tmp / "doomed").string()});
  fs::remove_all(tmp / "doomed");
  auto worktrees = run(git::worktree::list(tmp / "with space"));
  ASSERT_TRUE(worktrees) << worktrees.error().message();
  ASSERT_EQ(worktrees->size(), 4u);
  EXPECT_EQ((*worktrees)[0],
            (model::Worktree{repo.string(), head_oid(repo), "main", true, false, false, std::nullopt}));
  // Finds an entry by its exact path text and returns a copy. It throws rather than return
  // nothing, so a missing entry fails the test at once.
  const auto at = [&](const fs::path& path) {
    for (const auto& w : *worktrees)
      if (w.path == path.string()) return w;
    throw std::runtime_error("not listed: " + path.string());
  };
  EXPECT_EQ(at(tmp / "with space").branch, "feature");
  EXPECT_FALSE(at(tmp / "with space").is_main);
  EXPECT_FALSE(at(tmp / "detached").branch);
  EXPECT_EQ(at(tmp / "detached").oid, head_oid(repo));
  EXPECT_TRUE(at(tmp / "doomed").prunable);
  EXPECT_FALSE(at(tmp / "with space").prunable);
}

// ---- Ignore check ----

class IgnoreGit : public GitTest {
 protected:
  fs::path repo;
  // The .gitignore is written but never committed: the rules apply from the working tree.
  void SetUp() override {
    repo = repo_with_commit(tmp / "repo");
    write_file(repo / ".gitignore", "build/\n*.log\n");
  }
  // EXPECT_TRUE records a failed call. The wrapper then returns nullopt, which matches neither
  // true nor false, so the caller's comparison fails too.
  std::optional<bool> all_ignored(std::vector<fs::path> paths) {
    auto answer = run(git::ignore::all_ignored(repo, std::move(paths)));
    EXPECT_TRUE(answer) << answer.error().message();
    return answer ? std::optional(*answer) : std::nullopt;
  }
};

// Every path must be ignored for true: one tracked file makes the answer false. Duplicates are
// fine, and a name holding a line break is still judged as one path.
TEST_F(IgnoreGit, AllPathsMustBeIgnored) {
  EXPECT_EQ(all_ignored({"build/a.o", "build/sub/b.o"}), true);
  EXPECT_EQ(all_ignored({"build/a.o", "README.md"}), false);
  EXPECT_EQ(all_ignored({"x.log", "x.log"}), true);
  EXPECT_EQ(all_ignored({"README.md"}), false);
  EXPECT_EQ(all_ignored({"odd name\nwith break.log"}), true);
}

// An empty request, or one holding an empty path, answers false before git runs. The missing
// folder proves it, since the third call, which does run git, fails there. A folder that is not a
// repository fails with Failed.
TEST_F(IgnoreGit, EmptyRequestsRunNoGit) {
  // A missing folder would fail if git ran.
  EXPECT_EQ(run(git::ignore::all_ignored(tmp / "missing", {})), git::Result<bool>(false));
  EXPECT_EQ(run(git::ignore::all_ignored(tmp / "missing", {"x.log", ""})), git::Result<bool>(false));
  expect_error(run(git::ignore::all_ignored(tmp / "missing", {"x.log"})), GitError::Kind::FolderMissing,
               "This folder no longer exists.");
  fs::create_directories(tmp / "plain");
  expect_error(run(git::ignore::all_ignored(tmp / "plain", {"x.log"})), GitError::Kind::Failed,
               "Could not read the ignore rules.");
}

// ---- Pulls and pushes ----

class SyncGit : public GitTest {
 protected:
  // other is set in the constructor from the base fixture's tmp, so SetUp can clone into it.
  fs::path remote, repo, other;

  // f.txt has three lines so that both sides can rewrite only the middle one and force a conflict.
  // push -u gives main an upstream, which the push plans below rely on.
  void SetUp() override {
    remote = init_repo(tmp / "remote.git", true);
    repo = repo_with_commit(tmp / "repo");
    write_file(repo / "f.txt", "1\n2\n3\n");
    commit_all(repo, "base");
    git(repo, {"remote", "add", "origin", remote.string()});
    git(repo, {"push", "-q", "-u", "origin", "main"});
    git(tmp.path(), {"clone", "-q", remote.string(), other.string()});
  }

  SyncGit() : other(tmp / "other") {}

  // The coroutine takes repo and ff_only as parameters, not captures, so they are copied into its
  // frame and outlive the temporary lambda. The write guard is held across the whole pull_locked
  // call.
  git::Result<std::string> pull(bool ff_only) {
    return run([](fs::path repo, bool ff_only) -> git::Task<std::string> {
      auto guard = co_await git::write_lock_repo(repo);
      co_return co_await git::sync::pull_locked(repo, ff_only);
    }(repo, ff_only));
  }
};

TEST_F(SyncGit, PullFastForwards) {
  commit_files(other, {{"g.txt", "g\n"}});
  git(other, {"push", "-q"});
  auto pulled = pull(true);
  ASSERT_TRUE(pulled) << pulled.error().message();
  EXPECT_EQ(head_oid(repo), head_oid(other));
}

// The histories have diverged, so the fast-forward-only pull is refused. git's refusal is returned
// without the abort note, because no merge was started and none was aborted.
TEST_F(SyncGit, FastForwardOnlyRefusalIsGitsOwnMessageAndAbortsNothing) {
  commit_files(other, {{"g.txt", "g\n"}});
  git(other, {"push", "-q"});
  commit_files(repo, {{"h.txt", "h\n"}});
  const std::string before = head_oid(repo);
  auto pulled = pull(true);
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().message().find("The merge was aborted."), std::string::npos);
  EXPECT_EQ(head_oid(repo), before);
}

// Both sides changed the middle line. The error keeps git's CONFLICT text and ends with the abort
// note. HEAD, the file and MERGE_HEAD are all as they were before the pull.
TEST_F(SyncGit, AConflictingPullIsAbortedAndSaysSo) {
  commit_files(other, {{"f.txt", "1\nother\n3\n"}});
  git(other, {"push", "-q"});
  commit_files(repo, {{"f.txt", "1\nmine\n3\n"}});
  const std::string before = head_oid(repo);
  auto pulled = pull(false);
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().kind(), GitError::Kind::Failed);
  EXPECT_TRUE(pulled.error().message().ends_with("\n\nThe merge was aborted.")) << pulled.error().message();
  EXPECT_NE(pulled.error().message().find("CONFLICT"), std::string::npos) << pulled.error().message();
  EXPECT_EQ(head_oid(repo), before);
  EXPECT_EQ(read_file(repo / "f.txt"), "1\nmine\n3\n");
  EXPECT_NE(try_git(repo, {"rev-parse", "--verify", "--quiet", "MERGE_HEAD"}).code, 0);
}

TEST_F(SyncGit, PullRefusesWhileAMergeIsInProgress) {
  git(repo, {"checkout", "-q", "-b", "side"});
  commit_files(repo, {{"f.txt", "side\n"}});
  git(repo, {"checkout", "-q", "main"});
  commit_files(repo, {{"f.txt", "main\n"}});
  // The merge of side into main conflicts and is left in progress on purpose, so the pull finds
  // MERGE_HEAD.
  ASSERT_NE(try_git(repo, {"merge", "side"}).code, 0);
  expect_error(pull(false), GitError::Kind::Failed, "Finish the existing merge before pulling.");
  EXPECT_EQ(try_git(repo, {"rev-parse", "--verify", "--quiet", "MERGE_HEAD"}).code, 0);  // left alone
}

// A branch checked out in a linked worktree is found with that worktree's path, and an unknown
// branch gives nullopt, not an error. Locking the checkout of an unknown branch also succeeds;
// only the found branch's guard holds a worktree.
TEST_F(SyncGit, BranchCheckoutFindsTheWorktree) {
  git(repo, {"worktree", "add", "-q", "-b", "feature", (tmp / "wt").string()});
  auto found = run(git::sync::branch_checkout(repo, "feature"));
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->path, (tmp / "wt").string());
  EXPECT_EQ(*run(git::sync::branch_checkout(repo, "nowhere")), std::nullopt);

  auto guard = run(git::sync::lock_branch_checkout(repo, "feature"));
  ASSERT_TRUE(guard) << guard.error().message();
  EXPECT_TRUE(guard->holds_worktree());
  auto no_worktree = run(git::sync::lock_branch_checkout(repo, "nowhere"));
  ASSERT_TRUE(no_worktree) << no_worktree.error().message();
}

TEST_F(SyncGit, PushPlans) {
  using Plan = git::sync::PushPlan;
  // The plan is remote, destination ref and a flag. The flag is false when the branch already has
  // an upstream, as main does after push -u, and true for a branch that has none.
  EXPECT_EQ(run(git::sync::push_plan(repo, "main")), git::Result<Plan>(Plan{"origin", "refs/heads/main", false}));

  git(repo, {"branch", "fresh"});
  EXPECT_EQ(run(git::sync::push_plan(repo, "fresh")), git::Result<Plan>(Plan{"origin", "refs/heads/fresh", true}));
  // With origin and fork both present, origin is still chosen.
  git(repo, {"remote", "add", "fork", (tmp / "fork.git").string()});
  EXPECT_EQ(run(git::sync::push_plan(repo, "fresh")), git::Result<Plan>(Plan{"origin", "refs/heads/fresh", true}));
  git(repo, {"remote", "remove", "origin"});
  // With origin gone, the only remaining remote is used.
  EXPECT_EQ(run(git::sync::push_plan(repo, "fresh")), git::Result<Plan>(Plan{"fork", "refs/heads/fresh", true}));
  git(repo, {"remote", "add", "third", "/x"});
  expect_error(run(git::sync::push_plan(repo, "fresh")), GitError::Kind::Failed,
               "This repository has several remotes. Set an upstream before publishing this branch.");
  git(repo, {"remote", "remove", "third"});
  git(repo, {"remote", "remove", "fork"});
  expect_error(run(git::sync::push_plan(repo, "fresh")), GitError::Kind::Failed,
               "Add a remote before publishing this branch.");

  // An upstream whose remote no longer exists.
  git(repo, {"remote", "add", "fork", "/x"});
  // An upstream remote that does not exist is refused.
  git(repo, {"config", "branch.main.remote", "ghost"});
  git(repo, {"config", "branch.main.merge", "refs/heads/main"});
  expect_error(run(git::sync::push_plan(repo, "main")), GitError::Kind::Failed,
               "This branch needs one configured remote upstream before pushing.");
  // A merge value that is not a full ref is refused, and so are two merge values.
  git(repo, {"config", "branch.main.remote", "fork"});
  git(repo, {"config", "branch.main.merge", "main"});
  expect_error(run(git::sync::push_plan(repo, "main")), GitError::Kind::Failed,
               "This branch needs one configured remote upstream before pushing.");
  git(repo, {"config", "--add", "branch.main.merge", "refs/heads/main"});
  expect_error(run(git::sync::push_plan(repo, "main")), GitError::Kind::Failed,
               "This branch needs one configured remote upstream before pushing.");
  // A remote with no merge value at all is called incomplete, which is a separate message.
  git(repo, {"config", "--unset-all", "branch.main.merge"});
  expect_error(run(git::sync::push_plan(repo, "main")), GitError::Kind::Failed,
               "This branch has an incomplete upstream configuration.");
  // The upstream's ref is used as it stands, even when its name differs from the branch's.
  git(repo, {"config", "branch.main.merge", "refs/heads/release/1"});
  EXPECT_EQ(run(git::sync::push_plan(repo, "main")), git::Result<Plan>(Plan{"fork", "refs/heads/release/1", false}));

  // An unknown branch fails with Failed; only the kind is checked, not the message.
  auto missing = run(git::sync::push_plan(repo, "no-such-branch"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), GitError::Kind::Failed);
}

}  // namespace
}  // namespace git_worktree_sync_test
}  // namespace git_test
