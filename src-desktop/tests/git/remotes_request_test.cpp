/*
 * Tests the git layer's readers of git output and its checks for remotes, branches, draft
 * requests, commit lookup and trial merges. The pure readers are fed hand-built output, while the
 * rest run against real repositories built by the fixture. Those calls are driven through
 * GitTest::run, and each failure is compared by its error kind and the message the user sees. Each
 * RequestGit test starts from a fresh repository whose single commit id is kept in first.
 */
#include <gmock/gmock.h>

#include "git/authors.hpp"
#include "git/conflicts.hpp"
#include "git/remotes.hpp"
#include "git/request.hpp"
#include "git/switch.hpp"
#include "history_support.hpp"

namespace git_test {
namespace git_remotes_request_test {
namespace {

using git::GitError;

// ---- Pure readers ----

TEST(RequestLog, OneTrimmedMessagePerCommit) {
  // Records are split at the \x1e separator and trimmed, so "first\n\n\n" becomes "first". The
  // blank line inside the second body is kept. The empty piece before the first separator and the
  // record of only spaces are dropped, and empty input gives no messages.
  EXPECT_EQ(git::request::parse_log("\x1e"
                                    "first\n\n\n\x1e"
                                    "second\n\nbody line\n\n\x1e  \n"),
            (std::vector<std::string>{"first", "second\n\nbody line"}));
  EXPECT_TRUE(git::request::parse_log("").empty());
}

TEST(Authors, PairsOfCommitAndEmail) {
  // The _nul literal keeps the embedded NULs, so the text holds four fields that are read in
  // pairs. Three fields cannot pair up, so the Parse error reports the count.
  auto pairs = git::authors::parse("a1\0ann@x\0b2\0bob@x\0"_nul);
  ASSERT_TRUE(pairs);
  EXPECT_EQ(*pairs, (std::vector<std::pair<std::string, std::string>>{{"a1", "ann@x"}, {"b2", "bob@x"}}));
  EXPECT_TRUE(git::authors::parse("")->empty());
  expect_error(git::authors::parse("a\0b\0c\0"_nul), GitError::Kind::Parse,
               "Could not read the git output: expected commit and email pairs, got 3 fields");
}

TEST(Conflicts, TreeIdThenAtMostTwoHundredPaths) {
  const std::string tree(40, 'f');
  auto none = git::conflicts::parse(tree + '\0');
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (model::ConflictPreview{{}, false}));

  std::string listing = tree + '\0';
  // Exactly 200 paths fit untruncated. A 201st path keeps the list at 200 and sets truncated.
  for (int i = 0; i < 200; ++i) listing += "f" + std::to_string(i) + '\0';
  auto exact = git::conflicts::parse(listing);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->files.size(), 200u);
  EXPECT_FALSE(exact->truncated);
  auto over = git::conflicts::parse(listing + "one-more" + '\0');
  ASSERT_TRUE(over);
  EXPECT_EQ(over->files.size(), 200u);
  EXPECT_TRUE(over->truncated);

  // Empty output, a seven-character hex id and non-hex text all give the same error, so a short id
  // does not count as a tree ID.
  for (const std::string& bad : {std::string(), "abcdef1"s + '\0', "not a tree"s + '\0'})
    expect_error(git::conflicts::parse(bad), GitError::Kind::Parse,
                 "Could not read the git output: merge-tree did not start with a tree ID");
}

// ---- Against real git ----

class RequestGit : public GitTest {
 protected:
  fs::path repo;
  std::string first;

  // Each test gets its own repository. The id of its one commit is used below to point refs at and
  // to compare resolved commits.
  void SetUp() override {
    repo = repo_with_commit(tmp / "repo");
    first = head_oid(repo);
  }
};

TEST_F(RequestGit, RemotesAndTheirAddresses) {
  // A repository starts with no remotes. After both are added, fork is listed first although it
  // was added second.
  EXPECT_EQ(run(git::remotes::remotes(repo)), (std::vector<std::string>{}));
  git(repo, {"remote", "add", "origin", "https://example.com/a.git"});
  git(repo, {"remote", "add", "fork", "/somewhere/else"});
  EXPECT_EQ(run(git::remotes::remotes(repo)), (std::vector<std::string>{"fork", "origin"}));
  EXPECT_EQ(value_of(run(git::remotes::remote_url(repo, "origin"))),
            std::optional<std::string>("https://example.com/a.git"));
  // An unknown remote gives an empty answer, not an error. A name starting with '-' is refused as
  // an invalid name, and a deleted folder reports FolderMissing.
  EXPECT_EQ(value_of(run(git::remotes::remote_url(repo, "nope"))), std::optional<std::string>());
  expect_error(run(git::remotes::remote_url(repo, "-v")), GitError::Kind::Failed, "\"-v\" is not a valid name.");
  expect_error(run(git::remotes::remotes(tmp / "gone")), GitError::Kind::FolderMissing,
               "This folder no longer exists.");
}

TEST_F(RequestGit, CurrentBranch) {
  // A name with slashes comes back whole. A detached HEAD has no current branch, which gives an
  // empty answer.
  git(repo, {"checkout", "-q", "-b", "feature/deep/x"});
  EXPECT_EQ(value_of(run(git::request::current_branch(repo))), std::optional<std::string>("feature/deep/x"));
  git(repo, {"checkout", "-q", "--detach"});
  EXPECT_EQ(value_of(run(git::request::current_branch(repo))), std::optional<std::string>());
  expect_error(run(git::request::current_branch(tmp / "gone")), GitError::Kind::FolderMissing,
               "This folder no longer exists.");
}

TEST_F(RequestGit, TargetChecksAndBaseReferences) {
  // Four cases for the base checks: a branch that is both remote and local, one that is only
  // local, and one that is only remote-tracking, all at the first commit.
  git(repo, {"update-ref", "refs/remotes/origin/both", first});
  git(repo, {"branch", "both"});
  git(repo, {"branch", "local-only"});
  git(repo, {"update-ref", "refs/remotes/origin/remote-only", first});

  EXPECT_TRUE(run(git::request::check_branch(repo, "feature/x")));
  expect_error(run(git::request::check_branch(repo, "has space")), GitError::Kind::Failed,
               "\"has space\" is not a valid name.");
  // Names only git refuses (it says nothing) get the same answer.
  for (const std::string name : {"a..b", "x.lock", "a:b", "end/"})
    expect_error(run(git::request::check_branch(repo, name)), GitError::Kind::Failed,
                 "\"" + name + "\" is not a valid name.");

  // check_base accepts only a remote-tracking branch, so a branch that exists only locally gets
  // the not-found message.
  EXPECT_TRUE(run(git::request::check_base(repo, "origin", "remote-only")));
  const std::string not_found = "The request target was not found on the forge remote. Fetch or choose another target.";
  expect_error(run(git::request::check_base(repo, "origin", "local-only")), GitError::Kind::Failed, not_found);
  expect_error(run(git::request::check_base(repo, "-origin", "x")), GitError::Kind::Failed,
               "\"-origin\" is not a valid name.");

  // base_ref prefers the remote-tracking ref when both exist and falls back to the local branch.
  // With neither, it fails.
  EXPECT_EQ(run(git::request::base_ref(repo, "origin", "both")), std::string("refs/remotes/origin/both"));
  EXPECT_EQ(run(git::request::base_ref(repo, "origin", "local-only")), std::string("refs/heads/local-only"));
  expect_error(run(git::request::base_ref(repo, "origin", "missing")), GitError::Kind::Failed,
               "The base branch missing was not found. Fetch, then try again.");
}

TEST_F(RequestGit, StagedChangesForADraftLeaveLockFilesOutAndAreCutAtTheirBounds) {
  write_file(repo / "notes.txt", "unstaged only\n");
  // Changes that are only in the working tree count as nothing staged.
  expect_error(run(git::request::staged(repo)), GitError::Kind::Failed, "Nothing is staged.");

  // A staged lock file alone passes (the summary lists it) but sends an empty patch.
  write_file(repo / "web/package-lock.json", "{}\n");
  git(repo, {"add", "web/package-lock.json"});
  auto lock_only = run(git::request::staged(repo));
  ASSERT_TRUE(lock_only) << lock_only.error().message();
  EXPECT_NE(lock_only->stat.find("package-lock.json"), std::string::npos);
  EXPECT_EQ(lock_only->patch, "");
  EXPECT_FALSE(lock_only->cut);

  // 60,000 bytes of patch are cut to the bound, and the draft is told so.
  write_file(repo / "big.txt", std::string(1000, 'x').append("\n") + std::string(59'000, 'y'));
  git(repo, {"add", "big.txt"});
  auto big = run(git::request::staged(repo));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->patch.size(), git::request::staged_patch_bytes);
  EXPECT_TRUE(big->cut);
  EXPECT_EQ(big->stat.back() != '\n', true) << "trailing white space is removed";
}

TEST_F(RequestGit, BranchChangesForADraftStartAtTheMergeBase) {
  git(repo, {"update-ref", "refs/remotes/origin/main", first});
  git(repo, {"checkout", "-q", "-b", "feat"});
  // Right after branching from origin/main, feat has no commits of its own, so there is nothing to
  // draft.
  expect_error(run(git::request::changes(repo, "origin", "main")), GitError::Kind::Failed,
               "The branch has no commits beyond main.");
  write_file(repo / "a.txt", "a\n");
  commit_all(repo, "Add a\n\nWhy a.");
  write_file(repo / "yarn.lock", "lock\n");
  commit_all(repo, "Lock");
  // A merge commit is left out of the log; the commits it brings in are not.
  git(repo, {"checkout", "-q", "-b", "side"});
  write_file(repo / "s.txt", "s\n");
  commit_all(repo, "Side");
  git(repo, {"checkout", "-q", "feat"});
  git(repo, {"merge", "-q", "--no-ff", "-m", "Merge side", "side"});

  // The log runs from the merge base with origin/main, so it holds feat's commits and side's
  // commit, but not the merge commit.
  auto changes = run(git::request::changes(repo, "origin", "main"));
  ASSERT_TRUE(changes) << changes.error().message();
  // Commits made within one second have no order by date between them.
  EXPECT_THAT(changes->commits, ::testing::UnorderedElementsAre("Add a\n\nWhy a.", "Lock", "Side"));
  // Only the place of "Add a" is pinned: both other commits descend from it.
  EXPECT_EQ(changes->commits.front(), "Add a\n\nWhy a.");
  // As with staged changes, the lock file shows in the summary but its diff is left out of the
  // patch.
  EXPECT_NE(changes->stat.find("yarn.lock"), std::string::npos);
  EXPECT_NE(changes->patch.find("a.txt"), std::string::npos);
  EXPECT_EQ(changes->patch.find("yarn.lock"), std::string::npos);
  EXPECT_FALSE(changes->cut);

  // A missing base gives the fetch message. A leading '-' is refused for either the branch or the
  // remote.
  expect_error(run(git::request::changes(repo, "origin", "gone")), GitError::Kind::Failed,
               "The base branch gone was not found. Fetch, then try again.");
  expect_error(run(git::request::changes(repo, "origin", "-x")), GitError::Kind::Failed, "\"-x\" is not a valid name.");
  expect_error(run(git::request::changes(repo, "-o", "main")), GitError::Kind::Failed, "\"-o\" is not a valid name.");
}

TEST_F(RequestGit, ResolveCommitNeverFails) {
  git(repo, {"tag", "-a", "v1", "-m", "tag"});
  // The annotated tag resolves to the commit it points at, and an eight-character prefix expands
  // to the full id.
  EXPECT_EQ(run(git::switch_::resolve_commit(repo, "v1")), std::optional(first));
  EXPECT_EQ(run(git::switch_::resolve_commit(repo, first.substr(0, 8))), std::optional(first));
  const std::string blob = trim(git(repo, {"rev-parse", "HEAD:README.md"}));
  // A blob, an option-like name and a missing folder all give an empty answer rather than an
  // error.
  EXPECT_EQ(run(git::switch_::resolve_commit(repo, blob)), std::nullopt);
  EXPECT_EQ(run(git::switch_::resolve_commit(repo, "--help")), std::nullopt);
  EXPECT_EQ(run(git::switch_::resolve_commit(tmp / "gone", "HEAD")), std::nullopt);
}

TEST_F(RequestGit, FirstCommitSkipsCandidatesThatDoNotResolve) {
  git(repo, {"branch", "second"});
  // Candidates are tried in order. The missing ref is skipped, "--all" is not taken as an option,
  // and "second" resolves to the first commit.
  EXPECT_EQ(run(git::conflicts::first_commit(repo, {"refs/heads/nope", "--all", "second", "main"})),
            std::optional(first));
  EXPECT_EQ(run(git::conflicts::first_commit(repo, {"nope"})), std::nullopt);
  // With no candidate resolving, or none given, the answer is empty.
  EXPECT_EQ(run(git::conflicts::first_commit(repo, {})), std::nullopt);
}

TEST_F(RequestGit, ConflictsOfARealTrialMerge) {
  // Both branches change the same two files in different ways, so a merge of the two must
  // conflict.
  git(repo, {"checkout", "-q", "-b", "side"});
  commit_files(repo, {{"README.md", "side\n"}, {"a b.txt", "side\n"}});
  git(repo, {"checkout", "-q", "main"});
  commit_files(repo, {{"README.md", "main\n"}, {"a b.txt", "main\n"}});
  const GitRun merge =
      try_git(repo, {"merge-tree", "--write-tree", "--name-only", "--no-messages", "-z", "main", "side"});
  // With these options, merge-tree exits with 1 when there are conflicts, and its NUL-separated
  // output is the input that conflicts::parse is meant for.
  ASSERT_EQ(merge.code, 1) << merge.err;
  auto preview = git::conflicts::parse(merge.out);
  ASSERT_TRUE(preview) << preview.error().message();
  // The name with a space comes through whole, since -z output is not quoted.
  EXPECT_EQ(*preview, (model::ConflictPreview{{"README.md", "a b.txt"}, false}));
}

}  // namespace
}  // namespace git_remotes_request_test
}  // namespace git_test
