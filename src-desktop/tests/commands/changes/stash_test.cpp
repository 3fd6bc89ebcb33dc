// Saving, applying, popping and dropping stashes of a real repository with a linked worktree.

#include "commands/changes/stash.hpp"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "commands/changes/changes_fixture.hpp"
#include "git/error.hpp"

namespace commands_changes_stash_test {

namespace {

using namespace changes_test;

class Stash : public ChangesTest {
 protected:
  // Main holds two commits, and the linked worktree is checked out on a new branch, "side". Stash
  // commands get the repository path and, where they act on files, a worktree path.
  Stash() {
    git_test::repo_with_commit(repo);
    write_file(repo / "b.txt", "b\n");
    commit_all(repo, "b");
    run_git(repo, {"worktree", "add", "-q", "-b", "side", linked.string()});
    open(repo);
  }

  static std::string text(const std::expected<std::string, std::string>& outcome) {
    return outcome ? *outcome : "error: " + outcome.error();
  }
  std::string save(model::StashInput input, const fs::path& worktree) {
    return text(run(commands::save_stash(core(), repo.string(), worktree.string(), std::move(input))));
  }
  // Saves in the main worktree.
  std::string save(model::StashInput input) { return save(std::move(input), repo); }
  std::string apply(const std::string& oid, bool pop, const fs::path& worktree) {
    return text(run(commands::apply_stash(core(), repo.string(), worktree.string(), oid, pop)));
  }
  // Dropping takes no worktree: the stash list belongs to the repository.
  std::string drop(const std::string& oid) { return text(run(commands::drop_stash(core(), repo.string(), oid))); }

  // Commit ids of the stashes, newest first.
  std::vector<std::string> stashes() {
    std::vector<std::string> out;
    // %H lists full commit ids, one per line, with stash@{0} first.
    std::istringstream listed(run_git(repo, {"stash", "list", "--format=%H"}));
    for (std::string line; std::getline(listed, line);) out.push_back(line);
    return out;
  }
  // Porcelain output is empty for a clean worktree.
  std::string status(const fs::path& worktree) { return run_git(worktree, {"status", "--porcelain"}); }
  // A staged change, an unstaged one and an untracked file.
  void change(const fs::path& worktree) {
    // README.md is staged, b.txt is changed but not staged, and u.txt is untracked, so each option
    // has something to take or leave.
    write_file(worktree / "README.md", "staged\n");
    run_git(worktree, {"add", "README.md"});
    write_file(worktree / "b.txt", "unstaged\n");
    write_file(worktree / "u.txt", "untracked\n");
  }

  fs::path repo = folder() / "repo";
  fs::path linked = folder() / "linked";
};

TEST_F(Stash, SaveTakesWhatTheOptionsSay) {
  struct Case {
    std::string name;
    model::StashInput input;
    std::string left;     // status afterwards
    std::string subject;  // start of the stash's subject
    int parents;          // 3 when untracked files went into the stash
  };
  // Input fields in order: message, include untracked, keep index, staged only. A message is
  // trimmed, and a blank one counts as none. Staged only takes just README.md even when untracked
  // files are asked for. Keeping the index leaves README.md staged while b.txt's edit goes into
  // the stash.
  const std::vector<Case> cases{
      {"plain", {std::nullopt, false, false, false}, "?? u.txt\n", "WIP on main:", 2},
      {"message trimmed", {"  my note \n", false, false, false}, "?? u.txt\n", "On main: my note", 2},
      {"blank message", {" \t ", false, false, false}, "?? u.txt\n", "WIP on main:", 2},
      {"untracked too", {std::nullopt, true, false, false}, "", "WIP on main:", 3},
      {"staged only wins over untracked", {std::nullopt, true, false, true}, " M b.txt\n?? u.txt\n", "WIP on main:", 2},
      {"index kept", {std::nullopt, false, true, false}, "M  README.md\n?? u.txt\n", "WIP on main:", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The hard reset, the clean and the stash clear put every round back to a clean worktree with
    // no stashes, so stash@{0} is this round's stash.
    run_git(repo, {"reset", "-q", "--hard"});
    run_git(repo, {"clean", "-fdq"});
    run_git(repo, {"stash", "clear"});
    change(repo);
    const std::string answer = save(c.input);
    EXPECT_TRUE(answer.starts_with("Saved working directory and index state")) << answer;
    EXPECT_EQ(status(repo), c.left);
    EXPECT_EQ(stashes().size(), 1u);
    EXPECT_TRUE(run_git(repo, {"log", "-1", "--format=%s", "stash@{0}"}).starts_with(c.subject));
    const std::string parents = git_test::trim(run_git(repo, {"log", "-1", "--format=%P", "stash@{0}"}));
    // The count of parents is the number of spaces plus one. A third parent appears only when
    // untracked files were stored.
    EXPECT_EQ(std::ranges::count(parents, ' ') + 1, c.parents);
  }
  // The other worktree was never touched.
  EXPECT_EQ(status(linked), "");
}

TEST_F(Stash, SaveWithNothingToTakeSaysSoAndChangesNothing) {
  const std::string nothing = "error: There are no changes to stash with these options.";
  // A clean worktree gives this answer, and so does one with only an untracked file when untracked
  // files are not asked for.
  EXPECT_EQ(save({std::nullopt, false, false, false}), nothing);
  write_file(repo / "u.txt", "untracked\n");
  EXPECT_EQ(save({std::nullopt, false, false, false}), nothing);  // git succeeds and saves nothing
  write_file(repo / "b.txt", "unstaged\n");
  const std::string before = repo_state(repo);
  // With staged only and nothing staged, git fails, yet the answer is the same. A message with an
  // embedded NUL is refused.
  EXPECT_EQ(save({std::nullopt, false, false, true}), nothing);  // git fails: nothing staged
  EXPECT_EQ(save({std::string("a\0b", 3), false, false, false}), "error: The message cannot contain NUL.");
  EXPECT_EQ(repo_state(repo), before);
  EXPECT_TRUE(stashes().empty());
}

TEST_F(Stash, SaveNamesTheIndexLockThatStoppedGit) {
  // Git stops without a word when the index is locked; the answer names the lock instead of the
  // exit status.
  change(repo);
  // Canonical, so the expected path matches the one the answer names.
  const fs::path lock = fs::canonical(repo) / ".git" / "index.lock";
  write_file(lock, "");
  const std::string before = repo_state(repo);
  EXPECT_EQ(save({std::nullopt, false, false, false}),
            "error: Another Git process is using this worktree: \"" + lock.string() +
                "\" exists. If no Git process is running, delete that file and try again.");
  EXPECT_EQ(repo_state(repo), before);
  EXPECT_TRUE(stashes().empty());

  // A linked worktree has its own index and lock.
  change(linked);
  // A linked worktree's index lock lives under the repository's git folder, not in the worktree,
  // so git is asked for its absolute path.
  const fs::path linked_lock = fs::path(git_test::trim(
      run_git(linked, {"rev-parse", "--path-format=absolute", "--git-path", "index.lock"})));
  write_file(linked_lock, "");
  EXPECT_EQ(save({std::nullopt, false, false, false}, linked),
            "error: Another Git process is using this worktree: \"" + linked_lock.string() +
                "\" exists. If no Git process is running, delete that file and try again.");

  // Only the main worktree's lock is removed; its save then succeeds although the linked lock is
  // still there, so each worktree is judged by its own lock.
  fs::remove(lock);
  EXPECT_TRUE(save({std::nullopt, false, false, false}).starts_with("Saved working directory")) << "the lock is gone";
}

TEST_F(Stash, SaveAndApplyActOnTheNamedWorktreeOnly) {
  change(linked);
  // Through the router, the stash is taken from the linked worktree, untracked file included,
  // leaving it clean.
  EXPECT_TRUE(call("save_stash", {{"path", repo.string()},
                                  {"worktree", linked.string()},
                                  {"input", {{"includeUntracked", true}, {"keepIndex", false}, {"stagedOnly", false}}}})
                  .starts_with("\"Saved working directory"));
  EXPECT_EQ(status(linked), "");
  const std::string oid = stashes().at(0);

  EXPECT_FALSE(apply(oid, false, linked).starts_with("error: "));
  // Applying restores the staged change as staged, the unstaged one as unstaged and the untracked
  // file.
  EXPECT_EQ(status(linked), "M  README.md\n M b.txt\n?? u.txt\n");
  // The main worktree was never touched.
  EXPECT_EQ(status(repo), "");

  const std::string elsewhere = (folder() / "elsewhere").string();
  // An unknown folder, the linked path with a trailing slash and a bare relative name are all
  // refused: only a worktree's exact path is accepted.
  for (const std::string& worktree : {elsewhere, linked.string() + "/", std::string("linked")}) {
    EXPECT_EQ(save({std::nullopt, true, false, false}, worktree), "error: This worktree is not part of the open repository.");
    EXPECT_EQ(apply(oid, true, worktree), "error: This worktree is not part of the open repository.");
  }
  // The linked worktree's path is not the opened repository, so dropping through it is refused and
  // the stash stays.
  EXPECT_EQ(text(run(commands::drop_stash(core(), linked.string(), oid))), "error: This repository is not open.");
  EXPECT_EQ(stashes(), std::vector<std::string>{oid});
}

TEST_F(Stash, ApplyPopAndDropFollowTheCommitIdWhereverItMoved) {
  write_file(repo / "a.txt", "first\n");
  run_git(repo, {"stash", "push", "-q", "--include-untracked", "-m", "first"});
  const std::string first = stashes().at(0);
  write_file(repo / "b.txt", "second\n");
  run_git(repo, {"stash", "push", "-q", "-m", "second"});
  const std::string second = stashes().at(0);
  // The second push moved the first stash from stash@{0} to stash@{1}, so applying by position
  // would now reach the wrong one.
  ASSERT_EQ(stashes(), (std::vector<std::string>{second, first}));  // the first is now stash@{1}

  // Applying by commit id finds the first stash at its new place. b.txt keeps its committed
  // content, showing the second stash was not applied, and applying leaves the list as it was.
  EXPECT_FALSE(apply(first, false, repo).starts_with("error: "));
  EXPECT_EQ(read_file(repo / "a.txt"), "first\n");
  EXPECT_EQ(read_file(repo / "b.txt"), "b\n");
  EXPECT_EQ(stashes(), (std::vector<std::string>{second, first}));

  run_git(repo, {"clean", "-fdq"});
  // Popping by id applies the first stash and removes only that one from the list.
  EXPECT_FALSE(apply(first, true, repo).starts_with("error: "));
  EXPECT_EQ(stashes(), std::vector<std::string>{second});

  run_git(repo, {"stash", "push", "-q", "--include-untracked", "-m", "third"});
  const std::string third = stashes().at(0);
  // The second stash has moved again, under the third, and the router drops it by id.
  EXPECT_FALSE(call("drop_stash", {{"path", repo.string()}, {"oid", second}}).starts_with("\"error"));
  EXPECT_EQ(stashes(), std::vector<std::string>{third});
  // Dropping an id that is no longer in the list gives the refresh message.
  EXPECT_EQ(drop(second), "error: This stash no longer exists. Refresh and try again.");
}

TEST_F(Stash, StashIdsFromOutsideChangeNothing) {
  write_file(repo / "a.txt", "a\n");
  run_git(repo, {"stash", "push", "-q", "--include-untracked"});
  const std::string oid = stashes().at(0);
  // An uppercase copy of a real stash id.
  std::string upper = oid;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string gone = "error: This stash no longer exists. Refresh and try again.";
  const auto bad = [](const std::string& id) {
    return "error: Could not read the git output: not a commit hash: " + git::quoted(id);
  };
  struct Case {
    std::string oid;
    std::string answer;
  };
  // Malformed ids and revision syntax are refused by form. An abbreviated id, the uppercase id and
  // a real commit that is not a stash are well formed but match no stash.
  const std::vector<Case> cases{
      {"abc", bad("abc")},
      {std::string(65, 'a'), bad(std::string(65, 'a'))},
      {"g123", bad("g123")},
      {"", bad("")},
      {"stash@{0}", bad("stash@{0}")},
      {"-1234", bad("-1234")},
      {oid.substr(0, 7), gone},  // abbreviated: only the whole id names a stash
      {upper, gone},
      {git_test::head_oid(repo), gone},
  };
  const std::string before = repo_state(repo);
  for (const auto& c : cases) {
    EXPECT_EQ(drop(c.oid), c.answer) << c.oid;
    EXPECT_EQ(apply(c.oid, true, repo), c.answer) << c.oid;
    // No case, whether dropping or popping, changed the repository.
    EXPECT_EQ(repo_state(repo), before) << c.oid;
  }
}

}  // namespace

}  // namespace commands_changes_stash_test
