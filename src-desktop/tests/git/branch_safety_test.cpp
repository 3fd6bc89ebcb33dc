// The pure guards of branch deletion, merged-branch clean-up, pushes and reset previews.

#include <unistd.h>

#include <gtest/gtest.h>

#include "git/branch_safety.hpp"
#include "git/reset.hpp"
#include "git/sha256.hpp"
#include "repo_fixture.hpp"

namespace git_branch_safety_test {

namespace {

using git_test::TempDir;

// Fixed digests of fixed inputs. The empty-string case checks the padding of a message with no
// data bytes.
TEST(Sha256, KnownDigests) {
  EXPECT_EQ(git::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(git::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(git::sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // Fed in pieces across block boundaries, the digest is the same as in one go.
  const std::string million(1'000'000, 'a');
  git::Sha256 hash;
  // 997 is prime and not a multiple of the 64-byte block, so chunk edges fall at shifting places
  // inside blocks. 1'000'000 = 997 × 1003 + 9, and substr clamps, so the last chunk is 9 bytes.
  for (std::size_t at = 0; at < million.size(); at += 997) hash.update(std::string_view(million).substr(at, 997));
  EXPECT_EQ(hash.finish_hex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Four variants, each changing one field of the same worktree. True only for a linked, prunable
// worktree whose path has nothing at it.
TEST(FolderIsGone, OnlyAPrunableLinkedWorktreeWithoutItsFolder) {
  TempDir tmp;
  model::Worktree w;
  w.path = (tmp / "missing").string();
  w.prunable = true;
  EXPECT_TRUE(git::branch_deletion::folder_is_gone(w));

  model::Worktree main = w;
  main.is_main = true;
  EXPECT_FALSE(git::branch_deletion::folder_is_gone(main));

  model::Worktree listed = w;
  listed.prunable = false;
  EXPECT_FALSE(git::branch_deletion::folder_is_gone(listed));

  model::Worktree still_there = w;
  still_there.path = tmp.path().string();
  EXPECT_FALSE(git::branch_deletion::folder_is_gone(still_there));

  // A dangling link is something: the final link is not followed.
  model::Worktree link = w;
  link.path = (tmp / "link").string();
  // The link points at a path that does not exist. The assert makes sure the link was really made,
  // so the false result below is not vacuous.
  ASSERT_EQ(::symlink((tmp / "nowhere").c_str(), link.path.c_str()), 0);
  EXPECT_FALSE(git::branch_deletion::folder_is_gone(link));
}

TEST(NeedsForceError, OneLinePerLossInOrder) {
  using model::ForceLoss;
  const auto error =
      git::branch_deletion::needs_force_error({ForceLoss::unmerged_commits, ForceLoss::worktree_files});
  // The error has kind Failed, and its message holds one fixed sentence per loss, joined by
  // newlines in the order given.
  EXPECT_EQ(error.kind(), git::GitError::Kind::Failed);
  EXPECT_EQ(error.message(),
            "This branch is not fully merged. Git kept it.\n"
            "The worktree contains changes, untracked files, or ignored files. Move or save them before deleting.");
}

TEST(CheckDeleteTargets, RefusesTheFirstBadTarget) {
  using model::BranchDeleteTarget;
  using model::MergedBranchBase;
  // Forty hexadecimal digits make a well-formed commit id, so only the field under test is wrong
  // in each case.
  const std::string oid(40, 'a');
  struct Case {
    const char* what;
    std::vector<BranchDeleteTarget> targets;
    std::optional<std::string> message;  // empty: accepted
  };
  BranchDeleteTarget plain{"feature/x", oid};
  BranchDeleteTarget forced = plain;
  forced.force = true;
  BranchDeleteTarget remote{"origin/x", oid, "origin"};
  BranchDeleteTarget remote_forced = remote;
  remote_forced.force = true;
  BranchDeleteTarget merged = plain;
  merged.merged_into = MergedBranchBase{"refs/heads/main", oid, std::nullopt};
  BranchDeleteTarget merged_forced = merged;
  merged_forced.force = true;
  BranchDeleteTarget bad_base = merged;
  // Only the base's id is bad, so the refusal shows the base id is validated as well.
  bad_base.merged_into->oid = "xyz";
  BranchDeleteTarget dash{"-D", oid};
  BranchDeleteTarget short_oid{"x", "abc"};
  // An option-like remote is refused like an option-like branch name.
  BranchDeleteTarget bad_remote{"x", oid, "--upload-pack=evil"};

  const std::vector<Case> cases{
      {"empty list", {}, std::nullopt},
      {"plain and forced local", {plain, forced}, std::nullopt},
      {"remote", {remote}, std::nullopt},
      {"merged", {merged}, std::nullopt},
      {"option-like name", {plain, dash}, "\"-D\" is not a valid name."},
      {"short oid", {short_oid}, "Could not read the git output: not a commit hash: \"abc\""},
      {"bad base oid", {bad_base}, "Could not read the git output: not a commit hash: \"xyz\""},
      {"option-like remote", {bad_remote}, "\"--upload-pack=evil\" is not a valid name."},
      {"force on remote", {remote_forced}, "Force deletion applies only to selected local branches."},
      {"force on clean-up target", {merged_forced}, "Force deletion applies only to selected local branches."},
      {"first failure wins", {short_oid, dash}, "Could not read the git output: not a commit hash: \"abc\""},
      {"previous-branch name", {BranchDeleteTarget{"@{-1}", oid}}, "\"@{-1}\" is not a valid name."},
      {"revision as remote", {BranchDeleteTarget{"x", oid, "HEAD@{1}"}}, "\"HEAD@{1}\" is not a valid name."},
      {"as many as a selection takes", std::vector<BranchDeleteTarget>(500, plain), std::nullopt},
      {"more than a selection takes", std::vector<BranchDeleteTarget>(501, plain), "Select at most 500 branches at a time."},
  };
  // The cases run in order. ASSERT_FALSE ends the whole test at the first target list that is
  // wrongly accepted; an unexpected message only records a failure and goes on. "first failure
  // wins" shows the checks stop at the first bad target in list order. 500 targets pass and 501
  // are refused.
  for (const auto& c : cases) {
    const auto checked = git::branch_deletion::check_delete_targets(c.targets);
    if (!c.message) {
      EXPECT_TRUE(checked.has_value()) << c.what;
    } else {
      ASSERT_FALSE(checked.has_value()) << c.what;
      EXPECT_EQ(checked.error().message(), *c.message) << c.what;
    }
  }
}

TEST(DistinctTargets, ATargetRepeatedInEveryFieldIsKeptOnceInOrder) {
  using model::BranchDeleteTarget;
  const std::string oid(40, 'a');
  const BranchDeleteTarget plain{"x", oid};
  BranchDeleteTarget with_worktree = plain;
  with_worktree.worktree_path = "/w";
  const BranchDeleteTarget other_oid{"x", std::string(40, 'b')};
  const BranchDeleteTarget remote{"x", oid, "origin"};
  const BranchDeleteTarget y{"y", oid};

  // Ten thousand identical targets collapse to one.
  std::vector<BranchDeleteTarget> many(10'000, plain);
  EXPECT_EQ(git::branch_deletion::distinct_targets(many), std::vector<BranchDeleteTarget>{plain});
  // Variants of one branch differ in a field and all stay, each once, where it first came.
  EXPECT_EQ(git::branch_deletion::distinct_targets({y, plain, with_worktree, y, other_oid, plain, remote, with_worktree}),
            (std::vector<BranchDeleteTarget>{y, plain, with_worktree, other_oid, remote}));
  // An empty list stays empty.
  EXPECT_TRUE(git::branch_deletion::distinct_targets({}).empty());
}

TEST(ParseRemoteHead, ReadsTheSymbolicTargetAndCommit) {
  const std::string sha1(40, 'b');
  const std::string sha256(64, 'c');
  // Lines have the form "<value>\t<name>". The "ref: " line for HEAD gives its symbolic target,
  // and the line of bare hex for HEAD gives its commit.
  auto head = git::merged_branches::parse_remote_head("ref: refs/heads/trunk\tHEAD\n" + sha1 + "\tHEAD\n");
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->target, "refs/heads/trunk");
  EXPECT_EQ(head->oid, sha1);

  // CR LF line ends, other references around it, and a SHA-256 repository.
  auto wide = git::merged_branches::parse_remote_head(sha256 + "\trefs/heads/x\r\nref: refs/heads/main\tHEAD\r\n" +
                                                      sha256 + "\tHEAD\r\n");
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(wide->oid, sha256);
}

TEST(ParseRemoteHead, RefusesAnythingUnverifiable) {
  const std::string sha1(40, 'b');
  const std::vector<std::string> outputs{
      "",
      sha1 + "\tHEAD\n",                                                          // no symbolic HEAD
      "ref: refs/heads/main\tHEAD\n",                                             // no commit
      "ref: refs/heads/main\tHEAD\nref: refs/heads/dev\tHEAD\n" + sha1 + "\tHEAD\n",  // two targets
      "ref: refs/heads/main\tHEAD\n" + sha1 + "\tHEAD\n" + sha1 + "\tHEAD\n",     // two commits
      "ref: refs/tags/v1\tHEAD\n" + sha1 + "\tHEAD\n",                            // not a branch
      "ref: refs/heads/a b\tHEAD\n" + sha1 + "\tHEAD\n",                          // not a name
      "ref: refs/heads/main\tHEAD\n" + std::string(39, 'b') + "\tHEAD\n",         // short id
      "ref: refs/heads/main\tHEAD\n" + std::string(40, 'g') + "\tHEAD\n",         // not hexadecimal
      "ref: refs/heads/main HEAD\n" + sha1 + "\tHEAD\n",                          // line without tab
      "ref: refs/heads/m\xff\tHEAD\n" + sha1 + "\tHEAD\n",                        // not UTF-8
  };
  // Every output is refused with the same fixed message, whatever part of it is wrong.
  for (const auto& output : outputs) {
    auto head = git::merged_branches::parse_remote_head(output);
    ASSERT_FALSE(head.has_value()) << output;
    EXPECT_EQ(head.error().message(), git::merged_branches::unverifiable_remote_text) << output;
  }
}

TEST(IsProtected, LongLivedAndReleaseBranches) {
  using git::merged_branches::is_protected;
  // The second argument is the default branch. main and trunk stay protected even when the default
  // is something else or empty. The check is case-sensitive, and the prefix is exactly "release/".
  EXPECT_TRUE(is_protected("main", "trunk"));
  EXPECT_TRUE(is_protected("trunk", ""));
  EXPECT_TRUE(is_protected("release/1.2", "main"));
  EXPECT_TRUE(is_protected("feature", "feature"));  // the default branch itself
  EXPECT_TRUE(is_protected("staging", "main"));
  EXPECT_FALSE(is_protected("Main", "main"));
  EXPECT_FALSE(is_protected("releases/1.2", "main"));
  EXPECT_FALSE(is_protected("feature", "main"));
}

TEST(PushRejection, NamesTheUpstreamWhenKnown) {
  // The upstream is named only when both the remote and the ref are known. "refs/heads/topic"
  // under "origin" becomes "origin/topic". Otherwise a generic sentence is used.
  EXPECT_EQ(git::sync::push_rejection("origin", "refs/heads/topic").message(),
            "origin/topic has commits this branch does not have. Pull them, then push again.");
  EXPECT_EQ(git::sync::push_rejection(std::nullopt, "refs/heads/topic").message(),
            "The upstream has commits this branch does not have. Pull them, then push again.");
  EXPECT_EQ(git::sync::push_rejection("origin", std::nullopt).message(),
            "The upstream has commits this branch does not have. Pull them, then push again.");
}

TEST(PullRequestRefs, ForgeHeadsAndLocalTracking) {
  // The flag picks the forge's ref layout. The local tracking ref puts the remote and the number
  // under refs/torva/review.
  EXPECT_EQ(git::switch_::pull_request_head_ref(false, 42), "refs/pull/42/head");
  EXPECT_EQ(git::switch_::pull_request_head_ref(true, 42), "refs/merge-requests/42/head");
  EXPECT_EQ(git::switch_::pull_request_tracking_ref("origin", 42), "refs/torva/review/origin/pull/42");
}

TEST(ParseCommitCount, ReadsAnUnsigned32BitCount) {
  // Surrounding whitespace and a single leading '+' are accepted. 4294967295 is 2^32 − 1, the
  // largest value accepted; 4294967296 overflows and is refused, as are signs, trailing words, a
  // doubled '+' and hexadecimal.
  EXPECT_EQ(git::reset::parse_commit_count("3\n"), 3u);
  EXPECT_EQ(git::reset::parse_commit_count(" +7 "), 7u);
  EXPECT_EQ(git::reset::parse_commit_count("4294967295"), 4294967295u);
  for (std::string_view bad : {"", "-1", "4294967296", "3 commits", "++3", "0x10"}) {
    auto count = git::reset::parse_commit_count(bad);
    ASSERT_FALSE(count.has_value()) << bad;
    EXPECT_EQ(count.error().message(), "Could not read the git output: not a commit count") << bad;
  }
}

}  // namespace

}  // namespace git_branch_safety_test
