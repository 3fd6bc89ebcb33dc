/*
 * Tests the parsers for git log, show and numstat output against hand-built NUL-separated records,
 * then runs the same code against real repositories made in the fixture's temporary folder. The
 * record helper writes one field per NUL. Commit records use ten fields in this order: oid,
 * space-separated parents, author name, email and time, committer name, email and time,
 * decorations, and message. Parse failures are checked through expect_error for the Parse kind and
 * the exact message text. The real-git tests wait on the library's calls with run and compare
 * whole model values.
 */
#include <algorithm>

#include "git/commit.hpp"
#include "git/log.hpp"
#include "git/show.hpp"
#include "history_support.hpp"

namespace git_test {
namespace git_log_show_test {
namespace {

using git::GitError;
using model::ChangeKind;

// The parsers only need strings of 40 characters here, so these ids name no real commits.
const std::string oid_a(40, 'a');
const std::string oid_b(40, 'b');
const std::string oid_c(40, 'c');

// Every field, the last one included, is followed by a NUL, so two records join by plain
// concatenation. For example, record({"a", "b"}) is the four characters a, NUL, b, NUL.
std::string record(std::initializer_list<std::string> fields) {
  std::string out;
  for (const auto& f : fields) out += f + '\0';
  return out;
}

// ---- log::parse ----

TEST(LogParse, ReadsCommitsWithParentsDecorationsAndSignedTimes) {
  // The first record is a merge whose two parents are separated by a space. Its commit time
  // carries a leading "+", and it has three decorations separated by ", ". Its subject keeps a
  // tab, because only NUL splits fields. The second record has empty parents and decorations and a
  // negative author time.
  const std::string output =
      record({oid_a, oid_b + " " + oid_c, "Ann", "ann@x", "1700000000", "Cy", "cy@x", "+1700000001",
              "HEAD -> refs/heads/main, tag: refs/tags/v1, refs/remotes/origin/main", "merge\tit"}) +
      record({oid_b, "", "Bob", "bob@x", "-5", "Bob", "bob@x", "0", "", "root"});
  auto commits = git::log::parse(output);
  ASSERT_TRUE(commits) << commits.error().message();
  ASSERT_EQ(commits->size(), 2u);
  const model::Commit& merge = (*commits)[0];
  EXPECT_EQ(merge.parents, (std::vector<std::string>{oid_b, oid_c}));
  EXPECT_EQ(merge.refs,
            (std::vector<std::string>{"HEAD -> refs/heads/main", "tag: refs/tags/v1", "refs/remotes/origin/main"}));
  EXPECT_EQ(merge.author_time, 1700000000);
  EXPECT_EQ(merge.commit_time, 1700000001);
  EXPECT_EQ(merge.subject, "merge\tit");
  const model::Commit& root = (*commits)[1];
  EXPECT_TRUE(root.parents.empty());
  EXPECT_TRUE(root.refs.empty());
  EXPECT_EQ(root.author_time, -5);
  // Empty output is zero commits, not an error.
  EXPECT_TRUE(git::log::parse("")->empty());
}

TEST(LogParse, RefusesMalformedOutput) {
  struct Case {
    std::string output;
    std::string message;
  };
  // Nineteen one-character fields: 19 is not a multiple of 10, so the output is refused before any
  // field is read.
  std::string nineteen;
  for (int i = 0; i < 19; ++i) nineteen += "x"s + '\0';
  // The times must be whole numbers that fit the time type. An empty value, a fraction and a
  // 20-digit value (about 1e20, past the signed 64-bit maximum of about 9.2e18) are each refused,
  // and the message names the field and its text.
  const Case cases[] = {
      {nineteen, "Could not read the git output: expected a multiple of 10 fields, got 19"},
      {record({oid_a, "", "A", "a@x", "", "C", "c@x", "1", "", "s"}),
       "Could not read the git output: bad author time \"\""},
      {record({oid_a, "", "A", "a@x", "1", "C", "c@x", "1.5", "", "s"}),
       "Could not read the git output: bad commit time \"1.5\""},
      {record({oid_a, "", "A", "a@x", "99999999999999999999", "C", "c@x", "1", "", "s"}),
       "Could not read the git output: bad author time \"99999999999999999999\""},
  };
  for (const auto& c : cases) expect_error(git::log::parse(c.output), GitError::Kind::Parse, c.message);
}

// ---- show::parse_commit ----

TEST(ShowParse, SplitsTheMessageIntoSubjectAndBody) {
  struct Case {
    std::string message;
    std::string subject;
    std::string body;
  };
  // The subject loses trailing spaces. A blank line after it is skipped, but the body may also
  // follow directly. The body loses leading spaces and trailing blank or whitespace-only lines. An
  // empty message gives an empty subject and body.
  const Case cases[] = {
      {"one line\n", "one line", ""},
      {"subject  \n\n  body line 1\nline 2\n\n \t\n", "subject", "body line 1\nline 2"},
      {"subject\nbody right after\n", "subject", "body right after"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    // The message goes in the tenth field. parse_commit returns the commit paired with its body.
    auto parsed = git::show::parse_commit(record({oid_a, oid_b, "A", "a@x", "1", "C", "c@x", "2", "", c.message}));
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->first.subject, c.subject);
    EXPECT_EQ(parsed->second, c.body);
  }
  // One commit needs exactly ten fields, and the message reports how many arrived.
  expect_error(git::show::parse_commit(record({oid_a, "x"})), GitError::Kind::Parse,
               "Could not read the git output: expected 10 fields for one commit, got 2");
}

// ---- show::parse_name_status and with_counts ----

TEST(ShowParse, NameStatusKindsAndRenames) {
  // Each entry is a status and a path, each ended by NUL. R and C carry a similarity score and two
  // paths, the former first, so "R087 old name new name" gives path "new name" with original_path
  // "old name". The seven letters M R A D C T U map to the seven kinds, and counts stay absent.
  auto files =
      git::show::parse_name_status("M\0a.txt\0R087\0old name\0new name\0A\0b\0D\0c\0C100\0s\0t\0T\0l\0U\0u\0"_nul);
  ASSERT_TRUE(files) << files.error().message();
  ASSERT_EQ(files->size(), 7u);
  EXPECT_EQ((*files)[0], (model::CommitFile{"a.txt", std::nullopt, ChangeKind::modified, std::nullopt, std::nullopt}));
  EXPECT_EQ((*files)[1], (model::CommitFile{"new name", "old name", ChangeKind::renamed, std::nullopt, std::nullopt}));
  EXPECT_EQ((*files)[2].kind, ChangeKind::added);
  EXPECT_EQ((*files)[3].kind, ChangeKind::deleted);
  EXPECT_EQ((*files)[4].kind, ChangeKind::copied);
  EXPECT_EQ((*files)[4].original_path, "s");
  EXPECT_EQ((*files)[5].kind, ChangeKind::type_changed);
  EXPECT_EQ((*files)[6].kind, ChangeKind::unmerged);
  EXPECT_TRUE(git::show::parse_name_status("")->empty());
}

TEST(ShowParse, NameStatusRefusals) {
  struct Case {
    std::string output;
    std::string message;
  };
  // Refused entries are an empty status, an unknown letter, a status with no path, and a rename
  // with only its former path.
  const Case cases[] = {
      {"\0a\0"_nul, "Could not read the git output: empty status"},
      {"X\0a\0"_nul, "Could not read the git output: unknown status 'X'"},
      {"M\0"_nul, "Could not read the git output: status \"M\" without a path"},
      {"R100\0old\0"_nul, "Could not read the git output: status \"R100\" without its new path"},
  };
  for (const auto& c : cases) expect_error(git::show::parse_name_status(c.output), GitError::Kind::Parse, c.message);
}

TEST(ShowParse, WithCountsAttachesCountsByPathAndCapsThem) {
  // Counts are matched to files by path; for a rename that is the new path. The result keeps the
  // files' order and length.
  std::vector<model::CommitFile> files{
      {"a", std::nullopt, ChangeKind::modified, {}, {}},
      {"new", "old", ChangeKind::renamed, {}, {}},
      {"bin", std::nullopt, ChangeKind::added, {}, {}},
      {"none", std::nullopt, ChangeKind::deleted, {}, {}},
  };
  // "a" appears twice. 5000000000 is above the 32-bit maximum 4294967295, and "bin" has absent
  // counts. "elsewhere" matches no file, so it is dropped, and "none" gets no count at all.
  std::vector<model::CommitFileStat> stats{
      {1, 1, "a"}, {3, 2, "a"}, {5000000000ull, 0, "new"}, {std::nullopt, std::nullopt, "bin"}, {9, 9, "elsewhere"}};
  const auto joined = git::show::with_counts(files, stats);
  ASSERT_EQ(joined.size(), 4u);
  EXPECT_EQ(joined[0].additions, 3u);  // the later count of a path wins
  EXPECT_EQ(joined[0].deletions, 2u);
  EXPECT_EQ(joined[1].additions, 4294967295u);
  EXPECT_EQ(joined[1].deletions, 0u);
  EXPECT_FALSE(joined[2].additions);
  EXPECT_FALSE(joined[3].additions);
  EXPECT_EQ(joined[3].path, "none");
}

// ---- commit::parse_numstat ----

TEST(NumstatParse, ReadsPlainRenameAndBinaryRecords) {
  // numstat -z records are "added TAB deleted TAB path NUL", with "-" for binary files. A rename
  // leaves the path empty and follows it with the former and new paths as separate NUL-ended
  // fields. Only the first two tabs split a record, so a path may hold a tab. A count may carry a
  // "+".
  auto stats = git::commit::parse_numstat(
      "3\t1\ta b.txt\0-\t-\timg.png\0"
      "2\t0\t\0old\0new\0+4\t0\twith\ttab\0"_nul);
  ASSERT_TRUE(stats) << stats.error().message();
  ASSERT_EQ(stats->size(), 4u);
  EXPECT_EQ((*stats)[0], (model::CommitFileStat{3, 1, "a b.txt"}));
  EXPECT_EQ((*stats)[1], (model::CommitFileStat{std::nullopt, std::nullopt, "img.png"}));
  EXPECT_EQ((*stats)[2], (model::CommitFileStat{2, 0, "new"}));
  EXPECT_EQ((*stats)[3], (model::CommitFileStat{4, 0, "with\ttab"}));
  EXPECT_TRUE(git::commit::parse_numstat("")->empty());
}

TEST(NumstatParse, RefusesEveryMalformedRecordWithOneMessage) {
  // Every malformed record gives the same message. 18446744073709551616 is 2^64, one past the
  // largest 64-bit value.
  const std::string cases[] = {
      "1\t2\ta",                           // no final NUL
      "1\t2\0"_nul,                        // one tab only
      "-\t3\ta\0"_nul,                     // one count absent, the other present
      "x\t1\ta\0"_nul,                     // not a number
      "1\t-1\ta\0"_nul,                    // a sign other than "+"
      "18446744073709551616\t0\ta\0"_nul,  // beyond 64 bits
      "1\t1\t\0old\0"_nul,                 // rename without its new path
      "1\t1\t\0\0new\0"_nul,               // rename with an empty former path
  };
  for (const auto& output : cases)
    expect_error(git::commit::parse_numstat(output), GitError::Kind::Parse,
                 "Could not read the git output: Invalid Git line counts.");
}

// read_count gives an optional count: "-" is an absent count (binary), not a refusal. The outer
// optional in Case marks the refused columns. 18446744073709551615 is the 64-bit maximum, so it is
// accepted, and one more is refused. A lone "+" has no digits.
TEST(NumstatParse, CountColumns) {
  struct Case {
    std::string column;
    std::optional<std::optional<std::uint64_t>> value;  // outer empty: refused
  };
  const Case cases[] = {
      {"12", std::optional<std::uint64_t>(12)},
      {"+3", std::optional<std::uint64_t>(3)},
      {"-", std::optional<std::uint64_t>()},
      {"18446744073709551615", std::optional<std::uint64_t>(18446744073709551615ull)},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"1.5", std::nullopt},
      {"-1", std::nullopt},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = git::commit::read_count(c.column);
    if (c.value) {
      ASSERT_TRUE(read) << c.column;
      EXPECT_EQ(*read, *c.value) << c.column;
    } else {
      expect_error(read, GitError::Kind::Parse, "Could not read the git output: Invalid Git line counts.");
    }
  }
}

// ---- Against real git ----

class LogShowGit : public GitTest {};

// file_stats with true reports what is staged against HEAD, and with false the worktree against
// the index.
TEST_F(LogShowGit, NumstatOfOddFileNamesAndBinaryFiles) {
  const fs::path repo = repo_with_commit(tmp / "repo");
  const std::string odd_latin1 = "caf\xe9.txt";  // not UTF-8
  write_file(repo / "with space.txt", "a\nb\n");
  write_file(repo / "line\nbreak.txt", "x\n");
  write_file(repo / odd_latin1, "y\n");
  write_file(repo / "blob.bin", "\0\1\2"_nul);
  git(repo, {"add", "-A"});
  auto stats = run(git::commit::file_stats(repo, true));
  ASSERT_TRUE(stats) << stats.error().message();
  // The assertions below do not depend on git's order, because the stats are sorted by path bytes
  // first.
  std::sort(stats->begin(), stats->end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  ASSERT_EQ(stats->size(), 4u);
  EXPECT_EQ((*stats)[0], (model::CommitFileStat{std::nullopt, std::nullopt, "blob.bin"}));
  // The non-UTF-8 byte 0xE9 comes back as the UTF-8 replacement character EF BF BD, while the
  // newline in the other name is kept.
  EXPECT_EQ((*stats)[1], (model::CommitFileStat{1, 0, "caf\xef\xbf\xbd.txt"}));
  EXPECT_EQ((*stats)[2], (model::CommitFileStat{1, 0, "line\nbreak.txt"}));
  EXPECT_EQ((*stats)[3], (model::CommitFileStat{2, 0, "with space.txt"}));

  // The unstaged side sees only what changed after staging.
  write_file(repo / "with space.txt", "a\nb\nc\n");
  // Only the line added after staging shows: one addition to "with space.txt", and nothing for the
  // other files.
  auto unstaged = run(git::commit::file_stats(repo, false));
  ASSERT_TRUE(unstaged) << unstaged.error().message();
  EXPECT_EQ(*unstaged, (std::vector<model::CommitFileStat>{{1, 0, "with space.txt"}}));
}

TEST_F(LogShowGit, HistoryPagesThroughRealLogOutput) {
  const fs::path repo = init_repo(tmp / "repo");
  std::vector<std::string> oids;
  for (int i = 0; i < 5; ++i)
    oids.push_back(commit_files(repo, {{"f.txt", std::to_string(i)}}, "commit " + std::to_string(i)));
  // An annotated tag on the newest commit, so its decoration reads "tag: refs/tags/v1" under
  // --decorate=full.
  git(repo, {"tag", "-a", "v1", "-m", "tagged", oids[4]});

  // Two pages of two and a last page of one, newest first.
  std::vector<std::string> seen;
  // skip takes 0, 2 and 4 with at most two per page, so the pages hold 2, 2 and 1 commits, newest
  // first.
  for (int skip = 0; skip < 6; skip += 2) {
    const std::string output =
        git(repo, {"log", "-z", "--decorate=full", "--no-show-signature", std::string(git::log::format),
                   "--skip=" + std::to_string(skip), "--max-count=2"});
    auto page = git::log::parse(output);
    ASSERT_TRUE(page) << page.error().message();
    for (const auto& commit : *page) seen.push_back(commit.oid);
    if (skip == 0) {
      EXPECT_EQ((*page)[0].subject, "commit 4");
      EXPECT_EQ((*page)[0].refs, (std::vector<std::string>{"HEAD -> refs/heads/main", "tag: refs/tags/v1"}));
      EXPECT_EQ((*page)[0].parents, (std::vector<std::string>{oids[3]}));
      EXPECT_EQ((*page)[0].author_email, "author@example.com");
      EXPECT_EQ((*page)[0].committer_name, "Test Committer");
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{oids[4], oids[3], oids[2], oids[1], oids[0]}));
}

// A root commit has no parent, so every file is listed as added. The counts are 2 and 1 lines, and
// the body comes after the blank line of the message.
TEST_F(LogShowGit, DetailOfRootCommitListsEveryFileAsAdded) {
  const fs::path repo = init_repo(tmp / "repo");
  const std::string root = commit_files(repo, {{"a.txt", "1\n2\n"}, {"dir/b.txt", "x\n"}}, "root\n\nwhy it exists\n");
  auto detail = run(git::show::detail(repo, root));
  ASSERT_TRUE(detail) << detail.error().message();
  EXPECT_EQ(detail->commit.oid, root);
  EXPECT_TRUE(detail->commit.parents.empty());
  EXPECT_EQ(detail->commit.subject, "root");
  EXPECT_EQ(detail->body, "why it exists");
  EXPECT_EQ(detail->files, (std::vector<model::CommitFile>{{"a.txt", std::nullopt, ChangeKind::added, 2, 0},
                                                           {"dir/b.txt", std::nullopt, ChangeKind::added, 1, 0}}));
}

// Twenty lines give git enough similarity to see a rename after one added line, so the counts are
// 1 and 0.
TEST_F(LogShowGit, DetailReportsRenamesWithCountsAndMergesAgainstFirstParent) {
  const fs::path repo = init_repo(tmp / "repo");
  std::string body;
  for (int i = 0; i < 20; ++i) body += "line " + std::to_string(i) + "\n";
  commit_files(repo, {{"old name.txt", body}}, "base");
  git(repo, {"mv", "old name.txt", "new name.txt"});
  write_file(repo / "new name.txt", body + "one more\n");
  const std::string renamed = commit_all(repo, "rename");
  auto detail = run(git::show::detail(repo, renamed));
  ASSERT_TRUE(detail) << detail.error().message();
  EXPECT_EQ(detail->files,
            (std::vector<model::CommitFile>{{"new name.txt", "old name.txt", ChangeKind::renamed, 1, 0}}));

  // A merge lists only what differs from its first parent.
  git(repo, {"checkout", "-q", "-b", "side"});
  commit_files(repo, {{"side.txt", "s\n"}}, "side work");
  git(repo, {"checkout", "-q", "main"});
  commit_files(repo, {{"main.txt", "m\n"}}, "main work");
  git(repo, {"merge", "-q", "--no-ff", "-m", "merge side", "side"});
  // The merge made with --no-ff has two parents. Only side.txt is listed, because the diff is
  // taken against the first parent, main, which already has main.txt.
  auto merge = run(git::show::detail(repo, head_oid(repo)));
  ASSERT_TRUE(merge) << merge.error().message();
  EXPECT_EQ(merge->commit.parents.size(), 2u);
  EXPECT_EQ(merge->files, (std::vector<model::CommitFile>{{"side.txt", std::nullopt, ChangeKind::added, 1, 0}}));
}

// Ids are checked before git runs, so "--output=x" never reaches git as an option. A well-formed
// id that the repository lacks fails inside git instead, with the Failed kind and git's own
// "fatal:" text.
TEST_F(LogShowGit, DetailRefusesBadIdsAndReportsMissingCommitsAsGitFailures) {
  const fs::path repo = repo_with_commit(tmp / "repo");
  expect_error(run(git::show::detail(repo, "abc")), GitError::Kind::Parse,
               "Could not read the git output: not a commit hash: \"abc\"");
  expect_error(run(git::show::detail(repo, "--output=x")), GitError::Kind::Parse,
               "Could not read the git output: not a commit hash: \"--output=x\"");
  auto missing = run(git::show::detail(repo, std::string(40, 'e')));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), GitError::Kind::Failed);
  EXPECT_TRUE(missing.error().message().starts_with("fatal:")) << missing.error().message();
}

}  // namespace
}  // namespace git_log_show_test
}  // namespace git_test
