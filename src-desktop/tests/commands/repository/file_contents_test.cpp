/*
 * Tests get_file_contents, which returns the old and new text of one file for a diff target: a
 * commit, staged, unstaged, untracked or base. The result is a FileContents with both optional
 * sides and two flags. The fixture builds a short history plus a dirty worktree and opens it in
 * Core, and contents() runs the command for a target and an optional old name. Tests cover each
 * target's sides, the size limit and binary detection, refusals with exact text that leave the
 * repository unchanged, and staged files before any commit.
 */
#include "commands/repository/file_contents.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "commands/repository/repository_fixture.hpp"
#include "git/diff.hpp"

namespace commands_test {
namespace commands_repository_file_contents_test {
namespace {

using commands::get_file_contents;
using model::DiffTarget;
using model::DiffTargetBase;
using model::DiffTargetCommit;
using model::DiffTargetStaged;
using model::DiffTargetUnstaged;
using model::DiffTargetUntracked;
using model::FileContents;

// The tests show a side of exactly this many bytes comes back whole, while one byte more sets the
// truncated flag and drops both texts.
constexpr std::size_t limit = 4194304;

// Builds an answer with whichever sides are given and neither flag set.
FileContents texts(std::optional<std::string> old_text, std::optional<std::string> new_text) {
  return FileContents{std::move(old_text), std::move(new_text), false, false};
}
// Both sides absent and no flag set, as for a file that exists on neither side.
const FileContents none = texts(std::nullopt, std::nullopt);
// Both sides are dropped whenever one side is over the limit.
const FileContents too_large{std::nullopt, std::nullopt, false, true};
const FileContents binary{std::nullopt, std::nullopt, true, false};

// main: A then B (file.txt changed, old.txt renamed to new.txt), checked out, with staged,
// unstaged and untracked changes on top.
class FileContentsCommand : public RepositoryCommands {
 protected:
  // A holds file.txt "one", old.txt, gone.txt, latin.txt and mixed.txt. B changes file.txt to
  // "two" and renames old.txt to new.txt. Above B, file.txt is "three" in the index and "four" in
  // the worktree, so a staged read gives "two" to "three" and an unstaged read gives "three" to
  // "four".
  void SetUp() override {
    init_repo(repo);
    write_file(repo / "file.txt", "one\n");
    write_file(repo / "old.txt", "moved content\nline\nline\n");
    write_file(repo / "gone.txt", "gone\n");
    write_file(repo / "latin.txt", "caf\xe9\n");
    write_file(repo / "mixed.txt", "text for now\n");
    a = commit_all(repo, "A");
    write_file(repo / "file.txt", "two\n");
    git(repo, {"mv", "old.txt", "new.txt"});
    b = commit_all(repo, "B");

    // Staged changes: new content, a new file, a deletion, and a second rename from new.txt to
    // again.txt.
    write_file(repo / "file.txt", "three\n");
    write_file(repo / "staged-new.txt", "new\n");
    git(repo, {"add", "file.txt", "staged-new.txt"});
    git(repo, {"rm", "-q", "gone.txt"});
    git(repo, {"mv", "new.txt", "again.txt"});
    // The changes from here on stay unstaged or untracked.
    write_file(repo / "file.txt", "four\n");
    fs::remove(repo / "latin.txt");
    // The worktree copy gains a NUL byte while its index side stays text. The "text and binary"
    // case shows the whole answer is then marked binary with no texts.
    write_file(repo / "mixed.txt", "now \0 binary"_nul);
    write_file(repo / "notes.txt", "notes\n");
    // A link inside the worktree, read as its target text "file.txt", and a folder link leading
    // out of it, which the refusal test uses.
    fs::create_symlink("file.txt", repo / "link");
    fs::create_directory_symlink("/etc", repo / "out");
    // Only opened repositories are served. A path never opened answers commands::not_open_text, as
    // the refusal test's last check shows.
    open(repo);
  }

  // `original` is the file's old name, used only where the old side is read.
  std::expected<FileContents, std::string> contents(DiffTarget target,
                                                    std::optional<std::string> original = std::nullopt) {
    return run(get_file_contents(*core, repo.string(), std::move(target), std::move(original)));
  }

  fs::path repo = tmp() / "repo";
  std::string a, b;
};

// Traces: with the old name "old.txt", the renamed file's old side is read from the parent under
// that name. Without it, the parent has no new.txt, so the old side is absent. A base target with
// no base given uses the default branch, where file.txt is "two", against the worktree's "four".
TEST_F(FileContentsCommand, BothSidesOfEveryTarget) {
  const std::string moved = "moved content\nline\nline\n";
  struct Case {
    const char* name;
    DiffTarget target;
    std::optional<std::string> original;
    FileContents answer;
  };
  // In the unstaged deletion, latin.txt's byte that is not valid UTF-8 comes back replaced by the
  // three-byte replacement sequence.
  const Case cases[] = {
      {"commit against a parent",
       DiffTargetCommit{.oid = b, .parent = a, .path = "file.txt"},
       {},
       texts("one\n", "two\n")},
      {"renamed in the commit", DiffTargetCommit{.oid = b, .parent = a, .path = "new.txt"}, "old.txt",
       texts(moved, moved)},
      {"renamed, old name not given", DiffTargetCommit{.oid = b, .parent = a, .path = "new.txt"}, {}, texts({}, moved)},
      // Without a parent only the commit's side is read, even though the commit has a parent.
      {"commit alone", DiffTargetCommit{.oid = b, .path = "file.txt"}, {}, texts({}, "two\n")},
      {"abbreviated ids",
       DiffTargetCommit{.oid = b.substr(0, 7), .parent = a.substr(0, 7), .path = "file.txt"},
       {},
       texts("one\n", "two\n")},
      {"staged change", DiffTargetStaged{"file.txt"}, {}, texts("two\n", "three\n")},
      {"staged new file", DiffTargetStaged{"staged-new.txt"}, {}, texts({}, "new\n")},
      {"staged deletion", DiffTargetStaged{"gone.txt"}, {}, texts("gone\n", {})},
      {"staged rename", DiffTargetStaged{"again.txt"}, "new.txt", texts(moved, moved)},
      {"unstaged change", DiffTargetUnstaged{"file.txt"}, {}, texts("three\n", "four\n")},
      {"unstaged deletion", DiffTargetUnstaged{"latin.txt"}, {}, texts("caf\xef\xbf\xbd\n", {})},
      {"text and binary", DiffTargetUnstaged{"mixed.txt"}, {}, binary},
      {"untracked", DiffTargetUntracked{"notes.txt"}, {}, texts({}, "notes\n")},
      {"untracked link", DiffTargetUntracked{"link"}, {}, texts({}, "file.txt")},
      {"untracked and missing", DiffTargetUntracked{"nowhere.txt"}, {}, none},
      {"base: the default branch", DiffTargetBase{.path = "file.txt"}, {}, texts("two\n", "four\n")},
      {"base: a given commit", DiffTargetBase{.path = "file.txt", .base = a}, {}, texts("one\n", "four\n")},
      {"base: renamed since", DiffTargetBase{.path = "again.txt", .base = a}, "old.txt", texts(moved, moved)},
      {"base: an untracked file", DiffTargetBase{.path = "notes.txt"}, {}, texts({}, "notes\n")},
      // Names that are not the old side's are never read for it.
      {"untracked ignores an old name", DiffTargetUntracked{"notes.txt"}, "../x", texts({}, "notes\n")},
      {"commit alone ignores an old name", DiffTargetCommit{.oid = b, .path = "file.txt"}, "/etc/hosts",
       texts({}, "two\n")},
  };
  // success() unwraps the expected value. The case name is printed when the comparison fails.
  for (const Case& c : cases) EXPECT_EQ(success(contents(c.target, c.original)), c.answer) << c.name;
}

// Exercises the size limit on each side, and shows that being over the limit wins over binary
// detection.
TEST_F(FileContentsCommand, SizeAndBinaryLimits) {
  const std::string exact(limit, 'x');
  const std::string over(limit + 1, 'x');
  std::string over_with_nul = over;
  // The NUL makes this file binary as well as over the limit, yet the expected answer is truncated
  // and not binary.
  over_with_nul[10] = '\0';
  write_file(repo / "exact.txt", exact);
  write_file(repo / "over.txt", over);
  write_file(repo / "over-nul.txt", over_with_nul);
  write_file(repo / "small.txt", "small\n");
  // These two files enter the index at these sizes, so staged and unstaged targets read a
  // committed side of that size.
  git(repo, {"add", "exact.txt", "over.txt"});
  // The worktree copy of exact.txt then becomes small, so the unstaged target pairs a side at the
  // limit with a small one.
  write_file(repo / "exact.txt", "now small\n");
  // A sparse file far larger than anything shown: only its first bytes are read.
  {
    std::ofstream huge(repo / "huge.bin");
    // Seeking to 1 << 30 before writing one byte leaves a file of 2^30 + 1 bytes that is mostly a
    // hole.
    huge.seekp(std::streamoff(1) << 30);
    huge << 'x';
  }
  struct Case {
    const char* name;
    DiffTarget target;
    FileContents answer;
  };
  // The untracked "exactly the limit" case reads exact-copy.txt, which is written just below,
  // before the loop runs.
  const Case cases[] = {
      {"exactly the limit", DiffTargetUntracked{"exact-copy.txt"}, texts({}, exact)},
      {"one byte over", DiffTargetUntracked{"over.txt"}, too_large},
      {"over and binary", DiffTargetUntracked{"over-nul.txt"}, too_large},
      {"a committed side over", DiffTargetStaged{"over.txt"}, too_large},
      {"a committed side at the limit, the other small", DiffTargetUnstaged{"exact.txt"}, texts(exact, "now small\n")},
      {"a huge worktree side", DiffTargetUntracked{"huge.bin"}, too_large},
  };
  write_file(repo / "exact-copy.txt", exact);
  for (const Case& c : cases) {
    const auto got = success(contents(c.target));
    // The flags and which sides are present are checked one by one, so a failure says which part
    // differs before the whole comparison.
    EXPECT_EQ(got.binary, c.answer.binary) << c.name;
    EXPECT_EQ(got.truncated, c.answer.truncated) << c.name;
    EXPECT_EQ(got.old_text.has_value(), c.answer.old_text.has_value()) << c.name;
    EXPECT_EQ(got.new_text.has_value(), c.answer.new_text.has_value()) << c.name;
    EXPECT_TRUE(got == c.answer) << c.name;
  }
}

// Every bad value is refused with its exact text, and the repository state is compared before and
// after to show that nothing in it changed.
TEST_F(FileContentsCommand, OutsideValuesAreRefusedWithTheirExactText) {
  // One hex digit longer than the longest id the tests accept.
  const std::string long_id(65, 'f');
  struct Case {
    const char* name;
    DiffTarget target;
    std::optional<std::string> original;
    std::string error;
  };
  // Rules shown here: a commit's oid is checked before its parent. A base must be a hex id, so a
  // branch name is refused. For a base target the path is checked before the base. A well-formed
  // id that is not in the repository gives git's own error text.
  std::vector<Case> cases = {
      {"3 digits", DiffTargetCommit{.oid = "abc", .path = "file.txt"}, {}, not_a_hash("abc")},
      {"65 digits", DiffTargetCommit{.oid = long_id, .path = "file.txt"}, {}, not_a_hash(long_id)},
      {"a g", DiffTargetCommit{.oid = "abcg", .parent = a, .path = "file.txt"}, {}, not_a_hash("abcg")},
      {"oid before parent", DiffTargetCommit{.oid = "x", .parent = "y", .path = "file.txt"}, {}, not_a_hash("x")},
      {"bad parent", DiffTargetCommit{.oid = b, .parent = "-p", .path = "file.txt"}, {}, not_a_hash("-p")},
      {"bad base", DiffTargetBase{.path = "file.txt", .base = "main"}, {}, not_a_hash("main")},
      {"base path before base", DiffTargetBase{.path = "../x", .base = "main"}, {}, not_a_path("../x")},
      {"unknown commit",
       DiffTargetCommit{.oid = "abcdef12", .path = "file.txt"},
       {},
       "fatal: invalid object name 'abcdef12'."},
  };
  // Each bad path is tried as every target's path and as the old name. The old name is tried only
  // with targets that read an old side.
  for (const std::string& path : std::vector<std::string>{"../x", "/etc/hosts", "./x", "", "a\0b"_nul}) {
    cases.push_back({"commit", DiffTargetCommit{.oid = b, .path = path}, {}, not_a_path(path)});
    cases.push_back({"staged", DiffTargetStaged{path}, {}, not_a_path(path)});
    cases.push_back({"unstaged", DiffTargetUnstaged{path}, {}, not_a_path(path)});
    cases.push_back({"untracked", DiffTargetUntracked{path}, {}, not_a_path(path)});
    cases.push_back({"base", DiffTargetBase{.path = path}, {}, not_a_path(path)});
    // A bad old name fails wherever the old side is read.
    cases.push_back(
        {"old name, commit", DiffTargetCommit{.oid = b, .parent = a, .path = "file.txt"}, path, not_a_path(path)});
    cases.push_back({"old name, staged", DiffTargetStaged{"file.txt"}, path, not_a_path(path)});
    cases.push_back({"old name, unstaged", DiffTargetUnstaged{"file.txt"}, path, not_a_path(path)});
    cases.push_back({"old name, base", DiffTargetBase{.path = "file.txt"}, path, not_a_path(path)});
  }
  // Snapshot of the repository, compared after all refusals.
  const std::string before = repository_state(repo);
  for (const Case& c : cases) EXPECT_EQ(failure(contents(c.target, c.original)), c.error) << c.name;
  EXPECT_EQ(repository_state(repo), before);

  // Git's own folder, a folder link out of the worktree and a FIFO show nothing of what lies there:
  // commits and the index have no such file, and the worktree refuses it as get_file_diff does,
  // never as an absent side that would read as an empty file.
  ASSERT_EQ(::mkfifo((repo / "pipe").c_str(), 0600), 0);
  // The text returned when a worktree entry is refused.
  const std::string refused(git::diff::not_shown_text);
  // Git's folder, its upper-case spelling, a path through the outward folder link, and the FIFO.
  for (const std::string path : {".git/config", ".GIT/config", "out/hosts", "pipe"}) {
    // Commit and staged targets read from objects and the index, where these paths do not exist,
    // so both sides are simply absent.
    for (const DiffTarget& target :
         {DiffTarget(DiffTargetCommit{.oid = b, .parent = a, .path = path}), DiffTarget(DiffTargetStaged{path})})
      EXPECT_EQ(success(contents(target)), none) << path;
    // Every target that reads the worktree refuses the entry with not_shown_text.
    for (const DiffTarget& target : {DiffTarget(DiffTargetUnstaged{path}), DiffTarget(DiffTargetUntracked{path}),
                                     DiffTarget(DiffTargetBase{.path = path})})
      EXPECT_EQ(failure(contents(target)), refused) << path;
  }
  // A file that is simply gone is an absent side still.
  EXPECT_EQ(success(contents(DiffTargetUntracked{"nowhere.txt"})), none);
  // A path that was never opened is refused with commands::not_open_text.
  EXPECT_EQ(failure(run(get_file_contents(*core, (tmp() / "never").string(), DiffTargetStaged{"file.txt"}, {}))),
            commands::not_open_text);
}

// With an unborn HEAD, the staged target's old side is absent rather than an error.
TEST_F(RepositoryCommands, StagedFilesBeforeTheFirstCommit) {
  const fs::path repo = open(init_repo(tmp() / "fresh"));
  write_file(repo / "first.txt", "first\n");
  git(repo, {"add", "first.txt"});
  // The new repository is opened by open() before the command runs.
  auto got = run(get_file_contents(*core, repo.string(), DiffTargetStaged{"first.txt"}, {}));
  EXPECT_EQ(success(std::move(got)), texts({}, "first\n"));
  // Only an unborn HEAD counts as absent: a bad old name is still refused.
  EXPECT_EQ(failure(run(get_file_contents(*core, repo.string(), DiffTargetStaged{"first.txt"}, "../x"))),
            not_a_path("../x"));
}

}  // namespace
}  // namespace commands_repository_file_contents_test
}  // namespace commands_test
