/*
 * Tests the diff helpers in two layers. Pure functions read or build patch text, pair the two
 * sides of a file and parse git's NUL-separated output. Readers fetch a file's bytes from a
 * commit, the index or the worktree and are run against real repositories through DiffGit. Rules
 * that recur: bytes that are not valid UTF-8 come back as the replacement character, paths that
 * step outside the repository are refused with one message, git's own folder is never read as a
 * side, and reads stop at a byte limit.
 */
#include "git/diff.hpp"

#include <sys/stat.h>

#include "history_support.hpp"

namespace git_test {
namespace git_diff_test {
namespace {

using git::GitError;

// ---- Patches ----

TEST(DiffPatch, BinaryOnlyForGitsNoticeLine) {
  struct Case {
    std::string patch;
    bool binary;
  };
  // Only a whole line equal to git's notice marks a patch binary, whether it ends in LF, CRLF or
  // nothing. The same words inside an added line, or a line that merely starts alike, are file
  // content.
  const Case cases[] = {
      {"diff --git a/x b/x\nindex 1..2\nBinary files a/x and b/x differ\n", true},
      {"diff --git a/x b/x\r\nBinary files a/x and b/x differ\r\n", true},
      {"Binary files a/x and b/x differ", true},
      {"+the words Binary files a/x and b/x differ\n", false},
      {"+Binary files and more\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(git::diff::from_patch(c.patch).binary, c.binary) << c.patch;
  // A byte that is not valid UTF-8 in the patch text becomes the replacement character, three
  // bytes long.
  EXPECT_EQ(git::diff::from_patch("+caf\xe9\n").patch, "+caf\xef\xbf\xbd\n");
}

TEST(DiffPatch, AddedFilePatches) {
  struct Case {
    std::string bytes;
    std::string patch;
    bool binary;
  };
  // Every added text file shares this header; an empty file gets only the header and no hunk,
  // since there are no lines to add.
  const std::string head = "diff --git a/n.txt b/n.txt\nnew file mode 100644\n--- /dev/null\n+++ b/n.txt\n";
  // The hunk header counts lines as git does: "a\nb\nc" is still three, with git's "No newline"
  // marker after the last. A CRLF stays inside its line, and NUL content turns the whole patch
  // into git's binary notice against /dev/null.
  const Case cases[] = {
      {"a\nb\nc\n", head + "@@ -0,0 +1,3 @@\n+a\n+b\n+c\n", false},
      {"a\nb\nc", head + "@@ -0,0 +1,3 @@\n+a\n+b\n+c\n\\ No newline at end of file\n", false},
      {"crlf\r\n", head + "@@ -0,0 +1,1 @@\n+crlf\r\n", false},
      {"\n", head + "@@ -0,0 +1,1 @@\n+\n", false},
      {"", head, false},
      {"bin\0ary"_nul, "diff --git a/n.txt b/n.txt\nnew file mode 100644\nBinary files /dev/null and b/n.txt differ\n",
       true},
  };
  for (const auto& c : cases) {
    const auto diff = git::diff::added_file_patch("n.txt", c.bytes);
    EXPECT_EQ(diff.patch, c.patch);
    EXPECT_EQ(diff.binary, c.binary);
  }
}

TEST(DiffPatch, GitAgreesWithTheAddedFilePatch) {
  // The hand-made patch applies as git's own would: it creates the file byte for byte.
  TempDir tmp;
  const fs::path repo = repo_with_commit(tmp / "repo");
  // The content mixes trailing spaces and a tab with a missing final newline; git apply reads the
  // patch from standard input and must recreate those bytes exactly.
  const std::string content = "first\nsecond \t\nthird without end";
  const auto diff = git::diff::added_file_patch("dir/new.txt", content);
  git(repo, {"apply", "-"}, diff.patch);
  EXPECT_EQ(read_file(repo / "dir" / "new.txt"), content);
}

TEST(DiffSides, PairAppliesTheSizeTestBeforeTheBinaryTest) {
  // limit is exactly side_limit bytes and is kept whole, so the limit is inclusive; over is one
  // byte more.
  const std::string limit(git::diff::side_limit, 'a');
  const std::string over(git::diff::side_limit + 1, 'a');
  struct Case {
    std::optional<std::string> old_side;
    std::optional<std::string> new_side;
    model::FileContents contents;
  };
  // In FileContents the third field is the binary flag and the fourth the size flag. A side over
  // the limit drops both texts and sets only the size flag, even when the other side holds a NUL,
  // so the size test wins. A NUL alone sets the binary flag, and an absent side stays absent.
  const Case cases[] = {
      {std::nullopt, "new\n", {std::nullopt, "new\n", false, false}},
      {"old", std::nullopt, {"old", std::nullopt, false, false}},
      {limit, "x", {limit, "x", false, false}},
      {over, "x", {std::nullopt, std::nullopt, false, true}},
      {"\0"_nul, over, {std::nullopt, std::nullopt, false, true}},
      {"x", "a\0b"_nul, {std::nullopt, std::nullopt, true, false}},
      {"caf\xe9", std::nullopt, {"caf\xef\xbf\xbd", std::nullopt, false, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(git::diff::pair(c.old_side, c.new_side), c.contents);
}

// ---- Untracked files ----

TEST(DiffUntracked, AttributePairsComeInThrees) {
  // Records come as path, attribute and value, each ended by a NUL. A path with a space is kept
  // whole, and the last, incomplete triple with no value is dropped.
  EXPECT_EQ(git::diff::parse_diff_attributes("a b\0diff\0set\0c\0diff\0unspecified\0d\0diff\0"_nul),
            (std::vector<std::pair<std::string, std::string>>{{"a b", "set"}, {"c", "unspecified"}}));
}

TEST(DiffUntracked, ListingPathsDropTheCutRecordAndGitFolders) {
  // Kept: ordinary names and names that only start with ".git". Dropped: anything under or named a
  // git folder in any letter case, names holding "." or ".." parts, and the final record, which
  // lacks its NUL. The lone byte that is not UTF-8 comes back as the replacement character.
  EXPECT_EQ(
      git::diff::untracked_listing_paths("a.txt\0.gitignore\0sub/.GIT/config\0.Git\0a/../b\0./c\0x\xff\0cut-off"_nul),
      (std::vector<std::string>{"a.txt", ".gitignore", "x\xef\xbf\xbd"}));
  // Without any NUL there is no whole record, so nothing is listed.
  EXPECT_TRUE(git::diff::untracked_listing_paths("no terminator").empty());
  EXPECT_TRUE(git::diff::untracked_listing_paths("").empty());
}

TEST(DiffUntracked, LineCandidatesLeaveBinaryPathsOut) {
  // A path forced binary is dropped; one forced text is kept with forced_text set; one with no
  // override is kept for the content probe. The list order is kept.
  const git::diff::BinaryOverrides overrides{{"bin", true}, {"text", false}};
  const auto candidates = git::diff::line_candidates({"plain", "bin", "text"}, overrides);
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0].path, "plain");
  EXPECT_FALSE(candidates[0].forced_text);
  EXPECT_EQ(candidates[1].path, "text");
  EXPECT_TRUE(candidates[1].forced_text);
}

// ---- Bases and sides against real git ----

class DiffGit : public GitTest {};

TEST_F(DiffGit, BaseCommitResolvesIdsAndTags) {
  const fs::path repo = repo_with_commit(tmp / "repo");
  const std::string oid = head_oid(repo);
  git(repo, {"tag", "-a", "v1", "-m", "annotated"});
  const std::string tag_object = trim(git(repo, {"rev-parse", "v1"}));
  ASSERT_NE(tag_object, oid);

  // A seven-character prefix resolves to the full id, and an annotated tag object is peeled to the
  // commit it points at.
  EXPECT_EQ(run(git::diff::base_commit(repo, oid.substr(0, 7))), oid);
  EXPECT_EQ(run(git::diff::base_commit(repo, tag_object)), oid);
  // Checked before git runs: a missing folder would otherwise answer FolderMissing.
  expect_error(run(git::diff::base_commit(tmp / "missing", "abc")), GitError::Kind::Parse,
               "Could not read the git output: not a commit hash: \"abc\"");
  expect_error(run(git::diff::base_commit(repo, "-" + oid)), GitError::Kind::Parse,
               "Could not read the git output: not a commit hash: \"-" + oid + "\"");
  // Forty hex digits pass the shape check but name no object, so the failure comes from git's exit
  // status.
  auto missing = run(git::diff::base_commit(repo, std::string(40, 'e')));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), GitError::Kind::Failed);
  EXPECT_TRUE(missing.error().message().starts_with("git exited with status ")) << missing.error().message();
}

TEST_F(DiffGit, BranchBasesAgainstNamedAndDefaultBranches) {
  const fs::path repo = repo_with_commit(tmp / "repo");
  const std::string fork_point = head_oid(repo);
  // origin/main is made by hand at the fork point, so no remote is needed; work then moves one
  // commit past it, leaving fork_point as the merge base.
  git(repo, {"update-ref", "refs/remotes/origin/main", "HEAD"});
  git(repo, {"checkout", "-q", "-b", "work"});
  commit_files(repo, {{"w.txt", "w\n"}});

  auto remote = run(git::diff::branch_base(repo, "refs/remotes/origin/main"));
  ASSERT_TRUE(remote) << remote.error().message();
  // The expected BranchBase holds the short name, the full ref and the merge-base commit.
  EXPECT_EQ(*remote, (git::diff::BranchBase{"origin/main", "refs/remotes/origin/main", fork_point}));

  // The default branch: local main until origin/HEAD exists, then the remote's short name.
  EXPECT_EQ(run(git::diff::branch_base(repo, std::nullopt))->full_ref, "refs/heads/main");
  git(repo, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
  auto by_default = run(git::diff::branch_base(repo, std::nullopt));
  ASSERT_TRUE(by_default) << by_default.error().message();
  EXPECT_EQ(*by_default, (git::diff::BranchBase{"main", "refs/remotes/origin/main", fork_point}));
  EXPECT_EQ(run(git::diff::base_commit(repo, std::nullopt)), fork_point);

  // A bare name, a prefix with nothing after it, a tag and a leading dash are all refused with the
  // same request for a branch.
  for (const char* reference : {"main", "refs/heads/", "refs/remotes/", "refs/tags/v1", "-main"})
    expect_error(run(git::diff::branch_base(repo, std::string(reference))), GitError::Kind::Failed,
                 "Select a local or remote branch.");
  // refs/heads/a..b passes that shape test, but git rejects the ref name, so the error is git's
  // exit status.
  auto rejected = run(git::diff::branch_base(repo, std::string("refs/heads/a..b")));
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(rejected.error().message().starts_with("git exited with status ")) << rejected.error().message();

  // Histories without a common commit.
  git(repo, {"checkout", "-q", "--orphan", "lonely"});
  commit_files(repo, {{"l.txt", "l\n"}});
  // The orphan branch shares no commit with work, so there is no merge base and the call fails.
  auto unrelated = run(git::diff::branch_base(repo, std::string("refs/heads/work")));
  ASSERT_FALSE(unrelated);
  EXPECT_EQ(unrelated.error().kind(), GitError::Kind::Failed);
}

TEST_F(DiffGit, WithoutDefaultBranchTheBaseIsRefused) {
  // The only branch is trunk and origin/HEAD is unset, so none of the default names exist, and
  // both calls give the same advice.
  const fs::path repo = init_repo(tmp / "repo");
  git(repo, {"checkout", "-q", "-b", "trunk"});
  commit_files(repo, {{"a", "a"}});
  const std::string message = "No default branch was found. Set origin/HEAD or create main, master, or develop.";
  expect_error(run(git::diff::base_commit(repo, std::nullopt)), GitError::Kind::Failed, message);
  expect_error(run(git::diff::branch_base(repo, std::nullopt)), GitError::Kind::Failed, message);
}

TEST_F(DiffGit, ShowSideReadsCommittedBytes) {
  const fs::path repo = init_repo(tmp / "repo");
  const std::string bytes = "bin\0ary\n"_nul;
  const std::string oid = commit_files(repo, {{"dir/file name.bin", bytes}});
  // Bytes with a NUL come back unchanged, and a path holding a space and a folder reaches git as
  // one name.
  EXPECT_EQ(value_of(run(git::diff::show_side(repo, oid, "dir/file name.bin"))), std::optional(bytes));
  // A path the commit lacks is an empty answer, not an error, even when the file exists on disk.
  EXPECT_EQ(value_of(run(git::diff::show_side(repo, oid, "dir/absent.txt"))), std::optional<std::string>());
  write_file(repo / "on-disk-only.txt", "x");
  EXPECT_EQ(value_of(run(git::diff::show_side(repo, oid, "on-disk-only.txt"))), std::optional<std::string>());

  // Parent steps, absolute paths, the empty path and "./" prefixes are refused by their shape,
  // with git::quoted naming the path.
  for (const char* bad : {"../x", "/etc/passwd", "", "./x", "a/../../b"})
    expect_error(run(git::diff::show_side(repo, oid, bad)), GitError::Kind::Failed,
                 git::quoted(bad) + " is not a path in the repository.");
  // A commit text is never taken for an option of git.
  auto option = run(git::diff::show_side(repo, "--output=" + (tmp / "written").string(), "x"));
  EXPECT_FALSE(option);
  EXPECT_FALSE(fs::exists(tmp / "written"));
}

TEST_F(DiffGit, WorktreeSideReadsFilesAndLinkTargetsOnly) {
  const fs::path repo = repo_with_commit(tmp / "repo");
  write_file(repo / "text.txt", "content\0more"_nul);
  fs::create_directories(repo / "folder");
  fs::create_symlink("text.txt", repo / "link");
  fs::create_symlink("../outside", repo / "escape");
  write_file(tmp / "outside" / "secret.txt", "secret");
  ASSERT_EQ(::mkfifo((repo / "fifo").c_str(), 0600), 0);

  // The file comes back with its NUL, and the link comes back as its own target text rather than
  // the file it points at.
  EXPECT_EQ(value_of(run(git::diff::worktree_side(repo, "text.txt"))), std::optional("content\0more"_nul));
  EXPECT_EQ(value_of(run(git::diff::worktree_side(repo, "link"))), std::optional<std::string>("text.txt"));
  // Absent files, missing parents and folders all answer empty rather than failing.
  EXPECT_EQ(value_of(run(git::diff::worktree_side(repo, "deleted.txt"))), std::optional<std::string>());
  EXPECT_EQ(value_of(run(git::diff::worktree_side(repo, "missing/deeper.txt"))), std::optional<std::string>());
  EXPECT_EQ(value_of(run(git::diff::worktree_side(repo, "folder"))), std::optional<std::string>());
  // A FIFO must not hang the read, and a link among the parents must not lead out of the worktree.
  EXPECT_EQ(value_of(run(git::diff::worktree_side(repo, "fifo"))), std::optional<std::string>());
  // escape points out of the worktree, so a read through it answers empty even though secret.txt
  // exists.
  EXPECT_EQ(value_of(run(git::diff::worktree_side(repo, "escape/secret.txt"))), std::optional<std::string>());
  // The path would lead back into repo, but its ".." part alone is enough to refuse it.
  expect_error(run(git::diff::worktree_side(repo, "../repo/text.txt")), GitError::Kind::Failed,
               "\"../repo/text.txt\" is not a path in the repository.");
}

TEST_F(DiffGit, SidesStopReadingAtTheirLimit) {
  const fs::path repo = init_repo(tmp / "repo");
  // ten.txt is committed, and so also staged, as digits, then rewritten on disk as letters, so
  // each source shows which copy it read.
  const std::string oid = commit_files(repo, {{"ten.txt", "0123456789"}});
  write_file(repo / "ten.txt", "abcdefghij");
  fs::create_symlink("a-rather-long-target", repo / "link");
  struct Case {
    const char* name;
    std::size_t limit;
    std::string committed, indexed, on_disk, link;
  };
  // A limit equal to the size reads everything; a smaller one cuts every source, the link target
  // included, to that many bytes.
  const Case cases[] = {
      {"unbounded", git::diff::unbounded, "0123456789", "0123456789", "abcdefghij", "a-rather-long-target"},
      {"exactly", 10, "0123456789", "0123456789", "abcdefghij", "a-rather-l"},
      {"cut", 4, "0123", "0123", "abcd", "a-ra"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_of(run(git::diff::show_side(repo, oid, "ten.txt", c.limit))), std::optional(c.committed)) << c.name;
    // An empty revision reads the staged copy from the index.
    EXPECT_EQ(value_of(run(git::diff::show_side(repo, "", "ten.txt", c.limit))), std::optional(c.indexed)) << c.name;
    EXPECT_EQ(value_of(run(git::diff::worktree_side(repo, "ten.txt", c.limit))), std::optional(c.on_disk)) << c.name;
    EXPECT_EQ(value_of(run(git::diff::worktree_side(repo, "link", c.limit))), std::optional(c.link)) << c.name;
    // A bounded read still tells a missing path from a failure.
    EXPECT_EQ(value_of(run(git::diff::show_side(repo, oid, "absent.txt", c.limit))), std::optional<std::string>())
        << c.name;
    // The repository has one commit, so HEAD~5 names nothing, and git's own fatal line becomes the
    // error.
    expect_error(run(git::diff::show_side(repo, "HEAD~5", "ten.txt", c.limit)), GitError::Kind::Failed,
                 "fatal: invalid object name 'HEAD~5'.");
  }
}

TEST_F(DiffGit, GitsOwnFilesAreNoSide) {
  const fs::path repo = repo_with_commit(tmp / "repo");
  // An upper-case .GIT folder nested in the work is treated like git's own folder.
  write_file(repo / "nested" / ".GIT" / "config", "[core]\n");
  write_file(repo / "nested" / ".gitignore", "x\n");
  for (const char* path : {".git/config", ".git/HEAD", ".GIT/config", "nested/.GIT/config", "./.git/config"}) {
    // "./.git/config" is refused for its "./" prefix instead of answering empty.
    if (std::string_view(path).starts_with("./")) {
      expect_error(run(git::diff::worktree_side(repo, path)), GitError::Kind::Failed,
                   git::quoted(path) + " is not a path in the repository.");
      continue;
    }
    EXPECT_EQ(value_of(run(git::diff::worktree_side(repo, path))), std::optional<std::string>()) << path;
  }
  // Nor are they read from a commit or the index, where git keeps none.
  for (const char* revision : {"", "HEAD"})
    EXPECT_EQ(value_of(run(git::diff::show_side(repo, revision, ".git/config"))), std::optional<std::string>())
        << revision;
  // Names that only begin with ".git" are ordinary files.
  EXPECT_EQ(value_of(run(git::diff::worktree_side(repo, "nested/.gitignore"))), std::optional<std::string>("x\n"));
}

}  // namespace
}  // namespace git_diff_test
}  // namespace git_test
