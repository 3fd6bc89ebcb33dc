// One commit in detail and the commit form's context, against real repositories: abbreviated and
// hostile ids, renames, binary files, merges, a repository without commits, a user without an
// identity, an unfinished merge, and the snapshot token that the commit command checks.

#include <functional>
#include <string>
#include <vector>

#include "commands/helpers.hpp"
#include "commands/repository/history.hpp"
#include "commands/repository/view_fixture.hpp"
#include "support/scoped_env.hpp"

namespace commands_test {
namespace commands_repository_commit_view_test {
namespace {

using git_test::commit_all;
using git_test::git;
using git_test::head_oid;
using git_test::trim;
using git_test::write_file;
using namespace std::string_literals;

// detail() and context() call the commands directly and throw the command's own error text.
// failure() and ok() go through the JSON router.
class CommitView : public RepositoryView {
 protected:
  model::CommitDetail detail(const fs::path& repo, const std::string& oid) {
    auto got = run(commands::get_commit_detail(core(), repo.string(), oid));
    if (!got) throw std::runtime_error("get_commit_detail failed: " + got.error());
    return std::move(*got);
  }
  model::CommitContext context(const fs::path& worktree) {
    auto got = run(commands::get_commit_context(core(), worktree.string()));
    if (!got) throw std::runtime_error("get_commit_context failed: " + got.error());
    return std::move(*got);
  }
};

// ---- Detail ----

TEST_F(CommitView, DetailOfAnAbbreviatedIdWithRenamesBinaryFilesAndABody) {
  const fs::path made = git_test::init_repo(folder() / "repo");
  std::string moved;
  // Twenty identical lines, so git recognizes the unchanged move as a rename, counted 0 added and
  // 0 deleted.
  for (int i = 0; i < 20; ++i) moved += "line " + std::to_string(i) + "\n";
  write_file(made / "old name.txt", moved);
  write_file(made / "edit.txt", "a\nb\n");
  // The `s` suffix keeps the embedded NUL in the string. The NUL makes git treat pic.bin as
  // binary, which is why it expects no line counts.
  write_file(made / "pic.bin", "\x01\x00\x02"s);
  write_file(made / "gone.txt", "gone\n");
  const std::string root = commit_all(made, "root");

  git(made, {"mv", "old name.txt", "new name.txt"});
  write_file(made / "edit.txt", "a\nB\nc\n");
  write_file(made / "pic.bin", "\x03\x00\x04"s);
  fs::remove(made / "gone.txt");
  git(made, {"add", "-A"});
  // Trailing spaces and blank lines, and the indented first paragraph, must come back trimmed to
  // "Subject line" and "First paragraph.\n\nSecond.".
  git(made, {"commit", "-q", "-m", "Subject line  \n\n  First paragraph.\n\nSecond.  \n\n"});
  const std::string full = head_oid(made);
  git(made, {"tag", "v1"});
  const fs::path repo = open(made);

  std::string upper = full.substr(0, 7);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A 7-character prefix, the same prefix in upper case, and the full id all resolve to the full
  // oid.
  for (const std::string& id : {full.substr(0, 7), upper, full}) {
    const auto got = detail(repo, id);
    EXPECT_EQ(got.commit.oid, full) << id;
    EXPECT_EQ(got.commit.parents, (std::vector<std::string>{root}));
    EXPECT_EQ(got.commit.subject, "Subject line");
    EXPECT_EQ(got.body, "First paragraph.\n\nSecond.");
    EXPECT_EQ(got.commit.author_name, "Test Author");
    EXPECT_EQ(got.commit.committer_email, "committer@example.com");
    EXPECT_EQ(got.commit.refs, (std::vector<std::string>{"HEAD -> refs/heads/main", "tag: refs/tags/v1"}));
    // The files are sorted by path. edit.txt goes from "a,b" to "a,B,c": 2 added, 1 deleted. The
    // rename keeps its old path, and the binary file has null counts.
    EXPECT_EQ(got.files, (std::vector<model::CommitFile>{
                             {"edit.txt", std::nullopt, model::ChangeKind::modified, 2u, 1u},
                             {"gone.txt", std::nullopt, model::ChangeKind::deleted, 0u, 1u},
                             {"new name.txt", "old name.txt", model::ChangeKind::renamed, 0u, 0u},
                             {"pic.bin", std::nullopt, model::ChangeKind::modified, std::nullopt, std::nullopt},
                         }))
        << id;
  }

  // The root commit: every file added, compared with the empty tree; a subject alone has no body.
  const auto first = detail(repo, root);
  EXPECT_EQ(first.body, "");
  EXPECT_TRUE(first.commit.parents.empty());
  ASSERT_EQ(first.files.size(), 4u);
  for (const auto& file : first.files) EXPECT_EQ(file.kind, model::ChangeKind::added) << file.path;
}

// main and side each add a file before the no-fast-forward merge. Against its first parent the
// merge adds only side.txt, and main.txt is not listed.
TEST_F(CommitView, DetailOfAMergeComparesWithItsFirstParentOnly) {
  const fs::path made = git_test::repo_with_commit(folder() / "repo");
  git(made, {"checkout", "-q", "-b", "side"});
  git_test::commit_files(made, {{"side.txt", "side\n"}}, "side work");
  git(made, {"checkout", "-q", "main"});
  git_test::commit_files(made, {{"main.txt", "main\n"}}, "main work");
  const std::string main_tip = head_oid(made);
  git(made, {"merge", "-q", "--no-ff", "-m", "merge side", "side"});
  const fs::path repo = open(made);

  const auto got = detail(repo, head_oid(repo));
  ASSERT_EQ(got.commit.parents.size(), 2u);
  EXPECT_EQ(got.commit.parents[0], main_tip);
  EXPECT_EQ(got.files,
            (std::vector<model::CommitFile>{{"side.txt", std::nullopt, model::ChangeKind::added, 1u, 0u}}));
}

TEST_F(CommitView, DetailRefusesIdsThatAreNotHexadecimalBeforeGitRuns) {
  const fs::path repo = open(git_test::repo_with_commit(folder() / "repo"));
  const std::string prefix = "Could not read the git output: not a commit hash: ";
  struct Case {
    std::string oid;
    std::string shown;
  };
  // Hex characters that are too few ("abc") or too many (65) are refused, as are option-like,
  // revision-syntax, quoted, newline, NUL and empty ids. Each appears in the message JSON-escaped.
  const std::vector<Case> cases = {
      {"xyz", R"("xyz")"},
      {"abc", R"("abc")"},
      {std::string(65, 'a'), "\"" + std::string(65, 'a') + "\""},
      {"abcg", R"("abcg")"},
      {"-abcd", R"("-abcd")"},
      {"HEAD", R"("HEAD")"},
      {"abcd~1", R"("abcd~1")"},
      {"ab\"cd", R"("ab\"cd")"},
      {"abcd\n", R"("abcd\n")"},
      {"abcd\0"s, R"("abcd\0")"},
      {"", R"("")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure("get_commit_detail", {{"path", repo.string()}, {"oid", c.oid}}), prefix + c.shown) << c.shown;
  }

  // A well-formed id of no commit: git's own complaint.
  const std::string missing(40, 'e');
  // For a well-formed id of no commit, the expected text is whatever git itself prints to stderr
  // for the same log invocation, trimmed.
  const std::string expected = trim(git_test::try_git(repo, {"log", "-1", "--format=%H", missing, "--"}).err);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(failure("get_commit_detail", {{"path", repo.string()}, {"oid", missing}}), expected);
  EXPECT_EQ(failure("get_commit_detail", {{"path", (folder() / "elsewhere").string()}, {"oid", missing}}),
            "This repository is not open.");
}

// ---- Context ----

TEST_F(CommitView, ContextOfAWorktreeWithStagedUnstagedBinaryAndUntrackedChanges) {
  const fs::path made = git_test::init_repo(folder() / "repo");
  write_file(made / "a.txt", "one\ntwo\n");
  write_file(made / "b.txt", "b\n");
  write_file(made / "pic.bin", "\x01\x00"s);
  git(made, {"add", "-A"});
  git(made, {"commit", "-q", "-m", "Last subject\n\nLast body.\n"});
  write_file(made / "a.txt", "one\nTWO\nthree\n");
  write_file(made / "pic.bin", "\x02\x00"s);
  git(made, {"add", "a.txt", "pic.bin"});
  write_file(made / "b.txt", "b\nmore\n");
  write_file(made / "new.txt", "untracked\n");
  const fs::path repo = open(made);

  const auto got = context(repo);
  EXPECT_EQ(got.status.head.branch, "main");
  EXPECT_EQ(got.status.head.oid, head_oid(repo));
  EXPECT_EQ(got.status.entries.size(), 4u);
  EXPECT_EQ(got.staged_stats, (std::vector<model::CommitFileStat>{{2u, 1u, "a.txt"},
                                                                   {std::nullopt, std::nullopt, "pic.bin"}}));
  EXPECT_EQ(got.unstaged_stats, (std::vector<model::CommitFileStat>{{1u, 0u, "b.txt"}}));
  EXPECT_EQ(got.author, (model::GitIdentity{"Test Author", "author@example.com"}));
  EXPECT_EQ(got.author_error, std::nullopt);
  EXPECT_EQ(got.committer_error, std::nullopt);
  EXPECT_EQ(got.last_commit,
            (model::CommitMessage{"Last subject", "Last body.", {"Test Author", "author@example.com"}}));
  EXPECT_FALSE(got.snapshot.empty());
  // The snapshot is expected to be lower-case hexadecimal, non-empty, and the same through the
  // JSON answer.
  EXPECT_EQ(got.snapshot.find_first_not_of("0123456789abcdef"), std::string::npos) << got.snapshot;
  EXPECT_FALSE(got.operation_in_progress);

  const auto answer = ok("get_commit_context", {{"path", repo.string()}});
  // The JSON answer is expected to have exactly these camelCase keys, in this order.
  EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"status", "stagedStats", "unstagedStats", "author",
                                                       "authorError", "committerError", "lastCommit", "snapshot",
                                                       "operationInProgress"}));
  EXPECT_EQ(text_of(answer.at("snapshot")), got.snapshot);
  EXPECT_TRUE(answer.at("authorError").is_null());
}

// Unstaged edits and untracked files leave the snapshot unchanged. Staging, unstaging, switching
// branch at the same commit, committing and detaching each change it.
TEST_F(CommitView, TheSnapshotFollowsTheBranchTheCommitAndTheIndexOnly) {
  const fs::path made = git_test::repo_with_commit(folder() / "repo");
  write_file(made / "work.txt", "work\n");
  git(made, {"add", "work.txt"});
  write_file(made / "work.txt", "work\nmore\n");
  const fs::path repo = open(made);
  const auto snapshot = [&] { return context(repo).snapshot; };

  struct Step {
    const char* what;
    std::function<void()> change;
    bool changes_the_snapshot;
  };
  const std::vector<Step> steps = {
      {"edit an unstaged file", [&] { write_file(repo / "work.txt", "other\n"); }, false},
      {"create an untracked file", [&] { write_file(repo / "loose.txt", "x\n"); }, false},
      {"stage a file", [&] { git(repo, {"add", "work.txt"}); }, true},
      {"unstage it", [&] { git(repo, {"restore", "--staged", "work.txt"}); }, true},
      {"switch to a branch at the same commit", [&] { git(repo, {"switch", "-q", "-c", "twin"}); }, true},
      {"commit", [&] { git(repo, {"commit", "-q", "-m", "more", "--allow-empty"}); }, true},
      {"detach at the same commit", [&] { git(repo, {"switch", "-q", "--detach"}); }, true},
  };
  std::string before = snapshot();
  // Two reads with nothing changed must agree, so any difference below comes from the step itself.
  EXPECT_EQ(snapshot(), before) << "twice in a row";
  for (const Step& step : steps) {
    step.change();
    const std::string after = snapshot();
    EXPECT_EQ(after != before, step.changes_the_snapshot) << step.what;
    before = after;
  }
}

// With no commits there is no head oid and no last commit. The staged stats compare with the empty
// tree, so first.txt counts 1 added and 0 deleted.
TEST_F(CommitView, ContextInARepositoryWithoutCommits) {
  const fs::path made = git_test::init_repo(folder() / "empty");
  write_file(made / "first.txt", "first\n");
  git(made, {"add", "first.txt"});
  const fs::path repo = open(made);

  const auto got = context(repo);
  EXPECT_EQ(got.status.head.oid, std::nullopt);
  EXPECT_EQ(got.status.head.branch, "main");
  EXPECT_EQ(got.last_commit, std::nullopt);
  // Against the empty tree: the staged file counts as added.
  EXPECT_EQ(got.staged_stats, (std::vector<model::CommitFileStat>{{1u, 0u, "first.txt"}}));
  EXPECT_FALSE(got.snapshot.empty());
  const auto answer = ok("get_commit_context", {{"path", repo.string()}});
  EXPECT_TRUE(answer.at("lastCommit").is_null());
  EXPECT_TRUE(answer.at("status").at("head").at("oid").is_null());
}

TEST_F(CommitView, AMissingIdentityIsToldNotFailed) {
  const fs::path made = git_test::repo_with_commit(folder() / "repo");
  // No identity from the environment, and git may not make one up.
  git(made, {"config", "user.useConfigOnly", "true"});
  const fs::path repo = open(made);
  test_support::ScopedEnv author_name("GIT_AUTHOR_NAME", std::nullopt);
  test_support::ScopedEnv author_email("GIT_AUTHOR_EMAIL", std::nullopt);
  test_support::ScopedEnv committer_name("GIT_COMMITTER_NAME", std::nullopt);
  test_support::ScopedEnv committer_email("GIT_COMMITTER_EMAIL", std::nullopt);
  test_support::ScopedEnv email("EMAIL", std::nullopt);
  // The expected errors are git's own stderr for the author and committer identities. The context
  // call still succeeds and only reports them.
  const std::string author_said = trim(git_test::try_git(repo, {"var", "GIT_AUTHOR_IDENT"}).err);
  const std::string committer_said = trim(git_test::try_git(repo, {"var", "GIT_COMMITTER_IDENT"}).err);
  ASSERT_FALSE(author_said.empty());
  ASSERT_FALSE(committer_said.empty());

  const auto got = context(repo);
  EXPECT_EQ(got.author, std::nullopt);
  EXPECT_EQ(got.author_error, author_said);
  EXPECT_EQ(got.committer_error, committer_said);
  // The rest is as ever: the last commit's author comes from the commit.
  ASSERT_TRUE(got.last_commit);
  EXPECT_EQ(got.last_commit->author, (model::GitIdentity{"Test Author", "author@example.com"}));
}

TEST_F(CommitView, AnUnfinishedMergeIsAnOperationInProgress) {
  const fs::path made = git_test::repo_with_commit(folder() / "repo");
  git(made, {"checkout", "-q", "-b", "side"});
  git_test::commit_files(made, {{"README.md", "side\n"}}, "side");
  git(made, {"checkout", "-q", "main"});
  git_test::commit_files(made, {{"README.md", "main\n"}}, "main");
  // The worktree is added before the conflicting merge, so only the main worktree's git folder
  // holds the unfinished merge.
  git(made, {"worktree", "add", "-q", "-b", "calm", (folder() / "calm").string()});
  // Both branches rewrote README.md differently, so the merge stops with a conflict and a non-zero
  // exit code.
  EXPECT_NE(git_test::try_git(made, {"merge", "side"}).code, 0);
  const fs::path repo = open(made);
  const fs::path calm = open(folder() / "calm");

  const auto merging = context(repo);
  EXPECT_TRUE(merging.operation_in_progress);
  // The first status entry is expected to be the conflicted README.md, staged as unmerged.
  EXPECT_EQ(merging.status.entries.at(0).staged, model::ChangeKind::unmerged);
  // The linked worktree has a git folder of its own: nothing unfinished there.
  EXPECT_FALSE(context(calm).operation_in_progress);
}

TEST_F(CommitView, ContextRefusals) {
  const fs::path repo = open(git_test::repo_with_commit(folder() / "repo"));
  // A folder inside an open repository is not itself open.
  EXPECT_EQ(failure("get_commit_context", {{"path", (folder() / "repo" / "sub").string()}}),
            "This repository is not open.");
  {
    commands::WorktreeRemovals removal(core());
    // While the removal is reserved, the context is refused. After the block ends, the last call
    // expects the missing-folder text, not the removal text.
    ASSERT_TRUE(removal.reserve(repo / ""));
    EXPECT_EQ(failure("get_commit_context", {{"path", repo.string()}}),
              "This worktree is being removed. Wait for deletion to finish.");
  }
  fs::remove_all(repo);
  EXPECT_EQ(failure("get_commit_context", {{"path", repo.string()}}), "This folder no longer exists.");
}

}  // namespace
}  // namespace commands_repository_commit_view_test
}  // namespace commands_test
