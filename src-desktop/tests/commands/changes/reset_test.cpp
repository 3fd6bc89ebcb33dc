// Previewing and performing resets through the command bodies and the router, against real
// repositories.

#include "commands/changes/reset.hpp"

#include "commands/changes/changes_fixture.hpp"

namespace commands_changes_reset_test {

namespace {

using namespace changes_test;

// Main holds first, second and third; "other" branches off first with one commit of its own. HEAD
// is back on main at third when the repository is opened.
class Reset : public ChangesTest {
 protected:
  Reset() {
    git_test::init_repo(repo);
    write_file(repo / "a.txt", "first\n");
    first = commit_all(repo, "first");
    write_file(repo / "a.txt", "second\n");
    second = commit_all(repo, "second");
    write_file(repo / "later.txt", "only from the third commit on\n");
    third = commit_all(repo, "third");
    run_git(repo, {"checkout", "-q", "-b", "other", first});
    write_file(repo / "other.txt", "other\n");
    other = commit_all(repo, "other");
    run_git(repo, {"checkout", "-q", "main"});
    open(repo);
  }

  std::string preview(const std::string& oid) {
    auto counts = run(commands::preview_reset(core(), repo.string(), oid));
    if (!counts) return "error: " + counts.error();
    // Counts are shown as "N leaving, M gaining": commits that HEAD has and the target lacks, and
    // the other way round.
    return std::to_string(counts->leaving) + " leaving, " + std::to_string(counts->gaining) + " gaining";
  }
  std::string reset(const std::string& oid, model::ResetMode mode) {
    auto text = run(commands::reset_to_commit(core(), repo.string(), oid, mode));
    // A successful reset answers an empty text, so success reads "ok: ".
    if (!text) return "error: " + text.error();
    return "ok: " + *text;
  }

  fs::path repo = folder() / "repo";
  std::string first, second, third, other;
};

TEST_F(Reset, PreviewCountsBothWays) {
  // The prefix for ids refused by their form, before any lookup.
  const std::string not_hash = "error: Could not read the git output: not a commit hash: ";
  struct Case {
    std::string oid;
    std::string answer;
  };
  // Worked numbers from HEAD at third: first leaves second and third behind (2, 0), and other also
  // gains its own commit (2, 1). Uppercase, 65 characters, a non-hex letter, revision syntax and
  // an option are refused by form. Forty "e"s are well formed but name no commit.
  const std::vector<Case> cases{
      {first, "2 leaving, 0 gaining"},
      {second.substr(0, 7), "1 leaving, 0 gaining"},
      {third, "0 leaving, 0 gaining"},
      {other, "2 leaving, 1 gaining"},
      {"ABC", not_hash + "\"ABC\""},
      {std::string(65, 'a'), not_hash + "\"" + std::string(65, 'a') + "\""},
      {"abcg123", not_hash + "\"abcg123\""},
      {"HEAD~1", not_hash + "\"HEAD~1\""},
      {"-x", not_hash + "\"-x\""},
      {std::string(40, 'e'), "error: This commit is not in the repository."},
  };
  for (const auto& c : cases) EXPECT_EQ(preview(c.oid), c.answer) << c.oid;

  const fs::path fresh = folder() / "fresh";
  git_test::init_repo(fresh);
  open(fresh);
  // A repository without commits has nothing to reset.
  auto unborn = run(commands::preview_reset(core(), fresh.string(), first));
  ASSERT_FALSE(unborn);
  EXPECT_EQ(unborn.error(), "There is no commit to reset yet.");
  // A path that was never opened is refused before git is asked.
  auto closed = run(commands::preview_reset(core(), (folder() / "closed").string(), first));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "This repository is not open.");
}

TEST_F(Reset, EachModeMovesWhatItShould) {
  struct Case {
    model::ResetMode mode;
    std::string index_a;  // a.txt in the index afterwards
    std::string file_a;   // a.txt on disk afterwards
  };
  // Soft keeps both the staged and the edited a.txt. Mixed resets the index to first's content but
  // keeps the file. Hard resets both.
  const std::vector<Case> cases{
      {model::ResetMode::soft, "staged", "edited"},
      {model::ResetMode::mixed, "first", "edited"},
      {model::ResetMode::hard, "first", "first"},
  };
  for (const auto& c : cases) {
    // Each round starts at third with a.txt staged as "staged" and then edited to "edited", so
    // index and disk differ.
    run_git(repo, {"reset", "-q", "--hard", third});
    write_file(repo / "a.txt", "staged\n");
    run_git(repo, {"add", "a.txt"});
    write_file(repo / "a.txt", "edited\n");
    // An abbreviated id is resolved: git records the full one.
    EXPECT_EQ(reset(first.substr(0, 7), c.mode), "ok: ");
    EXPECT_EQ(git_test::head_oid(repo), first);
    // The reflog entry holds the full id of first although only seven characters were given.
    EXPECT_EQ(trim(run_git(repo, {"reflog", "-1", "--format=%gs"})), "reset: moving to " + first);
    EXPECT_EQ(trim(run_git(repo, {"show", ":a.txt"})), c.index_a);
    EXPECT_EQ(trim(read_file(repo / "a.txt")), c.file_a);
  }
}

TEST_F(Reset, RefusalsChangeNothing) {
  // Back on the first commit; later.txt is untracked where the third commit has a file.
  run_git(repo, {"reset", "-q", "--hard", first});
  // The untracked file stands where third's tracked later.txt would be written, so a hard reset to
  // third would overwrite it.
  write_file(repo / "later.txt", "my own work\n");
  const std::string before = repo_state(repo);
  // A reset to the commit HEAD already names is refused.
  EXPECT_EQ(reset(first, model::ResetMode::hard), "error: The branch is already at this commit.");
  EXPECT_EQ(reset(third, model::ResetMode::hard),
            "error: Move the untracked or ignored files that block the target before resetting.");
  // Three characters are refused by form, while the seven-character abbreviation above is
  // accepted. Sixty-four "f"s are well formed but not in the repository.
  EXPECT_EQ(reset("abc", model::ResetMode::soft), "error: Could not read the git output: not a commit hash: \"abc\"");
  EXPECT_EQ(reset(std::string(64, 'f'), model::ResetMode::soft), "error: This commit is not in the repository.");
  // None of the refusals changed HEAD, the index or the working files.
  EXPECT_EQ(repo_state(repo), before);

  // A mixed reset leaves working files alone, so the untracked file does not matter.
  EXPECT_EQ(reset(third, model::ResetMode::mixed), "ok: ");
  EXPECT_EQ(read_file(repo / "later.txt"), "my own work\n");
  EXPECT_EQ(git_test::head_oid(repo), third);
}

TEST_F(Reset, NotDuringARebase) {
  run_git(repo, {"checkout", "-q", "-b", "topic", first});
  write_file(repo / "a.txt", "topic\n");
  commit_all(repo, "topic");
  // Topic and main's second commit both change a.txt, so the rebase stops on a conflict and stays
  // in progress.
  ASSERT_NE(try_git(repo, {"rebase", "-q", "main"}).code, 0);
  const std::string before = repo_state(repo);
  for (auto mode : {model::ResetMode::soft, model::ResetMode::mixed, model::ResetMode::hard})
    EXPECT_EQ(reset(first, mode), "error: Finish or abort the merge, rebase, or cherry-pick before resetting.");
  EXPECT_EQ(repo_state(repo), before);
}

TEST_F(Reset, ThroughTheRouter) {
  // The router answers the counts as a JSON object.
  EXPECT_EQ(call("preview_reset", {{"path", repo.string()}, {"oid", first}}), R"({"leaving":2,"gaining":0})");
  // Mode values are lowercase, so "Hard" fails argument parsing and HEAD stays at third.
  const std::string capital = call("reset_to_commit", {{"path", repo.string()}, {"oid", first}, {"mode", "Hard"}});
  EXPECT_TRUE(capital.starts_with("error: invalid args `mode` for command `reset_to_commit`: ")) << capital;
  EXPECT_EQ(git_test::head_oid(repo), third);
  // A successful reset comes back as the JSON empty string.
  EXPECT_EQ(call("reset_to_commit", {{"path", repo.string()}, {"oid", second}, {"mode", "hard"}}), R"("")");
  EXPECT_EQ(git_test::head_oid(repo), second);
  // A number where a string id is expected fails argument parsing; only the fixed start of the
  // message is compared.
  EXPECT_EQ(call("preview_reset", {{"path", repo.string()}, {"oid", 42}}).substr(0, 50),
            "error: invalid args `oid` for command `preview_res");
}

}  // namespace

}  // namespace commands_changes_reset_test
