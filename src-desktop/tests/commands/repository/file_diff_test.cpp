/*
 * Tests get_file_diff, which returns a FileDiff (a patch and a binary flag) for one file and one
 * target, and get_target_diff_stat, which counts additions, deletions and files since a base
 * branch. The fixture builds main with A and B, checks out feature with C, and leaves staged,
 * unstaged and untracked changes. Tests compare against real git output, check exact patches for
 * untracked files, and check that bad ids and paths are refused before any git command runs. They
 * also cover the read limit for large untracked files, the default-branch lookup, submodules, and
 * the stat against a cloned origin.
 */
#include "commands/repository/file_diff.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "commands/repository/repository_fixture.hpp"
#include "git/diff.hpp"

namespace commands_test {
namespace commands_repository_file_diff_test {
namespace {

using commands::get_file_diff;
using commands::get_target_diff_stat;
using model::DiffTarget;
using model::DiffTargetBase;
using model::DiffTargetCommit;
using model::DiffTargetStaged;
using model::DiffTargetUnstaged;
using model::DiffTargetUntracked;

// The error for an untracked target whose file does not exist.
constexpr std::string_view not_found_text = "entity not found";

// main: A (root) then B; feature: C on top of B, checked out, with staged, unstaged and untracked
// changes.
class FileDiffCommand : public RepositoryCommands {
 protected:
  // Between A and B, the text, binary and latin files all change. C on feature adds only
  // feature.txt, so a diff of C for file.txt is empty.
  void SetUp() override {
    init_repo(repo);
    write_file(repo / "file.txt", "one\ntwo\n");
    write_file(repo / "image.bin", "\0\x01"_nul);
    write_file(repo / "latin.txt", "caf\xe9\n");
    a = commit_all(repo, "A");
    write_file(repo / "file.txt", "one\nTWO\n");
    write_file(repo / "image.bin", "\0\x02"_nul);
    write_file(repo / "latin.txt", "caf\xe9 au lait\n");
    b = commit_all(repo, "B");
    git(repo, {"checkout", "-q", "-b", "feature"});
    write_file(repo / "feature.txt", "feature\n");
    c = commit_all(repo, "C");

    // The index holds "three" and the worktree adds "four", so the staged and unstaged patches
    // each show one added line.
    write_file(repo / "file.txt", "one\nTWO\nthree\n");
    git(repo, {"add", "file.txt"});
    write_file(repo / "file.txt", "one\nTWO\nthree\nfour\n");
    // Untracked entries of several shapes: empty, no final line feed, binary, carriage returns, a
    // nested file, and two links.
    write_file(repo / "empty.txt", "");
    write_file(repo / "two-lines.txt", "a\nb");
    write_file(repo / "blob.dat", "x\0y"_nul);
    write_file(repo / "crlf.txt", "x\r\ny\r\n");
    write_file(repo / "dir" / "inner.txt", "in\n");
    fs::create_symlink("file.txt", repo / "link");
    fs::create_directory_symlink("/etc", repo / "out");
    open(repo);
  }

  // Opens nothing itself; it relies on SetUp having opened the repository.
  std::expected<model::FileDiff, std::string> diff(DiffTarget target) {
    return run(get_file_diff(*core, repo.string(), std::move(target)));
  }

  fs::path repo = tmp() / "repo";
  std::string a, b, c;
};

// The exact patch of a file git does not track.
std::string added(const std::string& path, const std::string& body) {
  // The old side is always /dev/null with mode 100644. An empty file's body is empty, with no
  // hunk.
  return "diff --git a/" + path + " b/" + path + "\nnew file mode 100644\n--- /dev/null\n+++ b/" + path + "\n" + body;
}

// Traces: a commit given without a parent diffs against its parent, and a root commit shows a new
// file. A parent later than the commit gives the reversed patch. The base target with no base uses
// the merge base with the default branch, which is B, so "-two" never appears.
TEST_F(FileDiffCommand, EveryTargetAgainstRealGit) {
  struct Case {
    const char* name;
    DiffTarget target;
    std::vector<std::string> contains;  // each in the patch
    std::vector<std::string> lacks;     // none in the patch
    bool binary = false;
  };
  // A case with no "contains" and "diff" in "lacks" means an empty patch, as for a commit that
  // does not touch the file.
  const Case cases[] = {
      {"commit with parent", DiffTargetCommit{.oid = b, .parent = a, .path = "file.txt"}, {"-two\n+TWO\n"}, {}},
      {"commit against its parent", DiffTargetCommit{.oid = b, .path = "file.txt"}, {"-two\n+TWO\n"}, {}},
      {"root commit", DiffTargetCommit{.oid = a, .path = "file.txt"}, {"new file mode 100644", "+one\n+two\n"}, {}},
      {"parent later than commit", DiffTargetCommit{.oid = a, .parent = b, .path = "file.txt"}, {"-TWO\n+two\n"}, {}},
      {"binary commit",
       DiffTargetCommit{.oid = b, .path = "image.bin"},
       {"Binary files a/image.bin and b/image.bin differ\n"},
       {},
       true},
      {"commit of another file", DiffTargetCommit{.oid = c, .path = "file.txt"}, {}, {"diff"}},
      {"invalid bytes replaced",
       DiffTargetCommit{.oid = b, .path = "latin.txt"},
       {"-caf\xef\xbf\xbd\n+caf\xef\xbf\xbd au lait\n"},
       {}},
      {"abbreviated and upper-case ids",
       DiffTargetCommit{.oid = b.substr(0, 7), .parent = a.substr(0, 7), .path = "file.txt"},
       {"-two\n+TWO\n"},
       {}},
      {"staged", DiffTargetStaged{"file.txt"}, {"+three\n"}, {"four"}},
      {"unstaged", DiffTargetUnstaged{"file.txt"}, {" three\n+four\n"}, {"+three"}},
      {"untracked as a whole", DiffTargetUntracked{"two-lines.txt"}, {"+a\n+b\n"}, {}},
      {"base: the merge base with the default branch",
       DiffTargetBase{.path = "file.txt"},
       {"+three\n+four\n"},
       {"-two"}},
      {"base: a given commit", DiffTargetBase{.path = "file.txt", .base = a}, {"-two\n+TWO\n+three\n+four\n"}, {}},
      {"base: a file added since", DiffTargetBase{.path = "feature.txt"}, {"+feature\n"}, {}},
      {"base: an untracked file", DiffTargetBase{.path = "crlf.txt"}, {"+x\r\n+y\r\n"}, {}},
  };
  // Each fragment is searched separately, so hunk headers and index lines may vary without failing
  // the case.
  for (const Case& k : cases) {
    const auto got = success(diff(k.target));
    for (const auto& part : k.contains)
      EXPECT_NE(got.patch.find(part), std::string::npos) << k.name << "\n" << got.patch;
    for (const auto& part : k.lacks) EXPECT_EQ(got.patch.find(part), std::string::npos) << k.name << "\n" << got.patch;
    EXPECT_EQ(got.binary, k.binary) << k.name;
  }
  // The uppercase form of an id names the same commit.
  std::string upper = b;
  // Upper-cases every hex letter of the full id; the cast through unsigned char keeps toupper
  // defined for any byte.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(success(diff(DiffTargetCommit{.oid = upper, .path = "file.txt"})),
            success(diff(DiffTargetCommit{.oid = b, .path = "file.txt"})));
}

// Compares whole FileDiff values, with the patch text built exactly where git's output is known.
TEST_F(FileDiffCommand, ExactPatches) {
  struct Case {
    const char* name;
    DiffTarget target;
    model::FileDiff answer;
  };
  // An unchanged file, and a file that is tracked but absent everywhere, both give an empty,
  // non-binary diff under a base target. Under an untracked target the missing file is instead an
  // error.
  const Case cases[] = {
      {"unchanged", DiffTargetUnstaged{"latin.txt"}, {"", false}},
      {"nothing staged", DiffTargetStaged{"latin.txt"}, {"", false}},
      {"empty untracked file", DiffTargetUntracked{"empty.txt"}, {added("empty.txt", ""), false}},
      {"two lines without a final line feed",
       DiffTargetUntracked{"two-lines.txt"},
       {added("two-lines.txt", "@@ -0,0 +1,2 @@\n+a\n+b\n\\ No newline at end of file\n"), false}},
      {"carriage returns stay",
       DiffTargetUntracked{"crlf.txt"},
       {added("crlf.txt", "@@ -0,0 +1,2 @@\n+x\r\n+y\r\n"), false}},
      {"binary untracked file",
       DiffTargetUntracked{"blob.dat"},
       {"diff --git a/blob.dat b/blob.dat\nnew file mode 100644\nBinary files /dev/null and b/blob.dat differ\n",
        true}},
      {"a link shows its target",
       DiffTargetUntracked{"link"},
       {added("link", "@@ -0,0 +1,1 @@\n+file.txt\n\\ No newline at end of file\n"), false}},
      {"base: tracked and unchanged since", DiffTargetBase{.path = "latin.txt"}, {"", false}},
      {"base: neither tracked nor on disk", DiffTargetBase{.path = "nowhere.txt"}, {"", false}},
      {"base: an empty untracked file", DiffTargetBase{.path = "empty.txt"}, {added("empty.txt", ""), false}},
  };
  for (const Case& k : cases) EXPECT_EQ(success(diff(k.target)), k.answer) << k.name;
  // The same missing file as a base target returns nothing, but as an untracked target it returns
  // not found.
  EXPECT_EQ(failure(diff(DiffTargetUntracked{"nowhere.txt"})), not_found_text);
}

TEST_F(FileDiffCommand, ACommitAgainstItsParentIsThePatchAlone) {
  // The same patch as git's diff of the two commits, whole: no line naming the commit before it.
  const std::string empty_tree = trim(git(repo, {"hash-object", "-t", "tree", "/dev/null"}));
  struct Case {
    const char* name;
    DiffTargetCommit target;
    std::string from;
  };
  const Case cases[] = {
      {"a commit and its parent", {.oid = b, .path = "file.txt"}, a},
      {"a root commit", {.oid = a, .path = "file.txt"}, empty_tree},
  };
  for (const Case& k : cases) {
    // The expected patch is git's own two-commit diff, limited to the one file by `--`.
    const std::string patch = git(repo, {"diff", k.from, k.target.oid, "--", "file.txt"});
    ASSERT_TRUE(patch.starts_with("diff --git ")) << patch;
    // The command's patch must equal git's text exactly, not merely contain it.
    EXPECT_EQ(success(diff(k.target)), (model::FileDiff{patch, false})) << k.name;
  }
  // Giving the parent explicitly changes nothing.
  EXPECT_EQ(success(diff(DiffTargetCommit{.oid = b, .path = "file.txt"})),
            success(diff(DiffTargetCommit{.oid = b, .parent = a, .path = "file.txt"})));
}

// An untracked entry that is not a regular file inside the worktree is refused with
// not_shown_text. A missing entry, even one below a regular file, is not found.
TEST_F(FileDiffCommand, AnUntrackedEntryThatIsNoFileIsRefusedAsSuch) {
  ASSERT_EQ(::mkfifo((repo / "pipe").c_str(), 0644), 0);
  // A link to a folder inside the worktree, used for the check after the loop.
  fs::create_directory_symlink("dir", repo / "inside");
  struct Case {
    const char* name;
    std::string path;
    std::string answer;
  };
  const std::string refused(git::diff::not_shown_text);
  const Case cases[] = {
      {"a FIFO", "pipe", refused},
      {"a folder", "dir", refused},
      {"through a link that leads out", "out/hosts", refused},
      {"in git's own folder", ".git/HEAD", refused},
      {"missing", "nowhere.txt", std::string(not_found_text)},
      {"missing below a file", "file.txt/x", std::string(not_found_text)},
  };
  // Each path is tried as an untracked target.
  for (const Case& k : cases) EXPECT_EQ(failure(diff(DiffTargetUntracked{k.path})), k.answer) << k.name;
  // A link that stays inside is followed like any folder.
  EXPECT_EQ(success(diff(DiffTargetUntracked{"inside/inner.txt"})),
            (model::FileDiff{added("inside/inner.txt", "@@ -0,0 +1,1 @@\n+in\n"), false}));
  // A base target still shows nothing for what is not a file.
  EXPECT_EQ(success(diff(DiffTargetBase{.path = "pipe"})), model::FileDiff{});
}

// A file over the side limit comes back as a binary notice, both as an untracked target and as a
// base target. The 20-second bound shows a sparse 3 GiB file is not read whole.
TEST_F(FileDiffCommand, AnUntrackedFileIsReadNoFurtherThanTheLargestSideShown) {
  // A line of text repeated up to the size given.
  const auto text_of = [](std::size_t size) {
    std::string text(size, 'x');
    // A line feed at every hundredth byte: for a size of 250, at indexes 99 and 199, leaving 50
    // bytes without one.
    for (std::size_t at = 99; at < size; at += 100) text[at] = '\n';
    return text;
  };
  // Exactly at the limit: shown as text.
  const std::string fits = text_of(git::diff::side_limit);
  write_file(repo / "fits.txt", fits);
  // One byte over the limit.
  write_file(repo / "over.txt", text_of(git::diff::side_limit + 1));
  // 3 GiB that take no room on disk: read whole, they would take the memory with them.
  {
    const fs::path huge = repo / "huge.log";
    write_file(huge, "");
    // truncate() extends the empty file to 3 << 30 bytes without writing them.
    ASSERT_EQ(::truncate(huge.c_str(), 3LL << 30), 0);
  }
  // The expected answer for an oversized file: a new-file header with the binary line and the
  // binary flag set.
  const auto notice = [](const std::string& path) {
    return model::FileDiff{"diff --git a/" + path + " b/" + path +
                               "\nnew file mode 100644\nBinary files /dev/null and b/" + path + " differ\n",
                           true};
  };
  const auto start = std::chrono::steady_clock::now();
  for (const std::string path : {"over.txt", "huge.log"}) {
    EXPECT_EQ(success(diff(DiffTargetUntracked{path})), notice(path)) << path;
    EXPECT_EQ(success(diff(DiffTargetBase{.path = path})), notice(path)) << path;
  }
  // The bound covers all four calls on oversized files.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  const model::FileDiff whole = success(diff(DiffTargetUntracked{"fits.txt"}));
  EXPECT_FALSE(whole.binary);
  // At the limit, the patch is exactly the one added_file_patch builds from the whole text.
  EXPECT_EQ(whole, git::diff::added_file_patch("fits.txt", fits));
  EXPECT_EQ(success(diff(DiffTargetBase{.path = "fits.txt"})), whole);
}

// Bad ids and paths are refused with exact text, the repository stays unchanged, and an id that
// looks like an option never reaches git as one.
TEST_F(FileDiffCommand, OutsideValuesAreRefusedWithTheirExactText) {
  const std::string long_id(65, 'a');
  // If this value were passed to git as an option, git would write the file checked at the end.
  const std::string option = "--output=" + (tmp() / "written").string();
  struct Case {
    const char* name;
    DiffTarget target;
    std::string error;
  };
  // An empty parent is refused rather than treated as absent, and a base must be a hex id, so
  // "HEAD" is refused. A well-formed base id that is not in the repository gives only the exit
  // status text. An unknown commit gives git's own words.
  std::vector<Case> cases = {
      {"3 digits", DiffTargetCommit{.oid = "abc", .path = "file.txt"}, not_a_hash("abc")},
      {"65 digits", DiffTargetCommit{.oid = long_id, .path = "file.txt"}, not_a_hash(long_id)},
      {"a g", DiffTargetCommit{.oid = "abcg", .path = "file.txt"}, not_a_hash("abcg")},
      {"an option", DiffTargetCommit{.oid = option, .path = "file.txt"}, not_a_hash(option)},
      {"bad parent", DiffTargetCommit{.oid = b, .parent = "abc", .path = "file.txt"}, not_a_hash("abc")},
      {"empty parent", DiffTargetCommit{.oid = b, .parent = "", .path = "file.txt"}, not_a_hash("")},
      // The id is checked before the path.
      {"id before path", DiffTargetCommit{.oid = "xyz", .path = "../x"}, not_a_hash("xyz")},
      {"bad base", DiffTargetBase{.path = "file.txt", .base = "HEAD"}, not_a_hash("HEAD")},
      {"base of 65 digits", DiffTargetBase{.path = "file.txt", .base = long_id}, not_a_hash(long_id)},
      // Well formed, but not a commit here: git's quiet lookup has no words of its own.
      {"unknown base", DiffTargetBase{.path = "file.txt", .base = "abcdef12"}, "git exited with status exit status: 1"},
      {"unknown commit", DiffTargetCommit{.oid = "abcdef12", .path = "file.txt"}, "fatal: bad revision 'abcdef12'"},
  };
  // Every bad path is tried with all five targets. A path that climbs out through "x/../../y" is
  // refused like "../x".
  for (const std::string& path : std::vector<std::string>{"../x", "/etc/hosts", "./x", "x/../../y", "", "a\0b"_nul}) {
    cases.push_back({"commit", DiffTargetCommit{.oid = b, .path = path}, not_a_path(path)});
    cases.push_back({"staged", DiffTargetStaged{path}, not_a_path(path)});
    cases.push_back({"unstaged", DiffTargetUnstaged{path}, not_a_path(path)});
    cases.push_back({"untracked", DiffTargetUntracked{path}, not_a_path(path)});
    cases.push_back({"base", DiffTargetBase{.path = path}, not_a_path(path)});
  }
  // Snapshot of the repository, compared after all refusals.
  const std::string before = repository_state(repo);
  for (const Case& k : cases) EXPECT_EQ(failure(diff(k.target)), k.error) << k.name;
  EXPECT_EQ(repository_state(repo), before);
  // Shows the option-like id never reached git as an option.
  EXPECT_FALSE(fs::exists(tmp() / "written"));

  // Git's own folder and a folder link that leads out of the worktree show nothing of what lies there.
  for (const std::string path : {".git/config", ".GIT/config", "out/hosts", "out/passwd"}) {
    // Every target that is not untracked returns an empty diff for these paths.
    for (const DiffTarget& target :
         {DiffTarget(DiffTargetCommit{.oid = b, .path = path}), DiffTarget(DiffTargetStaged{path}),
          DiffTarget(DiffTargetUnstaged{path}), DiffTarget(DiffTargetBase{.path = path})})
      EXPECT_EQ(success(diff(target)), model::FileDiff{}) << path;
    // The untracked target refuses these paths outright.
    EXPECT_EQ(failure(diff(DiffTargetUntracked{path})), git::diff::not_shown_text) << path;
  }
  // Doubled slashes and inner "." components are plain names.
  for (const std::string path : {"dir//inner.txt", "dir/./inner.txt"})
    EXPECT_EQ(success(diff(DiffTargetUntracked{path})),
              (model::FileDiff{added(path, "@@ -0,0 +1,1 @@\n+in\n"), false}));
}

// With the folder deleted, the hash and path checks still answer with their own texts, because
// they run before git does.
TEST_F(FileDiffCommand, ChecksComeBeforeAnyGitCommand) {
  // Once the folder is gone every git command fails; a refused id or path is still answered as such.
  fs::remove_all(repo);
  // Refused by the hash check, which needs no git command.
  EXPECT_EQ(failure(diff(DiffTargetCommit{.oid = "abc", .path = "file.txt"})), not_a_hash("abc"));
  EXPECT_EQ(failure(diff(DiffTargetStaged{"../x"})), not_a_path("../x"));
  EXPECT_EQ(failure(diff(DiffTargetBase{.path = "file.txt", .base = "nothex"})), not_a_hash("nothex"));
  // A well-formed target reaches git, and the missing folder is reported.
  EXPECT_EQ(failure(diff(DiffTargetCommit{.oid = b, .path = "file.txt"})), "This folder no longer exists.");
  // An untracked target finds no file and answers not found.
  EXPECT_EQ(failure(diff(DiffTargetUntracked{"file.txt"})), not_found_text);
  // A path that was never opened is refused with commands::not_open_text.
  EXPECT_EQ(failure(run(get_file_diff(*core, (tmp() / "never").string(), DiffTargetStaged{"file.txt"}))),
            commands::not_open_text);
}

// After main is renamed, none of the names the error lists remains, so a base target without a
// base fails. An explicit base still works.
TEST_F(FileDiffCommand, WithoutADefaultBranchABaseMustBeGiven) {
  // The checked-out feature branch is unaffected by the rename.
  git(repo, {"branch", "-m", "main", "trunk"});
  EXPECT_EQ(failure(diff(DiffTargetBase{.path = "file.txt"})),
            "No default branch was found. Set origin/HEAD or create main, master, or develop.");
  // The explicit base B yields a non-empty patch.
  EXPECT_NE(success(diff(DiffTargetBase{.path = "file.txt", .base = b})).patch, "");
}

// An unstaged change of a submodule shows its old and new commit ids as text lines, not as a
// binary change.
TEST_F(RepositoryCommands, ASubmoduleShowsItsCommits) {
  const fs::path sub = repo_with_commit(tmp() / "sub");
  const fs::path repo = repo_with_commit(tmp() / "repo");
  // The submodule is committed into repo, so the unstaged diff is measured from that commit.
  git(repo, {"submodule", "add", "-q", sub.string(), "sub"});
  commit_all(repo, "with a submodule");
  // The submodule's commit before the new one, which the index still records.
  const std::string before = head_oid(repo / "sub");
  write_file(repo / "sub" / "more.txt", "more\n");
  const std::string after = commit_all(repo / "sub", "moved");
  open(repo);
  // Only the submodule's HEAD moved, which is what the patch reports.
  const auto got = success(run(get_file_diff(*core, repo.string(), DiffTargetUnstaged{"sub"})));
  EXPECT_NE(got.patch.find("-Subproject commit " + before + "\n+Subproject commit " + after + "\n"), std::string::npos)
      << got.patch;
  EXPECT_FALSE(got.binary);
}

// A bare origin and a clone whose feature branch moved on from main.
class TargetDiffStat : public RepositoryCommands {
 protected:
  // Expected counts: lines.txt "1 2 3" becomes "1 3 4 5", one deleted and two added. The untracked
  // notes.txt adds three. That gives 5 additions, 1 deletion and 2 files.
  void SetUp() override {
    const fs::path seed = repo_with_commit(tmp() / "seed");
    write_file(seed / "lines.txt", "1\n2\n3\n");
    commit_all(seed, "lines");
    // A bare clone serves as origin, so the working clone has a remote named origin with main.
    git(tmp(), {"clone", "-q", "--bare", seed.string(), origin.string()});
    git(tmp(), {"clone", "-q", origin.string(), repo.string()});
    git(repo, {"checkout", "-q", "-b", "feature"});
    write_file(repo / "lines.txt", "1\n3\n4\n5\n");  // one deleted, two added
    commit_all(repo, "feature");
    write_file(repo / "notes.txt", "a\nb\nc\n");  // three added, untracked
    // local-only points at HEAD~1, the commit main was cloned at, so it yields the same counts.
    git(repo, {"branch", "local-only", "HEAD~1"});
    open(repo);
  }
  fs::path origin = tmp() / "origin.git";
  fs::path repo = tmp() / "repo";
};

TEST_F(TargetDiffStat, CountsSinceTheBaseBranch) {
  // The base in the answer is the branch name as it was given.
  const auto stat = success(run(get_target_diff_stat(*core, repo.string(), "origin", "main")));
  EXPECT_EQ(stat, (model::TargetDiffStat{.base = "main", .additions = 5, .deletions = 1, .files = 2}));
  // A branch only this clone has.
  const auto local = success(run(get_target_diff_stat(*core, repo.string(), "origin", "local-only")));
  EXPECT_EQ(local, (model::TargetDiffStat{.base = "local-only", .additions = 5, .deletions = 1, .files = 2}));

  struct Case {
    std::string remote, base, error;
  };
  // "+main" passes the name check but is then not found. Names with a leading dash, a space or a
  // colon, and the empty name, fail the name check.
  const Case cases[] = {
      {"-x", "main", "\"-x\" is not a valid name."},
      {"origin", "a b", "\"a b\" is not a valid name."},
      {"origin", "+main", "The base branch +main was not found. Fetch, then try again."},
      {"origin", "a:b", "\"a:b\" is not a valid name."},
      {"origin", "", "\"\" is not a valid name."},
      {"origin", "nope", "The base branch nope was not found. Fetch, then try again."},
  };
  // The failure message names the base of the failing case.
  for (const Case& k : cases)
    EXPECT_EQ(failure(run(get_target_diff_stat(*core, repo.string(), k.remote, k.base))), k.error) << k.base;
  // A path that was never opened is refused with commands::not_open_text before any lookup.
  EXPECT_EQ(failure(run(get_target_diff_stat(*core, (tmp() / "never").string(), "origin", "main"))),
            commands::not_open_text);
}

}  // namespace
}  // namespace commands_repository_file_diff_test
}  // namespace commands_test
