/*
 * Checks the line count of untracked files and the diff statistic against a base branch, both run
 * against real git repositories made in a temporary folder. The UntrackedLinesGit cases cover how
 * text is told from binary, how diff attributes and driver settings override that test, and how
 * one shared content budget is spent across a list of files in order. TargetStatGit pushes a base
 * commit to a bare remote, so origin/main starts equal to HEAD. It then compares additions,
 * deletions, file counts and truncation as commits, the index and the worktree change.
 */
#include "git/diff_stat.hpp"

#include <sys/stat.h>

#include "history_support.hpp"

namespace git_test {
namespace git_diff_stat_test {
namespace {

using git::GitError;

// Sizes in the budget test are built from this, so the expected remaining budget can be written as
// a whole number of MiB.
constexpr std::uint64_t MiB = 1024 * 1024;

class UntrackedLinesGit : public GitTest {
 protected:
  // Runs untracked_lines and, on failure, reports git's message as a non-fatal test failure and
  // returns a default UntrackedLines, so the caller's own expectations still run against zero
  // values.
  git::diff::UntrackedLines count(const fs::path& repo, std::vector<std::string> paths) {
    auto lines = run(git::diff::untracked_lines(repo, std::move(paths)));
    EXPECT_TRUE(lines) << lines.error().message();
    return lines.value_or(git::diff::UntrackedLines{});
  }
};

// With an empty path list the call needs no repository, so even a folder that does not exist
// answers zero lines, no truncation and an untouched budget.
TEST_F(UntrackedLinesGit, NothingToCountRunsNoGit) {
  auto lines = run(git::diff::untracked_lines(tmp / "missing", {}));
  ASSERT_TRUE(lines) << lines.error().message();
  EXPECT_EQ(lines->lines, 0u);
  EXPECT_FALSE(lines->truncated);
  EXPECT_EQ(lines->remaining_budget, git::diff::content_budget);
}

TEST_F(UntrackedLinesGit, CountsLinesAsGitWouldOnceAdded) {
  const fs::path repo = repo_with_commit(tmp / "repo");
  // Only the first 8000 bytes are probed for a NUL. late.txt's NUL sits at offset 8000, past the
  // probe, so its one newline counts. early.bin's NUL at offset 7999 is inside it, so the file is
  // binary and counts 0.
  std::string late_nul(8000, 'x');
  late_nul += "\0\n"_nul;
  std::string early_nul(7999, 'x');
  early_nul += "\0\n\n"_nul;
  struct Case {
    std::string name;
    std::string content;
    std::uint64_t lines;
  };
  const Case cases[] = {
      {"two.txt", "a\nb", 2},    {"empty.txt", "", 0},        {"feed.txt", "\n", 1},
      {"late.txt", late_nul, 1}, {"early.bin", early_nul, 0}, {"crlf.txt", "a\r\nb\r\n", 2},
  };
  for (const auto& c : cases) {
    write_file(repo / c.name, c.content);
    const auto lines = count(repo, {c.name});
    EXPECT_EQ(lines.lines, c.lines) << c.name;
    EXPECT_FALSE(lines.truncated) << c.name;
    // Each call starts from a full budget, and every file here spends its whole size, including
    // early.bin, which is known to be binary only once it has been read.
    EXPECT_EQ(lines.remaining_budget, git::diff::content_budget - c.content.size()) << c.name;
  }

  // The link is counted from its target text, "two.txt": one line without a newline.
  fs::create_symlink("two.txt", repo / "link");
  fs::create_directories(repo / "nested");
  // The FIFO has no writer, so opening it for reading would block; the count must pass over it.
  ASSERT_EQ(::mkfifo((repo / "fifo").c_str(), 0600), 0);
  const auto mixed = count(repo, {"link", "nested", "fifo", "gone.txt"});
  EXPECT_EQ(mixed.lines, 1u);  // the link; folders, FIFOs and vanished paths count nothing
  EXPECT_FALSE(mixed.truncated);
}

TEST_F(UntrackedLinesGit, DiffAttributesDecideTextAndBinary) {
  const fs::path repo = repo_with_commit(tmp / "repo");
  write_file(repo / ".gitattributes",
             "*.forced diff\n*.unset -diff\n*.drv diff=drv\n*.off diff=off\n*.none diff=none\n");
  git(repo, {"config", "diff.drv.binary", "true"});
  git(repo, {"config", "diff.off.binary", "false"});
  const std::string binaryish = "a\0b\nc\n"_nul;
  for (const char* name : {"x.forced", "x.unset", "x.drv", "x.off", "x.none"}) write_file(repo / name, binaryish);

  // Only paths whose attributes settle the question get an entry. "diff" and a driver whose binary
  // setting is false force text; "-diff" and a driver set to binary force binary; x.none (a driver
  // with no binary setting) and plain (no attribute) are absent.
  auto overrides =
      run(git::diff::diff_binary_overrides(repo, {"x.forced", "x.unset", "x.drv", "x.off", "x.none", "plain"}));
  ASSERT_TRUE(overrides) << overrides.error().message();
  EXPECT_EQ(*overrides,
            (git::diff::BinaryOverrides{{"x.forced", false}, {"x.unset", true}, {"x.drv", true}, {"x.off", false}}));

  EXPECT_EQ(count(repo, {"x.forced"}).lines, 2u);  // counted despite the NUL
  EXPECT_EQ(count(repo, {"x.off"}).lines, 2u);
  EXPECT_EQ(count(repo, {"x.none"}).lines, 0u);  // no override: the probe finds the NUL
  // Paths forced binary are left out before any read, so they neither count lines nor spend
  // budget.
  const auto binary = count(repo, {"x.unset", "x.drv"});
  EXPECT_EQ(binary.lines, 0u);
  EXPECT_EQ(binary.remaining_budget, git::diff::content_budget);  // never read

  // A binary setting that is not a boolean fails the whole count instead of being read as text or
  // as binary.
  git(repo, {"config", "diff.bad.binary", "maybe"});
  write_file(repo / ".gitattributes", "*.bad diff=bad\n");
  expect_error(run(git::diff::untracked_lines(repo, {"x.bad"})), GitError::Kind::Failed,
               "Could not read the diff driver configuration.");
}

TEST_F(UntrackedLinesGit, TheBudgetIsSpentInListOrder) {
  const fs::path repo = repo_with_commit(tmp / "repo");
  std::string big(20 * MiB, 'a');
  big.back() = '\n';
  write_file(repo / "one.txt", big);
  write_file(repo / "two.txt", big);
  write_file(repo / "three.txt", std::string(MiB - 1, 'b') + "\n");
  const auto lines = count(repo, {"one.txt", "two.txt", "three.txt"});
  EXPECT_EQ(lines.lines, 2u);  // the second file does not fit; the third still does
  EXPECT_TRUE(lines.truncated);
  // Worked through: one.txt spends 20 MiB, two.txt would need 20 more and is skipped without
  // spending, and three.txt spends 1 MiB, so 21 MiB is gone. These numbers hold only while
  // content_budget is at least 21 MiB and under 40 MiB.
  EXPECT_EQ(lines.remaining_budget, git::diff::content_budget - 21 * MiB);
}

class TargetStatGit : public GitTest {
 protected:
  fs::path repo;

  // After the push origin/main equals HEAD, so every later change in this repository counts
  // against it. kept.txt has three lines, and link points at it.
  void SetUp() override {
    const fs::path remote = init_repo(tmp / "remote.git", true);
    repo = repo_with_commit(tmp / "repo");
    commit_files(repo, {{"kept.txt", "1\n2\n3\n"}, {"tool.sh", "echo hi\n"}});
    fs::create_symlink("kept.txt", repo / "link");
    commit_all(repo, "base");
    git(repo, {"remote", "add", "origin", remote.string()});
    git(repo, {"push", "-q", "origin", "main"});
  }

  model::TargetDiffStat stat() {
    auto result = run(git::diff::target_stat(repo, "origin", "main"));
    EXPECT_TRUE(result) << result.error().message();
    return result.value_or(model::TargetDiffStat{});
  }
};

TEST_F(TargetStatGit, CountsCommitsWorktreeChangesAndUntrackedFiles) {
  // The fields compared are the base name, additions, deletions, files and the truncated flag;
  // new.txt below adds three lines though its last has no newline.
  EXPECT_EQ(stat(), (model::TargetDiffStat{"main", 0, 0, 0, false}));

  write_file(repo / "new.txt", "a\nb\nc");
  EXPECT_EQ(stat(), (model::TargetDiffStat{"main", 3, 0, 1, false}));

  // The commit is not pushed, so it lies past the merge base and counts like worktree work.
  // kept.txt loses "3" and gains "three" and "four" (+2 −1), and with new.txt and README.md that
  // makes three files.
  commit_files(repo, {{"kept.txt", "1\n2\nthree\nfour\n"}});  // a commit since the merge base
  write_file(repo / "README.md", "");                         // an unstaged deletion of one line
  EXPECT_EQ(stat(), (model::TargetDiffStat{"main", 3 + 2, 1 + 1, 3, false}));

  // Files inside a nested ".git" folder in any letter case are not the work's.
  write_file(repo / "nested" / ".GIT" / "config", "x\n");
  EXPECT_EQ(stat().files, 3u);
}

TEST_F(TargetStatGit, FilesRemovedFromTheIndexButKeptAreComparedWithTheirBase) {
  git(repo, {"rm", "-q", "--cached", "kept.txt"});
  EXPECT_EQ(stat(), (model::TargetDiffStat{"main", 0, 0, 0, false}));

  write_file(repo / "kept.txt", "1\n2\n3\n4\n");
  EXPECT_EQ(stat(), (model::TargetDiffStat{"main", 1, 0, 1, false}));
}

TEST_F(TargetStatGit, AModeChangeCountsAsAFileWhenGitTracksModes) {
  // tool.sh leaves the index and gains the owner's execute bit, so it is a file with no line
  // changes. With core.filemode unset, git's default of true still counts the mode; set to false,
  // nothing is left.
  git(repo, {"rm", "-q", "--cached", "tool.sh"});
  fs::permissions(repo / "tool.sh", fs::perms::owner_exec, fs::perm_options::add);
  EXPECT_EQ(stat(), (model::TargetDiffStat{"main", 0, 0, 1, false}));
  git(repo, {"config", "--unset", "core.filemode"});
  EXPECT_EQ(stat(), (model::TargetDiffStat{"main", 0, 0, 1, false}));
  git(repo, {"config", "core.filemode", "false"});
  EXPECT_EQ(stat(), (model::TargetDiffStat{"main", 0, 0, 0, false}));
}

TEST_F(TargetStatGit, AnUnchangedLinkIsNoChange) {
  git(repo, {"rm", "-q", "--cached", "link"});
  EXPECT_EQ(stat(), (model::TargetDiffStat{"main", 0, 0, 0, false}));
}

TEST_F(TargetStatGit, ManyUntrackedFilesAreCountedButOnlyTheFirstExamined) {
  fs::create_directories(repo / "many");
  // Numbers from 10000 up keep every name five digits long, so name order and creation order
  // agree. All 2001 files count, but only 2000 of them add their one line, so truncated is set.
  for (int i = 0; i < 2001; ++i) write_file(repo / "many" / ("f" + std::to_string(10000 + i)), "x\n");
  const auto result = stat();
  EXPECT_EQ(result.files, 2001u);
  EXPECT_EQ(result.additions, 2000u);
  EXPECT_TRUE(result.truncated);
}

TEST_F(TargetStatGit, RefusesBadNamesAndUnknownTargets) {
  expect_error(run(git::diff::target_stat(repo, "-origin", "main")), GitError::Kind::Failed,
               "\"-origin\" is not a valid name.");
  expect_error(run(git::diff::target_stat(repo, "origin", "bad name")), GitError::Kind::Failed,
               "\"bad name\" is not a valid name.");
  expect_error(run(git::diff::target_stat(repo, "origin", "nowhere")), GitError::Kind::Failed,
               "The base branch nowhere was not found. Fetch, then try again.");
  // Only local: the local branch serves.
  git(repo, {"branch", "local-only"});
  // local-only exists here but not on origin, so the local branch serves as the base.
  auto local = run(git::diff::target_stat(repo, "origin", "local-only"));
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_EQ(local->base, "local-only");
}

}  // namespace
}  // namespace git_diff_stat_test
}  // namespace git_test
