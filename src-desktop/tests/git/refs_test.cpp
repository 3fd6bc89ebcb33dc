#include "git/refs.hpp"

#include <algorithm>
#include <chrono>

#include "git/remotes.hpp"
#include "history_support.hpp"
#include "runtime/runtime.hpp"

namespace git_test {
namespace git_refs_test {
namespace {

using git::GitError;
using namespace std::chrono_literals;

std::string local_record(std::initializer_list<std::string> fields) {
  std::string out;
  for (const auto& f : fields) out += f + '\0';
  return out + "\n";
}

// ---- Records ----

TEST(RefsParse, LocalBranchRecords) {
  const std::string output =
      local_record({"refs/heads/feature/x", "1111", "refs/remotes/origin/feature/x", "ahead 2, behind 5", " ",
                    "1700000000", "subject\twith tab"}) +
      local_record({"refs/heads/gone", "2222", "refs/remotes/origin/gone", "gone", "*", "-3", ""}) +
      local_record({"refs/heads/never", "3333", "", "gone", " ", "+7", "s"}) +
      local_record({"refs/heads/local", "4444", "refs/heads/main", "behind 1", " ", "0", "s"});
  auto branches = git::refs::parse(output);
  ASSERT_TRUE(branches) << branches.error().message();
  ASSERT_EQ(branches->size(), 4u);
  const model::Branch& x = (*branches)[0];
  EXPECT_EQ(x.name, "feature/x");
  EXPECT_EQ(x.upstream, "origin/feature/x");
  EXPECT_EQ(x.ahead, 2u);
  EXPECT_EQ(x.behind, 5u);
  EXPECT_FALSE(x.upstream_gone);
  EXPECT_FALSE(x.is_head);
  EXPECT_EQ(x.commit_time, 1700000000);
  EXPECT_EQ(x.subject, "subject\twith tab");
  EXPECT_FALSE(x.merged);
  EXPECT_FALSE(x.worktree);

  const model::Branch& gone = (*branches)[1];
  EXPECT_TRUE(gone.upstream_gone);
  EXPECT_EQ(gone.ahead, 0u);
  EXPECT_TRUE(gone.is_head);
  EXPECT_EQ(gone.commit_time, -3);
  EXPECT_EQ(gone.subject, "");

  // "gone" means nothing without an upstream.
  EXPECT_FALSE((*branches)[2].upstream);
  EXPECT_FALSE((*branches)[2].upstream_gone);
  // An upstream that is a local branch keeps its full name.
  EXPECT_EQ((*branches)[3].upstream, "refs/heads/main");
  EXPECT_EQ((*branches)[3].behind, 1u);

  EXPECT_TRUE(git::refs::parse("")->empty());
}

TEST(RefsParse, RemoteBranchRecordsSkipTheRemotesHead) {
  const std::string output = local_record({"refs/remotes/origin/HEAD", "1111", "5", "s"}) +
                             local_record({"refs/remotes/origin/feature/deep/x", "2222", "6", "deep"}) +
                             local_record({"refs/remotes/fork/main", "3333", "7", "main"});
  auto remotes = git::refs::parse_remotes(output);
  ASSERT_TRUE(remotes) << remotes.error().message();
  EXPECT_EQ(*remotes, (std::vector<model::RemoteBranch>{{"origin", "feature/deep/x", "2222", 6, "deep", false},
                                                        {"fork", "main", "3333", 7, "main", false}}));
}

TEST(RefsParse, Refusals) {
  expect_error(git::refs::parse(local_record({"refs/heads/a", "1", "", "", " ", "", "s"})), GitError::Kind::Parse,
               "Could not read the git output: bad commit time \"\"");
  expect_error(git::refs::parse(local_record({"refs/heads/a", "1", "", "", " ", "1"})), GitError::Kind::Parse,
               "Could not read the git output: expected 7 fields in a branch record, got 6");
  expect_error(git::refs::parse_remotes(local_record({"refs/remotes/origin", "1", "5", "s"})), GitError::Kind::Parse,
               "Could not read the git output: bad remote ref \"refs/remotes/origin\"");
  expect_error(git::refs::parse_remotes(local_record({"refs/remotes/o/b", "1", "5"})), GitError::Kind::Parse,
               "Could not read the git output: expected 4 fields in a remote branch record, got 3");
}

TEST(RemotesParse, OneNamePerLine) {
  EXPECT_EQ(git::remotes::parse_remotes("origin\r\n\n  fork \nbad\xff\n"),
            (std::vector<std::string>{"origin", "fork", "bad\xef\xbf\xbd"}));
  EXPECT_TRUE(git::remotes::parse_remotes("").empty());
}

// ---- Against real git ----

class RefsGit : public GitTest {
 protected:
  std::optional<git::refs::DefaultBranch> default_branch(const fs::path& repo) {
    return run(git::refs::default_branch(repo));
  }
};

TEST_F(RefsGit, DefaultBranchPrefersOriginHeadThenLocalNames) {
  const fs::path repo = init_repo(tmp / "repo");
  git(repo, {"checkout", "-q", "-b", "develop"});
  commit_files(repo, {{"a", "a"}});
  EXPECT_EQ(default_branch(repo), (git::refs::DefaultBranch{"develop", "refs/heads/develop"}));
  git(repo, {"branch", "master"});
  EXPECT_EQ(default_branch(repo), (git::refs::DefaultBranch{"master", "refs/heads/master"}));

  // origin/HEAD wins, and a branch name with "/" stays whole.
  git(repo, {"update-ref", "refs/remotes/origin/feature/x", "HEAD"});
  git(repo, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/feature/x"});
  EXPECT_EQ(default_branch(repo), (git::refs::DefaultBranch{"feature/x", "refs/remotes/origin/feature/x"}));

  // A symbolic reference without a branch part falls back to the local names.
  git(repo, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin"});
  EXPECT_EQ(default_branch(repo), (git::refs::DefaultBranch{"master", "refs/heads/master"}));

  const fs::path other = init_repo(tmp / "other");
  git(other, {"checkout", "-q", "-b", "trunk"});
  commit_files(other, {{"a", "a"}});
  EXPECT_EQ(default_branch(other), std::nullopt);
  EXPECT_EQ(default_branch(tmp / "missing"), std::nullopt);
}

TEST_F(RefsGit, ListingWithUpstreamsGoneMergedFlagsWorktreesAndStashes) {
  const fs::path remote = init_repo(tmp / "remote.git", true);
  const fs::path repo = repo_with_commit(tmp / "repo");
  const std::string first = head_oid(repo);
  git(repo, {"remote", "add", "origin", remote.string()});
  git(repo, {"push", "-q", "-u", "origin", "main"});
  git(repo, {"remote", "set-head", "origin", "main"});
  git(repo, {"branch", "old", first});  // an ancestor of origin/main: merged

  git(repo, {"checkout", "-q", "-b", "feature/gone"});
  commit_files(repo, {{"f.txt", "f\n"}}, "feature work");
  git(repo, {"push", "-q", "-u", "origin", "feature/gone"});
  git(repo, {"push", "-q", "origin", "--delete", "feature/gone"});  // the upstream is gone
  git(repo, {"checkout", "-q", "main"});
  commit_files(repo, {{"main.txt", "m\n"}}, "unpushed");  // one ahead of origin/main

  git(repo, {"worktree", "add", "-q", (tmp / "wt").string(), "feature/gone"});
  write_file(tmp / "wt" / "new.txt", "untracked\n");
  git(repo, {"worktree", "add", "-q", "--detach", (tmp / "detached").string(), first});
  git(repo, {"worktree", "add", "-q", "-b", "doomed", (tmp / "doomed").string()});
  fs::remove_all(tmp / "doomed");  // prunable now

  write_file(repo / "README.md", "stashed\n");
  git(repo, {"stash", "push", "-q", "-m", "saved work"});

  auto listing = run(git::refs::branches(repo));
  ASSERT_TRUE(listing) << listing.error().message();
  EXPECT_EQ(listing->default_branch, "main");

  const auto branch = [&](const std::string& name) {
    auto it = std::find_if(listing->branches.begin(), listing->branches.end(), [&](auto& b) { return b.name == name; });
    if (it == listing->branches.end()) throw std::runtime_error("no branch " + name);
    return *it;
  };
  ASSERT_EQ(listing->branches.size(), 4u);
  const model::Branch main = branch("main");
  EXPECT_TRUE(main.is_head);
  EXPECT_EQ(main.upstream, "origin/main");
  EXPECT_EQ(main.ahead, 1u);
  EXPECT_FALSE(main.merged);  // its tip is not in origin/main
  EXPECT_EQ(main.worktree, repo.string());
  EXPECT_EQ(main.subject, "unpushed");

  const model::Branch gone = branch("feature/gone");
  EXPECT_EQ(gone.upstream, "origin/feature/gone");
  EXPECT_TRUE(gone.upstream_gone);
  EXPECT_FALSE(gone.merged);
  EXPECT_EQ(gone.worktree, (tmp / "wt").string());

  EXPECT_TRUE(branch("old").merged);
  EXPECT_FALSE(branch("old").worktree);
  EXPECT_EQ(branch("doomed").worktree, (tmp / "doomed").string());

  EXPECT_EQ(
      listing->remotes,
      (std::vector<model::RemoteBranch>{{"origin", "main", first, listing->remotes.at(0).commit_time, "first", true}}));

  ASSERT_EQ(listing->worktrees.size(), 4u);
  const auto worktree = [&](const fs::path& path) {
    for (const auto& w : listing->worktrees)
      if (w.path == path.string()) return w;
    throw std::runtime_error("not listed: " + path.string());
  };
  EXPECT_TRUE(listing->worktrees[0].is_main);
  EXPECT_EQ(worktree(repo).changes, 0u);  // the stash took the only change
  EXPECT_EQ(worktree(tmp / "wt").changes, 1u);
  EXPECT_EQ(worktree(tmp / "detached").branch, std::nullopt);
  EXPECT_EQ(worktree(tmp / "detached").changes, 0u);
  EXPECT_TRUE(worktree(tmp / "doomed").prunable);
  EXPECT_EQ(worktree(tmp / "doomed").changes, std::nullopt);

  ASSERT_EQ(listing->stashes.size(), 1u);
  EXPECT_EQ(listing->stashes[0].message, "On main: saved work");
}

TEST_F(RefsGit, ListingWithoutDefaultBranchMarksNothingMerged) {
  const fs::path repo = init_repo(tmp / "repo");
  git(repo, {"checkout", "-q", "-b", "trunk"});
  commit_files(repo, {{"a", "a"}});
  git(repo, {"branch", "copy"});
  auto listing = run(git::refs::branches(repo));
  ASSERT_TRUE(listing) << listing.error().message();
  EXPECT_FALSE(listing->default_branch);
  ASSERT_EQ(listing->branches.size(), 2u);
  for (const auto& b : listing->branches) EXPECT_FALSE(b.merged) << b.name;
  EXPECT_TRUE(listing->stashes.empty());
}

TEST_F(RefsGit, ListingSurvivesAStashListThatFails) {
  const fs::path repo = repo_with_commit(tmp / "repo");
  // A stash reference that names no commit makes "stash list" fail.
  write_file(repo / ".git" / "refs" / "stash", std::string(40, '1') + "\n");
  ASSERT_NE(try_git(repo, {"stash", "list"}).code, 0);
  auto listing = run(git::refs::branches(repo));
  ASSERT_TRUE(listing) << listing.error().message();
  EXPECT_EQ(listing->branches.size(), 1u);
  EXPECT_TRUE(listing->stashes.empty());
}

TEST_F(RefsGit, ChangeCountsWaitForTheProcessWideCountPermits) {
  const fs::path repo = repo_with_commit(tmp / "repo");
  std::vector<runtime::Semaphore::Permit> held;
  for (std::size_t i = 0; i < git::refs::max_change_counts; ++i) {
    auto permit = git::refs::CHANGE_COUNTS.try_acquire();
    ASSERT_TRUE(permit);
    held.push_back(std::move(*permit));
  }
  auto blocked = run(runtime::timeout(git::refs::branches(repo), 300ms));
  EXPECT_FALSE(blocked) << "the listing counted changes without a count permit";
  held.clear();
  auto listing = run(git::refs::branches(repo));
  ASSERT_TRUE(listing) << listing.error().message();
  EXPECT_EQ(listing->worktrees.at(0).changes, 0u);
  // The abandoned listing gave its waits back: all permits are free again.
  EXPECT_EQ(git::refs::CHANGE_COUNTS.available(), git::refs::max_change_counts);
}

TEST_F(RefsGit, ListingFailsOutsideARepository) {
  fs::create_directories(tmp / "plain");
  auto listing = run(git::refs::branches(tmp / "plain"));
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().kind(), GitError::Kind::Failed);
  expect_error(run(git::refs::branches(tmp / "missing")), GitError::Kind::FolderMissing,
               "This folder no longer exists.");
}

}  // namespace
}  // namespace git_refs_test
}  // namespace git_test
