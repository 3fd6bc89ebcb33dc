// Staging and committing through the command bodies and the router, against real repositories:
// every refusal leaves references, index, files and stashes as they were.

#include "commands/changes/commit.hpp"

#include <sys/stat.h>

#include <boost/json/serialize.hpp>

#include "commands/changes/changes_fixture.hpp"
#include "commands/router.hpp"
#include "git/commit.hpp"
#include "git/locks.hpp"
#include "git/status.hpp"

namespace commands_changes_commit_test {

namespace {

using namespace changes_test;

// The refusal texts the cases compare against. changed_text is given when a path is well formed
// but the status offers no change of the requested kind for it.
const std::string changed_text = "The file list changed. Refresh and try again.";
const std::string select_text = "Select a file in this repository.";
const std::string subject_text = "Enter a non-empty, single-line commit subject.";
const std::string stale_text = "The branch or staged changes changed. Review them and try again.";
const std::string author_text = "Enter a valid author name and email.";

// Sets up a repository whose first commit holds tracked.txt, a name with spaces, staged.txt and a
// nested a/b, and opens it.
class StageFiles : public ChangesTest {
 protected:
  StageFiles() {
    git_test::init_repo(repo);
    write_file(repo / "tracked.txt", "one\n");
    write_file(repo / "old name.txt", "a file that moves somewhere else\n");
    write_file(repo / "staged.txt", "s\n");
    write_file(repo / "a" / "b", "b\n");
    commit_all(repo, "first");
    open(repo);
  }

  // Returns "ok" or the refusal text, so cases compare as plain strings. Passing false for stage
  // unstages instead.
  std::string stage(std::vector<std::string> paths, bool stage = true) {
    auto done = run(commands::stage_files(core(), repo.string(), std::move(paths), stage));
    return done ? "ok" : done.error();
  }
  // The index as git lists it: "mode id stage\tpath" lines.
  std::string index() { return run_git(repo, {"ls-files", "--stage"}); }
  // Lists what the index holds that HEAD does not, as "status\tpath" lines.
  std::string staged_names() { return run_git(repo, {"diff", "--cached", "--name-status"}); }

  fs::path repo = folder() / "repo";
};

TEST_F(StageFiles, RefusalsChangeNothing) {
  // The worktree gets an unstaged change, a staged change, a file named like an option, and a
  // symlink to folder a with a changed file behind it.
  write_file(repo / "tracked.txt", "two\n");
  write_file(repo / "staged.txt", "staged\n");
  run_git(repo, {"add", "staged.txt"});
  write_file(repo / "-x", "an option's name\n");
  fs::create_directory_symlink("a", repo / "via");
  write_file(repo / "a" / "b", "changed below a linked folder\n");

  struct Case {
    std::vector<std::string> paths;
    bool stage;
    std::string answer;
  };
  // Empty, absolute, parent, dot and NUL-holding paths are refused by form with select_text. Well
  // formed paths the status does not offer in this direction get changed_text, including one
  // inside .git and one through the symlink.
  const std::vector<Case> cases{
      {{}, true, "Select at least one file."},
      {{""}, true, select_text},
      {{"./tracked.txt"}, true, select_text},
      {{"a/../tracked.txt"}, true, select_text},
      {{"/etc/hosts"}, true, select_text},
      {{"../x"}, true, select_text},
      {{"."}, true, select_text},
      {{std::string("tracked.txt\0x", 13)}, true, select_text},
      // A valid path after a refused one is never staged: the whole call is refused.
      {{"tracked.txt", "../x"}, true, select_text},
      {{".git/config"}, true, changed_text},
      {{"a//b"}, true, changed_text},  // accepted as a path, but the status writes "a/b"
      {{"missing.txt"}, true, changed_text},
      {{"via/b"}, true, changed_text},
      {{"staged.txt"}, true, changed_text},   // nothing left to stage
      {{"tracked.txt"}, false, changed_text},  // nothing staged to take out
      {{"-x"}, false, changed_text},
      {{"tracked.txt", "other.txt"}, true, changed_text},
  };
  // One fingerprint serves every case, so a case that changed anything would also fail each later
  // comparison.
  const std::string before = repo_state(repo);
  for (const auto& c : cases) {
    std::string shown;
    // Brackets mark where each path starts and ends in failure messages, so empty paths and the
    // NUL case stay visible.
    for (const auto& p : c.paths) shown += "[" + p + "]";
    EXPECT_EQ(stage(c.paths, c.stage), c.answer) << shown;
    EXPECT_EQ(repo_state(repo), before) << shown;
  }

  // A repository that exists and has a commit, but was never opened, is refused even though
  // README.md is in it.
  const fs::path closed = folder() / "closed";
  git_test::repo_with_commit(closed);
  auto refused = run(commands::stage_files(core(), closed.string(), {"README.md"}, true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "This repository is not open.");
}

TEST_F(StageFiles, HostileNamesAreTakenLiterally) {
  // Names that git would read as options, patterns or pathspec magic if they were not literal.
  const std::vector<std::string> names{"-x", "a b", "star*.txt", ":(glob)magic", "--all"};
  // Each hostile name gets a file, alongside starX.txt, which star*.txt would match as a pattern,
  // and an unrelated change to tracked.txt.
  for (const auto& name : names) write_file(repo / name, "content of " + name + "\n");
  write_file(repo / "starX.txt", "matched by the pattern, never staged\n");
  write_file(repo / "tracked.txt", "two\n");

  ASSERT_EQ(stage(names), "ok");
  // Only the five names reach the index, all as added files. Neither starX.txt nor tracked.txt is
  // staged.
  EXPECT_EQ(staged_names(), "A\t--all\nA\t-x\nA\t:(glob)magic\nA\ta b\nA\tstar*.txt\n");

  // A path listed twice is accepted: star*.txt appears twice and unstaging still succeeds.
  ASSERT_EQ(stage({"star*.txt", "-x", "star*.txt"}, false), "ok");
  EXPECT_EQ(staged_names(), "A\t--all\nA\t:(glob)magic\nA\ta b\n");
  // Unstaging leaves the files themselves alone.
  EXPECT_EQ(read_file(repo / "-x"), "content of -x\n");
  // tracked.txt shows only as changed in the worktree and starX.txt as untracked, so the pattern
  // never matched either.
  EXPECT_EQ(run_git(repo, {"status", "--porcelain", "--", "starX.txt", "tracked.txt"}), " M tracked.txt\n?? starX.txt\n");
}

TEST_F(StageFiles, ARenameMovesWithItsSource) {
  // The working tree's rename: the new path is known to the index (intent to add) and the old one
  // is gone from disk.
  fs::rename(repo / "old name.txt", repo / "new name.txt");
  run_git(repo, {"add", "-N", "new name.txt"});
  // Staging only the new name also stages the removal of the old one, so git pairs the two as a
  // 100% rename.
  ASSERT_EQ(stage({"new name.txt"}), "ok");
  EXPECT_EQ(run_git(repo, {"diff", "--cached", "--name-status", "-M"}), "R100\told name.txt\tnew name.txt\n");
  EXPECT_EQ(run_git(repo, {"status", "--porcelain", "--", "old name.txt", "new name.txt"}),
            "R  \"old name.txt\" -> \"new name.txt\"\n");

  // Unstaging the staged rename puts both sides back.
  ASSERT_EQ(stage({"new name.txt"}, false), "ok");
  EXPECT_EQ(staged_names(), "");
  // After unstaging, the old name is back in the index, though its file is still gone from disk.
  EXPECT_EQ(run_git(repo, {"ls-files", "--", "old name.txt"}), "old name.txt\n");
}

// Before the first commit there is no HEAD to restore from, so unstaging empties the index entry
// while the file on disk keeps its content.
TEST_F(StageFiles, UnstagingBeforeTheFirstCommitKeepsTheFile) {
  const fs::path fresh = folder() / "fresh";
  git_test::init_repo(fresh);
  write_file(fresh / "first.txt", "first\n");
  run_git(fresh, {"add", "first.txt"});
  open(fresh);
  auto done = run(commands::stage_files(core(), fresh.string(), {"first.txt"}, false));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(run_git(fresh, {"ls-files"}), "");
  EXPECT_EQ(read_file(fresh / "first.txt"), "first\n");
}

// A merge that conflicts on tracked.txt: both staging and unstaging are refused and leave the
// fingerprint unchanged.
TEST_F(StageFiles, ConflictsAreResolvedElsewhere) {
  run_git(repo, {"checkout", "-q", "-b", "side"});
  write_file(repo / "tracked.txt", "side\n");
  commit_all(repo, "side");
  run_git(repo, {"checkout", "-q", "main"});
  write_file(repo / "tracked.txt", "main\n");
  commit_all(repo, "main");
  ASSERT_NE(try_git(repo, {"merge", "-q", "side"}).code, 0);
  const std::string before = repo_state(repo);
  for (bool side : {true, false}) {
    EXPECT_EQ(stage({"tracked.txt"}, side), "Resolve the conflicts before staging here.");
    EXPECT_EQ(repo_state(repo), before);
  }
}

TEST_F(StageFiles, ANameThatIsNotUtf8ReachesGitAsItsBytes) {
  const std::string raw = "caf\xe9.txt";
  write_file(repo / raw, "latin-1 name\n");
  // The front end only ever saw (and sends back) the name with the replacement character.
  ASSERT_EQ(stage({"caf\xef\xbf\xbd.txt"}), "ok");
  // With -z and quotepath off, git prints the name's raw bytes, so the comparison sees the
  // original single byte rather than the replacement character.
  EXPECT_EQ(run_git(repo, {"-c", "core.quotepath=false", "diff", "--cached", "--name-only", "-z"}), raw + '\0');
  ASSERT_EQ(stage({"caf\xef\xbf\xbd.txt"}, false), "ok");
  EXPECT_EQ(staged_names(), "");

  // Two names that show the same cannot be told apart: neither is staged.
  write_file(repo / "caf\xe8.txt", "another\n");
  EXPECT_EQ(stage({"caf\xef\xbf\xbd.txt"}), changed_text);
  EXPECT_EQ(staged_names(), "");
}

TEST_F(StageFiles, ASubmoduleIsStagedOnlyForItsNewCommit) {
  const fs::path lib = git_test::repo_with_commit(folder() / "lib");
  // The file protocol is allowed for this one command, since git refuses local-path submodule
  // clones by default.
  run_git(repo, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.string(), "lib"});
  commit_all(repo, "with lib");
  write_file(repo / "tracked.txt", "two\n");
  const std::string refusal = "A submodule's changed files are not staged here. Commit them inside the submodule first.";

  // Files changed inside the submodule: the outer index cannot take them, so nothing is staged
  // and the whole selection is refused.
  write_file(repo / "lib" / "README.md", "changed inside\n");
  write_file(repo / "lib" / "new.txt", "untracked inside\n");
  const std::string before = repo_state(repo);
  for (const std::vector<std::string>& paths : {std::vector<std::string>{"lib"}, {"tracked.txt", "lib"}}) {
    EXPECT_EQ(stage(paths), refusal) << paths.size();
    EXPECT_EQ(repo_state(repo), before);
    EXPECT_EQ(staged_names(), "");
  }

  // A new commit checked out in the submodule is what staging records.
  run_git(repo / "lib", {"commit", "-q", "-a", "-m", "inside"});
  ASSERT_EQ(stage({"lib"}), "ok");
  EXPECT_EQ(staged_names(), "M\tlib\n");
  // Unstaging takes it back out.
  ASSERT_EQ(stage({"lib"}, false), "ok");
  EXPECT_EQ(staged_names(), "");
}

// A write lock held on the main worktree blocks a routed stage there, while the linked worktree of
// the same repository stages at once.
TEST_F(StageFiles, WaitsForAnotherWriteOfItsWorktreeOnly) {
  const fs::path linked = folder() / "linked";
  run_git(repo, {"worktree", "add", "-q", "-b", "feature", linked.string()});
  write_file(repo / "tracked.txt", "two\n");
  write_file(linked / "tracked.txt", "linked\n");

  // Another write of the main worktree is running.
  git::WriteGuard busy = run(git::write_lock(repo));
  // Dispatching through the router lets the call stay pending while the test goes on.
  // answered_within then shows it has not finished.
  commands_test::Call waiting("stage_files", boost::json::serialize(boost::json::object{
                                                 {"path", repo.string()}, {"paths", boost::json::array{"tracked.txt"}},
                                                 {"stage", true}}));
  ASSERT_TRUE(router_->dispatch(app_.app(), waiting.invocation));
  EXPECT_FALSE(waiting.answered_within(std::chrono::milliseconds(300)));
  EXPECT_EQ(run_git(repo, {"diff", "--cached", "--name-only"}), "");

  // The same repository's other worktree is not held up.
  open(linked);
  auto other = run(commands::stage_files(core(), linked.string(), {"tracked.txt"}, true));
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(run_git(linked, {"diff", "--cached", "--name-only"}), "tracked.txt\n");

  // Assigning an empty guard releases the lock. The waiting call then answers null and its file is
  // staged.
  busy = git::WriteGuard{};
  auto answer = waiting.get().answer;
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(run_git(repo, {"diff", "--cached", "--name-only"}), "tracked.txt\n");
}

// Sets up a repository with a.txt and b.txt committed once, and opens it. The identity comes only
// from the fixture's own global git configuration.
class CreateCommit : public ChangesTest {
 protected:
  CreateCommit() {
    git_test::init_repo(repo);
    write_file(repo / "a.txt", "a\n");
    write_file(repo / "b.txt", "b\n");
    commit_all(repo, "first");
    open(repo);
  }

  // Computes the token that create_commit compares against, by passing the working copy's status
  // to git::commit::snapshot. Any failure throws, so the test stops rather than using a bad token.
  std::string snapshot(const fs::path& worktree) {
    auto status = run(git::status::working_copy(worktree));
    if (!status) throw std::runtime_error(status.error().message());
    auto token = run(git::commit::snapshot(worktree, *status));
    if (!token) throw std::runtime_error(token.error().message());
    return *token;
  }

  // The snapshot is taken when the input is built, so changes made after that point make it stale.
  model::CommitInput input(std::string subject, std::string body = "") {
    model::CommitInput in;
    in.subject = std::move(subject);
    in.body = std::move(body);
    in.snapshot = snapshot(repo);
    return in;
  }

  // An empty where means the fixture's repo. Other repositories, like fresh, are passed in
  // explicitly.
  std::string commit(model::CommitInput in, const fs::path& where = {}) {
    auto done = run(commands::create_commit(core(), (where.empty() ? repo : where).string(), std::move(in)));
    return done ? "ok" : done.error();
  }

  std::string message() { return run_git(repo, {"log", "-1", "--format=%B"}); }

  // (outcome, error_kind) of each event, in order.
  std::vector<std::string> reported() {
    std::vector<std::string> out;
    for (const auto& [name, properties] : events()) {
      EXPECT_EQ(name, "git_operation_completed");
      EXPECT_EQ(properties.at("operation"), "commit");
      EXPECT_TRUE(properties.at("duration_ms").is_int64());
      EXPECT_LE(properties.at("duration_ms").as_int64(), 86'400'000);
      EXPECT_GE(properties.at("duration_ms").as_int64(), 0);
      out.push_back(std::string(properties.at("outcome").as_string()) + "/" +
                    std::string(properties.at("error_kind").as_string()));
    }
    return out;
  }

  fs::path repo = folder() / "repo";
};

TEST_F(CreateCommit, MessagesAreTrimmedAndEndWithOneLineFeed) {
  struct Case {
    std::string subject;
    std::string body;
    std::string message;
  };
  // Subject and body are trimmed at both ends, including the Unicode spaces in the last case. Each
  // body line loses its trailing space, while an inner line keeps its leading space. A
  // white-space-only body leaves just the subject.
  const std::vector<Case> cases{
      {"  word  ", "", "word\n"},
      {"subject", " \n\t \n", "subject\n"},
      {"subject", "\n\n  first line\n\n second   \n\n", "subject\n\nfirst line\n\n second\n"},
      {"\u3000wide space\u2003", "body\u00a0", "wide space\n\nbody\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each round writes different content, so there is always something new to stage.
    write_file(repo / "a.txt", "change " + std::to_string(++n) + "\n");
    run_git(repo, {"add", "a.txt"});
    ASSERT_EQ(commit(input(c.subject, c.body)), "ok") << c.subject;
    EXPECT_EQ(message(), c.message + "\n") << c.subject;  // git log adds the separating line feed
  }
  // Author and committer both come from the configured identity.
  EXPECT_EQ(trim(run_git(repo, {"log", "-1", "--format=%an <%ae>|%cn <%ce>"})),
            "Config Person <config@example.com>|Config Person <config@example.com>");
  EXPECT_EQ(reported(), std::vector<std::string>(cases.size(), "success/none"));
  EXPECT_TRUE(faults().empty());
}

TEST_F(CreateCommit, RefusalsChangeNothingAndAreReported) {
  write_file(repo / "a.txt", "staged\n");
  run_git(repo, {"add", "a.txt"});
  const std::string token = snapshot(repo);
  // Builds a valid input from one shared snapshot and applies one change, so each case fails for
  // its own reason alone.
  const auto with = [&](auto change) {
    model::CommitInput in;
    in.subject = "subject";
    in.snapshot = token;
    change(in);
    return in;
  };
  const auto author = [](std::string name, std::string email) {
    return model::GitIdentity{std::move(name), std::move(email)};
  };
  struct Case {
    std::string name;
    model::CommitInput input;
    std::string answer;
  };
  // Subject rules: non-empty after trimming, a single line, no carriage return and no NUL. A NUL
  // in the body gets the same text. Author rules: no angle bracket, exactly one at sign, and a
  // non-blank name of at most 200 characters.
  const std::vector<Case> cases{
      {"blank subject", with([](auto& in) { in.subject = " \t "; }), subject_text},
      {"empty subject", with([](auto& in) { in.subject = ""; }), subject_text},
      {"subject ending in a line feed", with([](auto& in) { in.subject = "subject\n"; }), subject_text},
      {"carriage return", with([](auto& in) { in.subject = "sub\rject"; }), subject_text},
      {"NUL in subject", with([](auto& in) { in.subject = std::string("sub\0ject", 8); }), subject_text},
      {"NUL in body", with([](auto& in) { in.body = std::string("bo\0dy", 5); }), subject_text},
      {"stale snapshot", with([](auto& in) { in.snapshot = "0"; }), stale_text},
      {"angle bracket in name", with([&](auto& in) { in.author = author("A <b>", "a@example.com"); }), author_text},
      {"no at sign", with([&](auto& in) { in.author = author("A", "example.com"); }), author_text},
      {"two at signs", with([&](auto& in) { in.author = author("A", "a@b@example.com"); }), author_text},
      {"name of 201", with([&](auto& in) { in.author = author(std::string(201, 'n'), "a@example.com"); }), author_text},
      {"blank name", with([&](auto& in) { in.author = author("  ", "a@example.com"); }), author_text},
  };
  const std::string before = repo_state(repo);
  for (const auto& c : cases) {
    EXPECT_EQ(commit(c.input), c.answer) << c.name;
    EXPECT_EQ(repo_state(repo), before) << c.name;
  }
  // Every refusal, including those made before git runs, sends one git_failed event.
  EXPECT_EQ(reported(), std::vector<std::string>(cases.size(), "failure/git_failed"));

  // A name of 200 characters is accepted.
  ASSERT_EQ(commit(with([&](auto& in) { in.author = author(std::string(200, 'n'), " a@example.com "); })), "ok");
  EXPECT_EQ(trim(run_git(repo, {"log", "-1", "--format=%an <%ae>"})), std::string(200, 'n') + " <a@example.com>");
}

TEST_F(CreateCommit, ASnapshotGoesStaleWhenTheIndexOrBranchMoves) {
  write_file(repo / "a.txt", "staged\n");
  run_git(repo, {"add", "a.txt"});
  // The snapshot is taken first and the change made after, so the commit meets an index or branch
  // that moved since the snapshot.
  const auto stale_after = [&](auto change) {
    model::CommitInput in = input("subject");
    change();
    const std::string before = repo_state(repo);
    EXPECT_EQ(commit(in), stale_text);
    EXPECT_EQ(repo_state(repo), before);
  };
  // Another file staged, a staged file unstaged, the branch moved by a commit made elsewhere.
  stale_after([&] {
    write_file(repo / "b.txt", "also\n");
    run_git(repo, {"add", "b.txt"});
  });
  stale_after([&] { run_git(repo, {"restore", "--staged", "b.txt"}); });
  stale_after([&] { run_git(repo, {"commit", "-q", "-m", "from another window"}); });
  // A change that is not staged leaves the snapshot as it was.
  write_file(repo / "b.txt", "unstaged\n");
  run_git(repo, {"add", "b.txt"});
  model::CommitInput in = input("subject");
  write_file(repo / "a.txt", "unstaged edit\n");
  EXPECT_EQ(commit(in), "ok");
}

TEST_F(CreateCommit, StateRefusals) {
  // Nothing staged.
  EXPECT_EQ(commit(input("subject")), "Stage at least one change before committing.");

  // An unfinished merge, even without a conflict.
  run_git(repo, {"checkout", "-q", "-b", "side"});
  write_file(repo / "side.txt", "side\n");
  commit_all(repo, "side");
  run_git(repo, {"checkout", "-q", "main"});
  // --no-commit leaves the merge open without conflicts, so this refusal is for the unfinished
  // operation itself.
  run_git(repo, {"merge", "-q", "--no-ff", "--no-commit", "side"});
  std::string before = repo_state(repo);
  EXPECT_EQ(commit(input("merge")), "Finish the current Git operation before committing here.");
  EXPECT_EQ(repo_state(repo), before);
  run_git(repo, {"merge", "--abort"});

  // Conflicts left by a stash that did not apply cleanly: no operation is in progress.
  write_file(repo / "a.txt", "stashed\n");
  run_git(repo, {"stash", "-q"});
  write_file(repo / "a.txt", "committed meanwhile\n");
  commit_all(repo, "meanwhile");
  // The pop stops on a conflict in a.txt, leaving a conflicted index with no operation in
  // progress.
  ASSERT_NE(try_git(repo, {"stash", "pop", "-q"}).code, 0);
  before = repo_state(repo);
  EXPECT_EQ(commit(input("conflicted")), "Resolve the conflicts before committing.");
  EXPECT_EQ(repo_state(repo), before);

  // Amending before the first commit.
  const fs::path fresh = folder() / "fresh";
  git_test::init_repo(fresh);
  write_file(fresh / "f.txt", "f\n");
  run_git(fresh, {"add", "f.txt"});
  open(fresh);
  model::CommitInput amend;
  amend.subject = "amend";
  amend.amend = true;
  // This snapshot, taken before any commit, is reused below for the first real commit, since the
  // amend refusal changed nothing.
  amend.snapshot = snapshot(fresh);
  EXPECT_EQ(commit(amend, fresh), "There is no commit to amend.");
  EXPECT_EQ(run_git(fresh, {"rev-list", "--all"}), "");

  // The first commit itself.
  model::CommitInput first = amend;
  first.amend = false;
  EXPECT_EQ(commit(first, fresh), "ok");
  // The first commit's subject is "amend" because first is a copy of the amend input.
  EXPECT_EQ(run_git(fresh, {"log", "--format=%s"}), "amend\n");
}

TEST_F(CreateCommit, AmendAndSignOff) {
  const std::string parent = git_test::head_oid(repo);
  write_file(repo / "a.txt", "second\n");
  commit_all(repo, "second");

  // An amend with nothing staged rewrites the message only.
  model::CommitInput in = input("reworded", "with a body");
  in.amend = true;
  in.sign_off = true;
  ASSERT_EQ(commit(in), "ok");
  // The sign-off line uses the configured identity. The last line feed comes from git log.
  EXPECT_EQ(message(), "reworded\n\nwith a body\n\nSigned-off-by: Config Person <config@example.com>\n\n");
  // HEAD~1 is still the first commit and the count stays 2, so the amend replaced the tip rather
  // than adding a commit.
  EXPECT_EQ(trim(run_git(repo, {"rev-parse", "HEAD~1"})), parent);
  EXPECT_EQ(trim(run_git(repo, {"show", "HEAD:a.txt"})), "second");
  EXPECT_EQ(trim(run_git(repo, {"rev-list", "--count", "HEAD"})), "2");

  // An author override changes the author, never the committer.
  in = input("by someone else");
  in.amend = true;
  // The spaces around the override's name and email are trimmed in the commit.
  in.author = model::GitIdentity{" Other Person ", " other@example.com"};
  ASSERT_EQ(commit(in), "ok");
  EXPECT_EQ(trim(run_git(repo, {"log", "-1", "--format=%an <%ae>|%cn"})), "Other Person <other@example.com>|Config Person");
}

TEST_F(CreateCommit, GitsOwnRefusalsReachTheUser) {
  write_file(repo / "a.txt", "staged\n");
  run_git(repo, {"add", "a.txt"});
  const std::string before = repo_state(repo);

  // A pre-commit hook that refuses.
  const fs::path hook = repo / ".git" / "hooks" / "pre-commit";
  // The hook writes to both stdout and stderr. The refusal carries both lines, with trailing white
  // space and the final line feed removed.
  write_file(hook, "#!/bin/sh\necho 'checked the files' \necho 'lint failed: a.txt' >&2\nexit 1\n");
  // The hook must be executable, since git does not run a pre-commit hook that is not.
  ASSERT_EQ(::chmod(hook.c_str(), 0755), 0);
  EXPECT_EQ(commit(input("hooked")), "checked the files\nlint failed: a.txt");
  EXPECT_EQ(repo_state(repo), before);
  fs::remove(hook);

  // No identity anywhere: git's own explanation, whether or not an author is given.
  {
    // useConfigOnly with no name or email keeps git from guessing an identity. A given author
    // still fails, because the committer has none.
    GitIdentity nobody("[user]\n\tuseConfigOnly = true\n");
    const std::string answer = commit(input("anonymous"));
    EXPECT_NE(answer.find("Author identity unknown"), std::string::npos) << answer;
    model::CommitInput in = input("anonymous");
    in.author = model::GitIdentity{"Named Author", "named@example.com"};
    const std::string committer = commit(in);
    EXPECT_NE(committer.find("Committer identity unknown"), std::string::npos) << committer;
  }
  EXPECT_EQ(repo_state(repo), before);
  // Three events: the hook refusal and the two identity failures.
  EXPECT_EQ(reported(), (std::vector<std::string>{"failure/git_failed", "failure/git_failed", "failure/git_failed"}));

  // A repository that is not open is refused before anything is timed or reported.
  const fs::path closed = folder() / "closed";
  git_test::repo_with_commit(closed);
  EXPECT_EQ(commit(input("x"), closed), "This repository is not open.");
  // Still three events: the closed repository sent none.
  EXPECT_EQ(events().size(), 3u);
}

TEST_F(CreateCommit, UnreadableGitOutputIsReportedAsAProgramFault) {
  write_file(repo / "a.txt", "staged\n");
  run_git(repo, {"add", "a.txt"});
  model::CommitInput in = input("subject");
  // A git whose status output has a record no git writes; everything else is the real git.
  const fs::path bin = folder() / "bin";
  // The wrapper answers any status call with one unknown record and passes every other call on to
  // the real git.
  write_file(bin / "git", "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = status ] && { printf 'z what\\0'; exit 0; }; done\n"
                          "exec /usr/bin/git \"$@\"\n");
  ASSERT_EQ(::chmod((bin / "git").c_str(), 0755), 0);
  {
    // PATH is replaced only inside this block, and ScopedEnv restores it afterwards.
    test_support::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
    EXPECT_EQ(commit(in), "Could not read the git output: unknown status record type \"z\"");
  }
  // A parse failure is reported with the error kind "parse" and also recorded as a GitParse fault,
  // and no commit is made.
  EXPECT_EQ(reported(), std::vector<std::string>{"failure/parse"});
  EXPECT_EQ(faults(), std::vector<std::string>{"GitParse"});
  EXPECT_EQ(run_git(repo, {"rev-list", "--count", "HEAD"}), "1\n");
}

TEST_F(CreateCommit, ThroughTheRouter) {
  write_file(repo / "a.txt", "staged\n");
  run_git(repo, {"add", "a.txt"});
  // The input uses JSON keys such as signOff, and the unknown key is ignored. A successful command
  // answers null.
  boost::json::object in{{"subject", "routed"}, {"body", ""}, {"amend", false}, {"signOff", false},
                         {"snapshot", snapshot(repo)}, {"unknown", 1}};
  EXPECT_EQ(call("create_commit", {{"path", repo.string()}, {"input", in}}), "null");
  EXPECT_EQ(message(), "routed\n\n");

  boost::json::object missing = in;
  missing.erase("snapshot");
  const std::string answer = call("create_commit", {{"path", repo.string()}, {"input", missing}});
  EXPECT_TRUE(answer.starts_with("error: invalid args `input` for command `create_commit`: ")) << answer;
  EXPECT_NE(answer.find("snapshot"), std::string::npos) << answer;

  write_file(repo / "b.txt", "b2\n");
  EXPECT_EQ(call("stage_files", {{"path", repo.string()}, {"paths", boost::json::array{"b.txt"}}, {"stage", true}}),
            "null");
  EXPECT_EQ(run_git(repo, {"diff", "--cached", "--name-only"}), "b.txt\n");
  // "paths" given as a string instead of an array is refused by the router.
  const std::string wrong = call("stage_files", {{"path", repo.string()}, {"paths", "b.txt"}, {"stage", true}});
  EXPECT_TRUE(wrong.starts_with("error: invalid args `paths` for command `stage_files`: ")) << wrong;
}

}  // namespace

}  // namespace commands_changes_commit_test
