/*
 * Exercises the merge_branch and rebase_branch commands against a repository that the fixture
 * builds from three branches forked at main's first commit. Each test runs a command, then
 * compares its answer with git's own text and compares the repository state before and after. The
 * rules checked are these: a conflict the command itself caused is aborted and gets a trailing
 * note, a merge or rebase the user already had under way is never aborted, and a refusal changes
 * nothing. RefusingAbort puts a shell wrapper in front of git on PATH so that a failed abort can
 * be observed.
 */
#include "commands/changes/merge_rebase.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <sstream>

#include "commands/changes/branch_fixture.hpp"
#include "support/scoped_env.hpp"

namespace commands_test {
namespace commands_changes_merge_rebase_test {
namespace {

using boost::json::value;
using Text = std::expected<std::string, std::string>;

// main and side change README.md apart; ahead only adds a file, from main's first commit.
class MergeRebaseCommands : public BranchCommandsTest {
 protected:
  // The two branches are created before any commit, so ahead, side and main share one base. side
  // and main then both rewrite README.md, so merging side into main conflicts, while ahead only
  // adds ahead.txt and merges cleanly.
  MergeRebaseCommands() {
    git(repo(), {"branch", "ahead"});
    git(repo(), {"branch", "side"});
    commit_on("ahead", "ahead.txt", "ahead\n");
    commit_on("side", "README.md", "side\n");
    commit_on("main", "README.md", "main\n");
  }

  // Switches back to main afterwards, so every test starts with main checked out.
  void commit_on(const std::string& branch, const std::string& file, const std::string& content) {
    git(repo(), {"switch", "-q", branch});
    git_test::write_file(repo() / file, content);
    git_test::commit_all(repo(), branch);
    git(repo(), {"switch", "-q", "main"});
  }

  // The value is the command's success text and the error is its failure text, both as produced by
  // run.
  Text merge(const std::string& name) { return run(commands::merge_branch(core(), repo(), name)); }
  Text rebase(const std::string& name, const std::string& onto) {
    return run(commands::rebase_branch(core(), repo(), name, onto));
  }

  // MERGE_HEAD exists only while a merge is in progress. rebasing checks both directory names that
  // git uses for an unfinished rebase.
  bool merging() const { return fs::exists(repo() / ".git" / "MERGE_HEAD"); }
  bool rebasing() const {
    return fs::exists(repo() / ".git" / "rebase-merge") || fs::exists(repo() / ".git" / "rebase-apply");
  }
};

// This is git's output when side is merged into main. When the command aborts a conflict it
// caused, it appends a blank line and "The merge was aborted." to this text.
const std::string conflict_text =
    "Auto-merging README.md\nCONFLICT (content): Merge conflict in README.md\n"
    "Automatic merge failed; fix conflicts and then commit the result.";

// main has moved past ahead's base, so a real merge commit is made: its first parent is main's old
// tip and its second is ahead. Merging ahead again finds nothing to do, and a successful merge
// records no telemetry events.
TEST_F(MergeRebaseCommands, MergesAndAnswersGitsText) {
  const std::string main_before = oid_of("main");
  auto merged = merge("ahead");
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_TRUE(merged->starts_with("Merge made by the 'ort' strategy.")) << *merged;
  EXPECT_EQ(trim(git(repo(), {"rev-parse", "HEAD^1", "HEAD^2"})), main_before + "\n" + oid_of("ahead"));
  EXPECT_EQ(outcome(merge("ahead")), "Already up to date.");
  EXPECT_TRUE(telemetry().take_events().empty());
}

// The state snapshot must match afterwards, so the abort leaves no trace of the conflicted merge.
TEST_F(MergeRebaseCommands, AConflictThisMergeLeftIsAborted) {
  const std::string before = state(repo());
  EXPECT_EQ(outcome(merge("side")), failed(conflict_text + "\n\nThe merge was aborted."));
  EXPECT_FALSE(merging());
  EXPECT_EQ(state(repo()), before);
}

// Most of these names are rejected by the command before git runs. "+main" and "nope" pass that
// check and reach git, and git's refusal text is returned as it is. Neither kind of refusal gets
// an abort note, because no merge was ever started.
TEST_F(MergeRebaseCommands, RefusalsWithNothingToAbortAreGitsTextAlone) {
  struct Case {
    std::string name;
    std::string text;
  };
  const Case cases[] = {
      {"-x", "\"-x\" is not a valid name."},
      {"a b", "\"a b\" is not a valid name."},
      {"", "\"\" is not a valid name."},
      {"HEAD", "\"HEAD\" is not a valid name."},
      {"+main", "merge: +main - not something we can merge"},
      {"a:b", "\"a:b\" is not a valid name."},
      {"nope", "merge: nope - not something we can merge"},
  };
  const std::string before = state(repo());
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(merge(c.name)), failed(c.text)) << c.name;
    EXPECT_EQ(state(repo()), before) << c.name;
  }

  // Local changes in the way: git stops before merging, and they stay.
  git_test::write_file(repo() / "README.md", "mine\n");
  // With README.md modified, git stops before touching anything. The local edit survives, and the
  // answer has no abort suffix.
  const std::string dirty = state(repo());
  EXPECT_EQ(outcome(merge("side")),
            failed("error: Your local changes to the following files would be overwritten by merge:\n\tREADME.md\n"
                   "Please commit your changes or stash them before you merge.\nAborting\n"
                   "Merge with strategy ort failed."));
  EXPECT_EQ(state(repo()), dirty);
  EXPECT_EQ(git_test::read_file(repo() / "README.md"), "mine\n");
}

// A merge the user left unfinished holds their resolution: the command must never abort it.
TEST_F(MergeRebaseCommands, TheUsersUnfinishedMergeIsLeftAlone) {
  // staged tells whether the hand resolution is added to the index, which changes the refusal git
  // gives.
  struct Case {
    std::string label;
    bool staged;
    std::string text;
  };
  const Case cases[] = {
      {"unresolved", false,
       "error: Merging is not possible because you have unmerged files.\nhint: Fix them up in the work tree, and then "
       "use 'git add/rm <file>'\nhint: as appropriate to mark resolution and make a commit.\nfatal: Exiting because "
       "of an unresolved conflict."},
      {"resolved", true,
       "fatal: You have not concluded your merge (MERGE_HEAD exists).\nPlease, commit your changes before you merge."},
  };
  // Each case starts a conflicting merge with git directly, outside the command, so the merge
  // belongs to the user. try_git is used because that merge exits with a nonzero code.
  for (const Case& c : cases) {
    ASSERT_NE(git_test::try_git(repo(), {"merge", "--no-edit", "side"}).code, 0);
    git_test::write_file(repo() / "README.md", "resolved by hand\n");
    if (c.staged) git(repo(), {"add", "README.md"});
    const std::string before = state(repo());
    // The command must pass git's refusal through alone. The merge must still be in progress, and
    // the hand-written README.md must be untouched.
    EXPECT_EQ(outcome(merge("ahead")), failed(c.text)) << c.label;
    EXPECT_TRUE(merging()) << c.label;
    EXPECT_EQ(state(repo()), before) << c.label;
    EXPECT_EQ(git_test::read_file(repo() / "README.md"), "resolved by hand\n");
    // Both cases share one repository, so the user's merge is cleared here before the next case
    // starts its own.
    git(repo(), {"merge", "--abort"});
  }
}

// A git on PATH that refuses every abort and passes everything else to the real one.
class RefusingAbort {
 public:
  // Writes a sh script named git into refusing-bin. The script fails with its own message when any
  // argument is --abort, and otherwise execs the real git by absolute path. The real git is
  // resolved before PATH is changed; resolving it afterwards would find the wrapper itself.
  explicit RefusingAbort(const fs::path& folder) {
    const fs::path bin = folder / "refusing-bin";
    fs::create_directories(bin);
    std::ostringstream script;
    script
        << "#!/bin/sh\nfor a in \"$@\"; do\n  if [ \"$a\" = --abort ]; then echo 'error: the abort was refused' >&2; "
           "exit 1; fi\ndone\nexec '"
        << real_git().string() << "' \"$@\"\n";
    // The wrapper must be executable to be found and run as git, so its mode is set to 0755.
    os_test::write_text(bin / "git", script.str());
    ::chmod((bin / "git").c_str(), 0755);
    // refusing-bin is placed ahead of the existing PATH entries, so this wrapper is the git that
    // gets found. Each test confines an instance to a block, so the plain merge --abort after that
    // block is not refused.
    path_.emplace("PATH", bin.string() + ":" + ::getenv("PATH"));
  }

 private:
  // Walks the PATH entries in order and returns the first executable git. For example, with PATH
  // "/usr/local/bin:/usr/bin" it tries /usr/local/bin/git first. It throws if no entry has one.
  static fs::path real_git() {
    std::istringstream dirs(::getenv("PATH"));
    for (std::string dir; std::getline(dirs, dir, ':');)
      if (::access((fs::path(dir) / "git").c_str(), X_OK) == 0) return fs::path(dir) / "git";
    throw std::runtime_error("no git on PATH");
  }
  std::optional<test_support::ScopedEnv> path_;
};

// When the abort itself fails, the answer is the abort's error alone and the conflicted operation
// stays in progress. A later rebase is then refused by git because the merge is still under way,
// and no rebase starts.
TEST_F(MergeRebaseCommands, AFailedAbortAnswersItsOwnFailure) {
  {
    RefusingAbort refusing(folder());
    EXPECT_EQ(outcome(merge("side")), failed("error: the abort was refused"));
    EXPECT_TRUE(merging());
    auto rebased = rebase("ahead", "side");
    ASSERT_FALSE(rebased);  // refused: the merge above is still under way
    EXPECT_FALSE(rebasing());
  }
  git(repo(), {"merge", "--abort"});
  {
    RefusingAbort refusing(folder());
    EXPECT_EQ(outcome(rebase("side", "main")), failed("error: the abort was refused"));
    EXPECT_TRUE(rebasing());
  }
}

// git checks out the branch being rebased, so HEAD ends on ahead. ahead's single commit now sits
// on main's tip, and main itself does not move.
TEST_F(MergeRebaseCommands, RebasesTheBranchOntoTheOther) {
  const std::string main_before = oid_of("main");
  auto rebased = rebase("ahead", "main");
  ASSERT_TRUE(rebased) << rebased.error();
  EXPECT_TRUE(rebased->ends_with("Successfully rebased and updated refs/heads/ahead.")) << *rebased;
  EXPECT_EQ(head_branch(repo()), "ahead");
  EXPECT_EQ(oid_of("ahead^"), main_before);
  EXPECT_EQ(oid_of("main"), main_before);
  EXPECT_EQ(git_test::read_file(repo() / "ahead.txt"), "ahead\n");
}

// side's README.md edit conflicts with main's. The answer keeps git's text, which here ends with
// "side", and adds the abort note.
TEST_F(MergeRebaseCommands, AConflictThisRebaseLeftIsAborted) {
  const std::string side_before = oid_of("side");
  auto rebased = rebase("side", "main");
  ASSERT_FALSE(rebased);
  EXPECT_NE(rebased.error().find("CONFLICT (content): Merge conflict in README.md"), std::string::npos)
      << rebased.error();
  EXPECT_TRUE(rebased.error().ends_with("side\n\nThe rebase was aborted.")) << rebased.error();
  EXPECT_FALSE(rebasing());
  // Git switched to the branch to rebase first; the abort leaves it there, unchanged.
  EXPECT_EQ(head_branch(repo()), "side");
  EXPECT_EQ(oid_of("side"), side_before);
  EXPECT_EQ(git(repo(), {"status", "--porcelain=v1"}), "");
}

// The user's own rebase of side onto main stops at its conflict. The command's rebase must then be
// refused with git's text, carry no abort note, and leave the user's rebase and hand edit in
// place.
TEST_F(MergeRebaseCommands, TheUsersUnfinishedRebaseIsLeftAlone) {
  ASSERT_NE(git_test::try_git(repo(), {"rebase", "main", "side"}).code, 0);
  git_test::write_file(repo() / "README.md", "resolved by hand\n");
  const std::string before = state(repo());
  auto refused = rebase("ahead", "main");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("fatal: It seems that there is already a rebase-merge directory, and\n"))
      << refused.error();
  EXPECT_FALSE(refused.error().ends_with("aborted.")) << refused.error();
  EXPECT_TRUE(rebasing());
  EXPECT_EQ(state(repo()), before);
  EXPECT_EQ(git_test::read_file(repo() / "README.md"), "resolved by hand\n");
}

// The branch name is checked before onto: for "a b" onto "-y", only the name is reported. Names
// that pass the command's check but are not refs get git's "no such branch" or "invalid upstream"
// refusal.
TEST_F(MergeRebaseCommands, RebaseRefusalsChangeNothing) {
  struct Case {
    std::string name;
    std::string onto;
    std::string text;
  };
  const Case cases[] = {
      {"-x", "main", "\"-x\" is not a valid name."},
      {"ahead", "-y", "\"-y\" is not a valid name."},
      {"a b", "-y", "\"a b\" is not a valid name."},
      {"HEAD", "main", "\"HEAD\" is not a valid name."},
      {"ahead", "HEAD", "\"HEAD\" is not a valid name."},
      {"nope", "main", "fatal: no such branch/commit 'nope'"},
      {"ahead", "nope", "fatal: invalid upstream 'nope'"},
      {"ahead", "+main", "fatal: invalid upstream '+main'"},
      {"a:b", "main", "\"a:b\" is not a valid name."},
  };
  const std::string before = state(repo());
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(rebase(c.name, c.onto)), failed(c.text)) << c.name << " onto " << c.onto;
    EXPECT_EQ(state(repo()), before) << c.name << " onto " << c.onto;
  }
  git_test::write_file(repo() / "README.md", "mine\n");
  const std::string dirty = state(repo());
  // An unstaged change makes git refuse to rebase at all, so the dirty state stays exactly as it
  // was.
  EXPECT_EQ(outcome(rebase("ahead", "main")),
            failed("error: cannot rebase: You have unstaged changes.\nerror: Please commit or stash them."));
  EXPECT_EQ(state(repo()), dirty);
}

// Through the router, a failure arrives as a JSON string holding the same text. An unregistered
// path and a missing "onto" key fail before any git command runs.
TEST_F(MergeRebaseCommands, ThroughTheRouter) {
  const std::string path = repo().string();
  EXPECT_EQ(call("merge_branch", {{"path", path}, {"name", "side"}}),
            shell::Answer(std::unexpected(value(conflict_text + "\n\nThe merge was aborted."))));
  auto rebased = call("rebase_branch", {{"path", path}, {"name", "ahead"}, {"onto", "main"}});
  ASSERT_TRUE(rebased) << error_text(rebased);
  EXPECT_EQ(error_text(call("merge_branch", {{"path", (folder() / "elsewhere").string()}, {"name", "side"}})),
            "This repository is not open.");
  EXPECT_EQ(error_text(call("rebase_branch", {{"path", path}, {"name", "ahead"}})),
            "invalid args `onto` for command `rebase_branch`: command rebase_branch missing required key onto");
}

}  // namespace
}  // namespace commands_changes_merge_rebase_test
}  // namespace commands_test
