/*
 * Tests the commit helpers in three groups. The first checks SipHash against fixed vectors and the
 * fingerprint built from it. The second checks the snapshot fingerprint of a real repository and
 * whether a merge or rebase is in progress in one worktree. The third checks the parsing and
 * validation of author identities. Each snapshot call needs a fresh status from
 * git::status::working_copy, passed into git::commit::snapshot. Parse and validation failures are
 * matched on their GitError kind and their exact message text.
 */
#include "git/commit.hpp"

#include "git/siphash.hpp"
#include "git/status.hpp"
#include "history_support.hpp"

namespace git_test {
namespace git_commit_test {
namespace {

using git::GitError;

// ---- The fingerprint ----

TEST(Siphash, MatchesReferenceVectors) {
  // Bytes 0 through 14, fifteen in all: one full 8-byte SipHash block plus a 7-byte tail, so both
  // the block loop and the final partial word are exercised.
  std::string fifteen;
  for (int i = 0; i < 15; ++i) fifteen.push_back(static_cast<char>(i));
  // SipHash-2-4 with the reference key 00..0f (the published test vectors).
  const std::uint64_t k0 = 0x0706050403020100ull;
  const std::uint64_t k1 = 0x0f0e0d0c0b0a0908ull;
  // The first two arguments are the compression and finalization round counts (2 and 4 here),
  // followed by the two 64-bit key halves.
  EXPECT_EQ(git::siphash::hash(2, 4, k0, k1, ""), 0x726fdb47dd0e0e31ull);
  EXPECT_EQ(git::siphash::hash(2, 4, k0, k1, fifteen), 0xa129ca6149be45e5ull);
  // SipHash-1-3 with zero keys, as CPython computes it for a fixed hash seed.
  EXPECT_EQ(git::siphash::hash13(fifteen), 0xf30eb725bb91c9eaull);
  // This input is 36 bytes, four full blocks plus a 4-byte tail, a different tail length from the
  // fifteen-byte case above.
  EXPECT_EQ(git::siphash::hash13("hello world, this is more than eight"), 0x695af45ea68f5060ull);
}

TEST(Fingerprint, HashesPresenceMarkersTextsAndTheListingLength) {
  // A pinned value: any change to how the parts are encoded or hashed shows up here first.
  EXPECT_EQ(git::commit::fingerprint("deadbeef", std::nullopt, "abc"), "8ccf1d33ea5e9257");
  // Moving bytes between the parts changes the result: each part is delimited.
  EXPECT_NE(git::commit::fingerprint("ab", "c", ""), git::commit::fingerprint("a", "bc", ""));
  // An absent first text and an empty one must differ, which only holds if the presence marker is
  // hashed and not just the text.
  EXPECT_NE(git::commit::fingerprint(std::nullopt, std::nullopt, ""), git::commit::fingerprint("", std::nullopt, ""));
}

class CommitGit : public GitTest {
 protected:
  // Takes a fresh status on every call because snapshot reads it. On failure it records the error
  // and returns "", so the test goes on and fails on its comparisons.
  std::string snapshot(const fs::path& repo) {
    auto status = run(git::status::working_copy(repo));
    EXPECT_TRUE(status) << status.error().message();
    auto print = run(git::commit::snapshot(repo, *status));
    EXPECT_TRUE(print) << print.error().message();
    return print.value_or("");
  }
};

TEST_F(CommitGit, SnapshotFollowsTheIndexHeadAndBranchOnly) {
  const fs::path repo = init_repo(tmp / "repo");
  // Even a repository with no commit and no index yields a snapshot to compare against.
  const std::string empty = snapshot(repo);  // no commit yet
  write_file(repo / "a.txt", "a\n");
  git(repo, {"add", "a.txt"});
  const std::string staged_first = snapshot(repo);
  EXPECT_NE(staged_first, empty);

  git(repo, {"commit", "-q", "-m", "first"});
  const std::string committed = snapshot(repo);
  EXPECT_NE(committed, staged_first);  // HEAD moved

  write_file(repo / "a.txt", "edited but not staged\n");
  write_file(repo / "untracked.txt", "u\n");
  // Unstaged edits and untracked files leave the fingerprint as it was, since only the index, HEAD
  // and branch feed it.
  EXPECT_EQ(snapshot(repo), committed);

  git(repo, {"add", "a.txt"});
  const std::string staged_edit = snapshot(repo);
  EXPECT_NE(staged_edit, committed);

  git(repo, {"checkout", "-q", "-b", "other"});  // same commit, same index, other branch
  // Same commit and same index but another branch name gives another fingerprint, so the branch is
  // part of the input.
  EXPECT_NE(snapshot(repo), staged_edit);
  // The fingerprint holds lowercase hex digits only.
  EXPECT_EQ(snapshot(repo).find_first_not_of("0123456789abcdef"), std::string::npos);
}

// A linked worktree has its own git folder, so an operation stopped in one checkout must not be
// reported in the other.
TEST_F(CommitGit, OperationInProgressLooksInTheWorktreesOwnGitFolder) {
  const fs::path repo = repo_with_commit(tmp / "repo");
  auto clean = run(git::commit::operation_in_progress(repo));
  ASSERT_TRUE(clean) << clean.error().message();
  EXPECT_FALSE(*clean);

  git(repo, {"worktree", "add", "-q", "-b", "linked", (tmp / "linked").string()});

  // A conflicted merge in the main checkout.
  git(repo, {"checkout", "-q", "-b", "side"});
  commit_files(repo, {{"README.md", "side\n"}});
  git(repo, {"checkout", "-q", "main"});
  commit_files(repo, {{"README.md", "main\n"}});
  // Both branches changed README.md, so the merge stops on a conflict and exits non-zero, leaving
  // the main checkout mid-merge.
  EXPECT_NE(try_git(repo, {"merge", "side"}).code, 0);
  EXPECT_TRUE(*run(git::commit::operation_in_progress(repo)));
  EXPECT_FALSE(*run(git::commit::operation_in_progress(tmp / "linked")));

  write_file(repo / "README.md", "resolved\n");
  git(repo, {"commit", "-q", "-am", "merged"});
  EXPECT_FALSE(*run(git::commit::operation_in_progress(repo)));

  // An interactive rebase leaves its folder behind while it stops.
  const fs::path git_dir = trim(git(tmp / "linked", {"rev-parse", "--absolute-git-dir"}));
  fs::create_directories(git_dir / "rebase-merge");
  EXPECT_TRUE(*run(git::commit::operation_in_progress(tmp / "linked")));

  // A worktree path that no longer exists is an error of kind FolderMissing, not a plain false.
  expect_error(run(git::commit::operation_in_progress(tmp / "gone")), GitError::Kind::FolderMissing,
               "This folder no longer exists.");
}

// ---- Identities ----

TEST(Identity, ParsesGitVarOutput) {
  struct Case {
    std::string output;
    std::optional<model::GitIdentity> identity;
  };
  // A valid line gives the name and email, and the time and zone after the closing bracket are
  // dropped. A line missing either part is a Parse error.
  const Case cases[] = {
      {"Ann Lee <ann@example.com> 1700000000 +0100\n", model::GitIdentity{"Ann Lee", "ann@example.com"}},
      // The name may hold " <": the split is at the last one.
      {"odd <name> <real@x> 1 +0000", model::GitIdentity{"odd <name>", "real@x"}},
      {"Ann <ann@example.com>", std::nullopt},  // no time part
      {"Ann ann@example.com> 1 +0000", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = git::commit::parse_identity(c.output);
    if (c.identity) {
      ASSERT_TRUE(parsed) << c.output;
      EXPECT_EQ(*parsed, *c.identity);
    } else {
      expect_error(parsed, GitError::Kind::Parse, "Could not read the git output: Invalid Git author identity.");
    }
  }
}

TEST(Identity, AuthorArgumentChecksWhatTheUserTyped) {
  struct Case {
    std::string name;
    std::string email;
    std::optional<std::string> argument;
  };
  const std::string ok_email = "a@b.c";
  // 310 + 1 + 9 = 320 characters pass, while the case prefixed with "e" (321) is refused, so 320
  // is the limit.
  const std::string email_320 = std::string(310, 'e') + "@" + std::string(9, 'x');  // 320 characters
  // Name and email are trimmed before checking. The name must be 1 to 200 characters with no "<"
  // or tab. The email must hold exactly one "@" with text on both sides and no spaces.
  const Case cases[] = {
      {"  Ann Lee ", " ann@example.com ", "Ann Lee <ann@example.com>"},
      {std::string(200, 'n'), ok_email, std::string(200, 'n') + " <a@b.c>"},
      {std::string(201, 'n'), ok_email, std::nullopt},
      // Characters, not bytes: 200 two-byte letters pass.
      {[] {
         std::string s;
         for (int i = 0; i < 200; ++i) s += "\xc3\xa9";
         return s;
       }(),
       ok_email,
       [] {
         std::string s;
         for (int i = 0; i < 200; ++i) s += "\xc3\xa9";
         return s + " <a@b.c>";
       }()},
      {"", ok_email, std::nullopt},
      {"A <b", ok_email, std::nullopt},
      {"tab\there", ok_email, std::nullopt},
      {"Ann", email_320, "Ann <" + email_320 + ">"},
      {"Ann", "e" + email_320, std::nullopt},
      {"Ann", "a@@b", std::nullopt},
      {"Ann", "a@b@c", std::nullopt},
      {"Ann", "a b@c", std::nullopt},
      {"Ann", "@b", std::nullopt},
      {"Ann", "a@", std::nullopt},
      {"Ann", "", std::nullopt},
  };
  // Each refusal carries the same Failed message, whichever check rejected the input.
  for (const auto& c : cases) {
    auto argument = git::commit::author_argument({c.name, c.email});
    if (c.argument) {
      ASSERT_TRUE(argument) << c.name << " / " << c.email;
      EXPECT_EQ(*argument, *c.argument);
    } else {
      expect_error(argument, GitError::Kind::Failed, "Enter a valid author name and email.");
    }
  }
}

TEST_F(CommitGit, ParsesTheIdentityGitReports) {
  const fs::path repo = repo_with_commit(tmp / "repo");
  // The fixture's configured author, as git reports it through "git var", must parse into the same
  // name and email.
  auto identity = git::commit::parse_identity(git(repo, {"var", "GIT_AUTHOR_IDENT"}));
  ASSERT_TRUE(identity);
  EXPECT_EQ(*identity, (model::GitIdentity{"Test Author", "author@example.com"}));
}

}  // namespace
}  // namespace git_commit_test
}  // namespace git_test
