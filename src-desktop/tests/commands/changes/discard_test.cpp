// Discards and their undo through the command bodies and the router: the worktree accepted by
// check_worktree, git run in that worktree, stores in the application data folder.

#include "commands/changes/discard.hpp"

#include <chrono>
#include <iterator>
#include <sstream>
#include <thread>

#include "commands/changes/changes_fixture.hpp"
#include "commands/helpers.hpp"
#include "support/patterns.hpp"

namespace commands_changes_discard_test {

namespace {

using namespace changes_test;

// The shared refusal text when a requested path is not among the worktree's current unstaged
// changes. It covers unchanged, ignored, staged-only, symlinked and unrecorded paths, and also an
// undo token sent to a worktree other than the one it came from.
const std::string changed_text = "The file list changed. Refresh and try again.";

class Discard : public ChangesTest {
 protected:
  // The members repo and linked are initialized before this body runs, even though they are
  // declared below it. The linked worktree can only be added after the first commit, because its
  // new branch feature starts from that commit.
  Discard() {
    git_test::init_repo(repo);
    write_file(repo / "tracked.txt", "original\n");
    write_file(repo / "other.txt", "other\n");
    write_file(repo / ".gitignore", "*.log\n");
    commit_all(repo, "first");
    run_git(repo, {"worktree", "add", "-q", "-b", "feature", linked.string()});
    open(repo);
  }

  // Folds success and failure into one string: JSON on success, or the message prefixed with
  // "error: ". This lets a test compare either outcome with a single EXPECT_EQ.
  std::string discard(std::vector<std::string> paths, const fs::path& worktree) {
    auto result = run(commands::discard_changes(core(), repo.string(), worktree.string(), std::move(paths)));
    return result ? model::to_json(*result) : "error: " + result.error();
  }
  // Uses the main worktree, so both the repository and the worktree arguments are repo.
  std::string discard(std::vector<std::string> paths) { return discard(std::move(paths), repo); }
  std::string discard_all(const fs::path& worktree) {
    auto result = run(commands::discard_all_changes(core(), repo.string(), worktree.string()));
    return result ? model::to_json(*result) : "error: " + result.error();
  }
  // Keeps the raw expected so a test can read the sorted path list and the undo token, which it
  // needs for later undo calls.
  std::expected<model::DiscardResult, std::string> discarded(std::vector<std::string> paths,
                                                             const fs::path& worktree) {
    return run(commands::discard_changes(core(), repo.string(), worktree.string(), std::move(paths)));
  }
  // The token must come from an earlier discard. The paths are the ones the caller expects that
  // discard to have recorded.
  std::string undo(const model::DiscardUndo& token, std::vector<std::string> paths, const fs::path& worktree) {
    auto undone = run(commands::undo_discard(core(), repo.string(), worktree.string(), token, std::move(paths)));
    return undone ? model::to_json(*undone) : "error: " + undone.error();
  }

  fs::path repo = folder() / "repo";
  // Does not exist until the constructor runs git worktree add. It sits beside repo, not inside
  // it.
  fs::path linked = folder() / "linked";
};

TEST_F(Discard, ALinkedWorktreeIsDiscardedAndUndoneInPlace) {
  write_file(linked / "tracked.txt", "linked edit\n");
  write_file(linked / "b new.txt", "untracked\n");
  write_file(repo / "tracked.txt", "main edit\n");

  // The untracked "b new.txt" and the edited tracked.txt are discarded together. The answer lists
  // them sorted, not in request order.
  auto result = discarded({"tracked.txt", "b new.txt"}, linked);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->paths, (std::vector<std::string>{"b new.txt", "tracked.txt"}));
  ASSERT_TRUE(result->undo);
  // The store is a random UUID that names its own folder under the data folder's discard
  // directory.
  EXPECT_TRUE(test_support::is_uuid_v4(result->undo->store))
      << result->undo->store;
  EXPECT_TRUE(fs::is_directory(data() / "discard" / result->undo->store));
  EXPECT_EQ(read_file(linked / "tracked.txt"), "original\n");
  EXPECT_FALSE(fs::exists(linked / "b new.txt"));
  EXPECT_EQ(read_file(repo / "tracked.txt"), "main edit\n");  // another worktree is left alone

  // The token of one worktree sent for another is refused.
  EXPECT_EQ(undo(*result->undo, {"tracked.txt"}, repo), "error: " + changed_text);
  EXPECT_EQ(read_file(repo / "tracked.txt"), "main edit\n");
  // A path the discard did not record: nothing is restored.
  EXPECT_EQ(undo(*result->undo, {"tracked.txt", "other.txt"}, linked), "error: " + changed_text);
  EXPECT_EQ(read_file(linked / "tracked.txt"), "original\n");

  // Both recorded paths still hold what the discard left, so both are restored.
  EXPECT_EQ(undo(*result->undo, result->paths, linked), R"({"restored":2,"kept":0})");
  EXPECT_EQ(read_file(linked / "tracked.txt"), "linked edit\n");
  EXPECT_EQ(read_file(linked / "b new.txt"), "untracked\n");
  // Done once: the files now differ from what the discard left, so a second undo keeps them.
  EXPECT_EQ(undo(*result->undo, result->paths, linked), R"({"restored":0,"kept":2})");
}

TEST_F(Discard, OutsideValuesAreRefusedAndChangeNothing) {
  // A folder reached through a link: the file below it changed, but git lists it by its own path.
  write_file(repo / "sub" / "f.txt", "f\n");
  // Commits sub/f.txt so that its later edit shows up as a tracked change under sub/, never under
  // via/.
  commit_all(repo, "sub");
  write_file(repo / "sub" / "f.txt", "changed\n");
  fs::create_directory_symlink("sub", repo / "via");
  fs::create_directory_symlink(linked, folder() / "linked-link");
  write_file(repo / "tracked.txt", "edit\n");
  write_file(repo / "staged.txt", "staged only\n");
  run_git(repo, {"add", "staged.txt"});
  write_file(repo / "debug.log", "ignored\n");
  write_file(linked / "tracked.txt", "linked edit\n");
  const fs::path stranger = folder() / "stranger";
  git_test::repo_with_commit(stranger);

  // One refused request: the worktree string, the paths, and the exact answer expected.
  struct Case {
    std::string worktree;
    std::vector<std::string> paths;
    std::string answer;
  };
  const std::string not_part = "error: This worktree is not part of the open repository.";
  // Grouped by which check refuses them. Malformed paths get "is not a path" before git runs.
  // Well-formed paths that are not current unstaged changes get changed_text. Worktree spellings
  // other than a known worktree's own path (a symlink, a trailing slash, a foreign repository, a
  // ".." form, an empty string) get not_part. The NUL case gives the length 13 explicitly (11 for
  // "tracked.txt", plus the NUL and "x"), because a plain literal would end at the NUL.
  const std::vector<Case> cases{
      {repo.string(), {}, "error: Select at least one file."},
      {repo.string(), {"../x"}, "error: \"../x\" is not a path in the repository."},
      {repo.string(), {"/etc/hosts"}, "error: \"/etc/hosts\" is not a path in the repository."},
      {repo.string(), {"./tracked.txt"}, "error: \"./tracked.txt\" is not a path in the repository."},
      {repo.string(), {std::string("tracked.txt\0x", 13)}, "error: \"tracked.txt\\0x\" is not a path in the repository."},
      {repo.string(), {"tracked.txt", "a/../b"}, "error: \"a/../b\" is not a path in the repository."},
      {repo.string(), {".git/config"}, "error: " + changed_text},
      {repo.string(), {"-x"}, "error: " + changed_text},
      {repo.string(), {"staged.txt"}, "error: " + changed_text},
      {repo.string(), {"debug.log"}, "error: " + changed_text},
      {repo.string(), {"other.txt"}, "error: " + changed_text},
      {repo.string(), {"via/f.txt"}, "error: " + changed_text},
      {(folder() / "linked-link").string(), {"tracked.txt"}, not_part},
      {repo.string() + "/", {"tracked.txt"}, not_part},
      {stranger.string(), {"README.md"}, not_part},
      {(linked / "..").string(), {"tracked.txt"}, not_part},
      {"", {"tracked.txt"}, not_part},
  };
  // Snapshots taken once. Every case must leave both worktrees exactly as they were.
  const std::string before = repo_state(repo);
  const std::string linked_before = repo_state(linked);
  for (const auto& c : cases) {
    // The streamed worktree and first path identify which case failed.
    EXPECT_EQ(discard(c.paths, c.worktree), c.answer) << c.worktree << " " << (c.paths.empty() ? "" : c.paths[0]);
    EXPECT_EQ(repo_state(repo), before);
    EXPECT_EQ(repo_state(linked), linked_before);
  }
  // No refused request created even the parent folder for stores.
  EXPECT_FALSE(fs::exists(data() / "discard"));

  // The repository itself must be open, and a worktree under removal is left alone.
  auto closed = run(commands::discard_all_changes(core(), stranger.string(), stranger.string()));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "This repository is not open.");
  // While this reservation lives, the linked worktree counts as being removed, and every command
  // below is refused for it.
  commands::WorktreeRemovals removals(core());
  ASSERT_TRUE(removals.reserve(linked));
  EXPECT_EQ(discard_all(linked), "error: This worktree is being removed. Wait for deletion to finish.");
  EXPECT_EQ(discard({"tracked.txt"}, linked), "error: This worktree is being removed. Wait for deletion to finish.");
  // The token is made up, yet the answer is the removal refusal. The removal check is therefore
  // reported ahead of anything about the token.
  EXPECT_EQ(undo({"0f8fad5b-d9cb-469f-a165-70867728950e", "abcd"}, {"tracked.txt"}, linked),
            "error: This worktree is being removed. Wait for deletion to finish.");
  EXPECT_EQ(repo_state(linked), linked_before);
}

TEST_F(Discard, HostileNamesAreDiscardedLiterally) {
  // Names that git would otherwise read as options, pathspec magic or globs.
  const std::vector<std::string> names{"-x", "a b", "star*", "--force", ":(glob)**"};
  for (const auto& name : names) write_file(repo / name, "untracked " + name + "\n");
  // Matches the glob "star*" but is never named literally, so its survival shows each path is
  // passed literally.
  write_file(repo / "starry", "matched by a pattern, never by a literal name\n");
  write_file(repo / "tracked.txt", "edit\n");
  // "-x" is asked for twice but appears once in the answer. Byte order puts "--force" before "-x"
  // before ":(glob)**" before "a b".
  auto result = discarded({"star*", "-x", "a b", "--force", ":(glob)**", "tracked.txt", "-x"}, repo);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->paths, (std::vector<std::string>{"--force", "-x", ":(glob)**", "a b", "star*", "tracked.txt"}));
  for (const auto& name : names) EXPECT_FALSE(fs::exists(repo / name)) << name;
  EXPECT_EQ(read_file(repo / "starry"), "matched by a pattern, never by a literal name\n");
  EXPECT_EQ(read_file(repo / "tracked.txt"), "original\n");
}

TEST_F(Discard, UntrackedFilesAreCleanedInGroupsOfTwoHundred) {
  std::vector<std::string> paths;
  for (int i = 0; i < 450; ++i) {
    char name[32];
    // Zero padding makes string order match numeric order, from u/000.txt to u/449.txt.
    std::snprintf(name, sizeof name, "u/%03d.txt", i);
    write_file(repo / name, "x");
    paths.emplace_back(name);
  }
  // Reversed input, so the sorted answer and the grouping cannot just echo the request order.
  std::reverse(paths.begin(), paths.end());
  const fs::path trace = folder() / "trace";
  {
    // Git's own record of each command it runs.
    test_support::ScopedEnv tracing("GIT_TRACE", trace.string());
    // The trace file is written while GIT_TRACE is set. The scope ends before the trace is read.
    auto result = discarded(paths, repo);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->paths.size(), 450u);
    EXPECT_TRUE(std::is_sorted(result->paths.begin(), result->paths.end()));
  }
  std::vector<std::pair<std::string, std::string>> groups;  // (first, last) of each clean
  std::istringstream lines(read_file(trace));
  for (std::string line; std::getline(lines, line);) {
    // Only git clean lines matter. The names follow " -- ", and none contains a space, so
    // splitting on whitespace recovers them exactly.
    const auto at = line.find("built-in: git clean -f -q -- ");
    if (at == std::string::npos) continue;
    std::istringstream words(line.substr(line.find(" -- ", at) + 4));
    std::vector<std::string> group{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
    groups.emplace_back(group.front(), group.back() + " of " + std::to_string(group.size()));
  }
  // 450 sorted names split as 200 + 200 + 50, each clean taking a consecutive run.
  EXPECT_EQ(groups, (std::vector<std::pair<std::string, std::string>>{
                        {"u/000.txt", "u/199.txt of 200"}, {"u/200.txt", "u/399.txt of 200"}, {"u/400.txt", "u/449.txt of 50"}}));
  EXPECT_FALSE(fs::exists(repo / "u" / "000.txt"));
  EXPECT_FALSE(fs::exists(repo / "u" / "449.txt"));
}

TEST_F(Discard, ARenameTargetIsRestoredAloneAndStagedOnlyChangesAreRefused) {
  // A staged rename followed by an edit, so moved.txt differs from the index in its working file.
  run_git(repo, {"mv", "other.txt", "moved.txt"});
  write_file(repo / "moved.txt", "moved and edited\n");
  auto result = discarded({"moved.txt"}, repo);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->paths, std::vector<std::string>{"moved.txt"});
  // The working file goes back to the index content, which is other.txt's committed text. The old
  // name is not brought back.
  EXPECT_EQ(read_file(repo / "moved.txt"), "other\n");
  EXPECT_FALSE(fs::exists(repo / "other.txt"));
  // R100 shows the staged rename survives unchanged: the discard touched only the working file.
  EXPECT_EQ(run_git(repo, {"diff", "--cached", "--name-status", "-M"}), "R100\tother.txt\tmoved.txt\n");
  // Only staged now: there is nothing in the working file to discard.
  EXPECT_EQ(discard({"moved.txt"}), "error: " + changed_text);
}

TEST_F(Discard, WithoutAStoreTheDiscardStillHappens) {
  // The stores' folder cannot be made: a file holds its name.
  write_file(data() / "discard", "not a folder\n");
  // An unstaged edit that the discard must still undo, even though no store can be made.
  write_file(repo / "tracked.txt", "edit\n");
  // A null undo token is how a discard with no store is reported.
  EXPECT_EQ(discard({"tracked.txt"}), R"({"paths":["tracked.txt"],"undo":null})");
  EXPECT_EQ(read_file(repo / "tracked.txt"), "original\n");
}

TEST_F(Discard, DiscardAllKeepsIgnoredFilesAndTheirProtection) {
  // A staged rename, whose two ends both count as changes for discard all.
  run_git(repo, {"mv", "other.txt", "renamed.txt"});
  write_file(repo / "tracked.txt", "edit\n");
  write_file(repo / "fresh" / "new.txt", "new\n");
  write_file(repo / "debug.log", "ignored, kept\n");
  auto result = run(commands::discard_all_changes(core(), repo.string(), repo.string()));
  ASSERT_TRUE(result) << result.error();
  // Both ends of the rename, the untracked folder's file and the edited file are listed. The
  // ignored debug.log is not.
  EXPECT_EQ(result->paths, (std::vector<std::string>{"fresh/new.txt", "other.txt", "renamed.txt", "tracked.txt"}));
  EXPECT_EQ(read_file(repo / "debug.log"), "ignored, kept\n");
  // The whole untracked folder is gone, not just its file.
  EXPECT_FALSE(fs::exists(repo / "fresh"));
  ASSERT_TRUE(result->undo);
  // All four paths are still as discard all left them, so undo restores every one.
  EXPECT_EQ(undo(*result->undo, result->paths, repo), R"({"restored":4,"kept":0})");
  EXPECT_EQ(read_file(repo / "fresh" / "new.txt"), "new\n");

  // The linked worktree has no changes of its own; the main worktree's changes do not count for
  // it.
  EXPECT_EQ(discard_all(linked), "error: There are no changes to discard.");

  // HEAD has a file where an ignored file now lies: refused before anything is reset.
  run_git(linked, {"rm", "-q", "--cached", "tracked.txt"});
  write_file(linked / ".gitignore", "*.log\ntracked.txt\n");
  write_file(linked / "tracked.txt", "ignored now, and mine\n");
  std::string before = repo_state(linked);
  EXPECT_EQ(discard_all(linked), "error: Move the untracked or ignored files that block the target before resetting.");
  EXPECT_EQ(repo_state(linked), before);

  // An untracked file that is not ignored at such a place does not stop it.
  write_file(linked / ".gitignore", "*.log\n");
  // With the ignore rule gone, the same file is plainly untracked, and the reset replaces it with
  // HEAD's content.
  auto reset = run(commands::discard_all_changes(core(), repo.string(), linked.string()));
  ASSERT_TRUE(reset) << reset.error();
  EXPECT_EQ(read_file(linked / "tracked.txt"), "original\n");
}

TEST_F(Discard, DiscardAllRefusals) {
  const fs::path fresh = folder() / "fresh";
  git_test::init_repo(fresh);
  write_file(fresh / "a.txt", "a\n");
  open(fresh);
  // The repository has no commit yet, so there is nothing to reset to.
  auto unborn = run(commands::discard_all_changes(core(), fresh.string(), fresh.string()));
  ASSERT_FALSE(unborn);
  EXPECT_EQ(unborn.error(), "There is no commit to go back to yet. Discard files one at a time.");
  // One file at a time works without commits.
  auto one = run(commands::discard_changes(core(), fresh.string(), fresh.string(), {"a.txt"}));
  ASSERT_TRUE(one) << one.error();
  EXPECT_FALSE(fs::exists(fresh / "a.txt"));

  // main and side both change tracked.txt from the same parent, so merging main into side must
  // conflict. A nonzero exit is required before the refusals below.
  write_file(repo / "tracked.txt", "main\n");
  commit_all(repo, "main");
  run_git(repo, {"checkout", "-q", "-b", "side", "HEAD~1"});
  write_file(repo / "tracked.txt", "side\n");
  commit_all(repo, "side");
  ASSERT_NE(try_git(repo, {"merge", "-q", "main"}).code, 0);
  const std::string before = repo_state(repo);
  // During a merge, discard all and the per-file discard of a conflicted path are refused with
  // different messages. Neither changes anything.
  EXPECT_EQ(discard_all(repo), "error: Finish or abort the merge, rebase, or cherry-pick before discarding everything.");
  EXPECT_EQ(discard({"tracked.txt"}), "error: Resolve the conflicts before discarding here.");
  EXPECT_EQ(repo_state(repo), before);
}

TEST_F(Discard, UndoRefusals) {
  write_file(repo / "tracked.txt", "edit\n");
  auto first = discarded({"tracked.txt"}, repo);
  ASSERT_TRUE(first && first->undo);
  // A store name that is not a store id is refused before any folder is read.
  EXPECT_EQ(undo({"../../etc", first->undo->tree}, {"tracked.txt"}, repo),
            "error: Could not read the git output: not a discard store: \"../../etc\"");
  // Undo paths go through the same check as discard paths.
  EXPECT_EQ(undo(*first->undo, {"../x"}, repo), "error: \"../x\" is not a path in the repository.");

  // Twenty newer discards prune the first store.
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(12));  // distinct folder times
    write_file(repo / "tracked.txt", "edit " + std::to_string(i) + "\n");
    auto later = discarded({"tracked.txt"}, repo);
    ASSERT_TRUE(later && later->undo);
  }
  // The twenty later stores pushed the first one out, so its token is dead.
  EXPECT_EQ(undo(*first->undo, {"tracked.txt"}, repo), "error: This discard can no longer be undone.");
  // The last of the twenty discards left the committed text. The failed undo did not change it.
  EXPECT_EQ(read_file(repo / "tracked.txt"), "original\n");
}

TEST_F(Discard, ThroughTheRouter) {
  write_file(repo / "tracked.txt", "edit\n");
  // Arguments arrive as JSON through the router, not as C++ values.
  const std::string answer =
      call("discard_changes", {{"path", repo.string()}, {"worktree", repo.string()}, {"paths", boost::json::array{"tracked.txt"}}});
  // Capture 1 is the store UUID (36 characters) and capture 2 is the tree id (40 hex digits).
  const auto token = test_support::full_match_groups(
      answer, R"re(\{"paths":\["tracked.txt"\],"undo":\{"store":"([0-9a-f-]{36})","tree":"([0-9a-f]{40})"\}\})re");
  ASSERT_TRUE(token) << answer;
  EXPECT_EQ(read_file(repo / "tracked.txt"), "original\n");

  // The token is rebuilt from the captured text, the same way a caller would send it back.
  const boost::json::object undo{{"store", (*token)[1]}, {"tree", (*token)[2]}};
  EXPECT_EQ(call("undo_discard", {{"path", repo.string()}, {"worktree", repo.string()}, {"undo", undo},
                                  {"paths", boost::json::array{"tracked.txt"}}}),
            R"({"restored":1,"kept":0})");
  EXPECT_EQ(read_file(repo / "tracked.txt"), "edit\n");

  // An undo object without its tree is rejected while the arguments are decoded.
  const std::string partial = call("undo_discard", {{"path", repo.string()}, {"worktree", repo.string()},
                                                    {"undo", boost::json::object{{"store", (*token)[1]}}},
                                                    {"paths", boost::json::array{}}});
  EXPECT_TRUE(partial.starts_with("error: invalid args `undo` for command `undo_discard`: ")) << partial;
  // worktree is a required argument; without it the router refuses.
  const std::string no_worktree = call("discard_all_changes", {{"path", repo.string()}});
  EXPECT_TRUE(no_worktree.starts_with("error: invalid args `worktree` for command `discard_all_changes`: "))
      << no_worktree;
  // The earlier undo brought the edit back, so discard all finds exactly that one file.
  const std::string all = call("discard_all_changes", {{"path", repo.string()}, {"worktree", repo.string()}});
  EXPECT_TRUE(test_support::full_match(all, R"re(\{"paths":\["tracked.txt"\],"undo":\{"store":"[0-9a-f-]{36}","tree":"[0-9a-f]{40}"\}\})re"))
      << all;
  EXPECT_EQ(read_file(repo / "tracked.txt"), "original\n");
}

}  // namespace

}  // namespace commands_changes_discard_test
