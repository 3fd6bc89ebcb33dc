/*
 * Exercises how the chat frame places a thread: resolving it to a worktree for live use
 * (chat_thread) and for reading its history (chat_history_thread), listing and checking a
 * project's threads, listing a project's worktrees, and minting command ids. The ChatFrame fixture
 * adds linked worktrees with git and wraps each command in run, so each case compares either a
 * worktree path or the exact refusal text. Many cases depend on the worktree history that
 * project_worktrees saves as worktree-projects.json in the data folder. A thread whose worktree
 * was listed once stays readable after git removes that worktree; one never listed does not.
 */
#include "commands/chat/frame.hpp"

#include "support/agent_error.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "agent/engine/contract/thread_shell.hpp"
#include "commands/chat/extras_fixture.hpp"
#include "commands/chat_fixture.hpp"
#include "commands/helpers.hpp"
#include "git/runner.hpp"
#include "projects/worktree_projects.hpp"
#include "support/patterns.hpp"

namespace commands {
namespace commands_chat_frame_test {
namespace {

namespace fs = std::filesystem;
namespace history = projects::worktree_projects;
using git_test::git;

// Resolves threads through chat_thread and chat_history_thread and reduces each answer to its
// worktree path, so cases compare paths or error text.
class ChatFrame : public commands_test::ChatFixture {
 protected:
  // A linked worktree of repo() on a new branch.
  fs::path add_worktree(const std::string& name, const std::string& branch) {
    const fs::path path = folder() / name;
    git(repo(), {"worktree", "add", "-q", "-b", branch, path.string()});
    return path;
  }

  // For a non-bare repository the listing reports the main worktree's .git folder as the common
  // dir, and the history is keyed by it.
  std::string common_dir() { return (repo() / ".git").string(); }

  std::expected<fs::path, std::string> live(const std::string& thread_id) {
    auto place = run(chat_thread(core(), thread_id));
    if (!place) return std::unexpected(place.error());
    return place->worktree;
  }
  std::expected<fs::path, std::string> history_of(const std::string& thread_id) {
    auto place = run(chat_history_thread(core(), thread_id));
    if (!place) return std::unexpected(place.error());
    return place->worktree;
  }
  // Keeps only the ids, in the order the listing returns them.
  std::expected<std::vector<std::string>, std::string> project_rows(const fs::path& project) {
    auto rows = run(list_project_agent_threads(core(), project.string()));
    if (!rows) return std::unexpected(rows.error());
    std::vector<std::string> ids;
    for (const auto& row : *rows) ids.push_back(row.id);
    return ids;
  }
};

// Once the engine has failed, every call that needs it answers the engine's own startup text
// unchanged.
TEST_F(ChatFrame, AnEngineThatFailedAtStartUpAnswersItsTextEverywhere) {
  open_repository(repo());
  create_thread(repo(), "t1");
  engine_failed("Another Vantrel process uses this data folder.");
  const std::string expected = "Another Vantrel process uses this data folder.";
  EXPECT_EQ(take_chat(core()).error(), expected);
  EXPECT_EQ(live("t1").error(), expected);
  EXPECT_EQ(history_of("t1").error(), expected);
  EXPECT_EQ(project_rows(repo()).error(), expected);
  EXPECT_EQ(run(check_project_thread(core(), repo().string(), "t1")).error(), expected);
  // The project listing does not need the engine.
  EXPECT_TRUE(run(project_worktrees(core(), repo())).has_value());
}

TEST_F(ChatFrame, ThreadsResolveByWhereTheirWorktreeStands) {
  open_repository(repo());
  const fs::path linked = add_worktree("linked", "feature");
  const fs::path removed = add_worktree("removed", "gone");
  const fs::path being_removed = add_worktree("being-removed", "going");
  // Opening being_removed itself makes it the only worktree open besides repo(); linked and
  // removed are never opened.
  open_repository(being_removed);
  create_thread(repo(), "main-thread");
  create_thread(linked, "linked-thread");
  create_thread(removed, "removed-thread");
  create_thread(being_removed, "being-removed-thread");

  // Listed once (and so remembered), then removed by git; another one comes and goes before any
  // listing saw it.
  ASSERT_TRUE(run(project_worktrees(core(), repo())).has_value());
  // removed was listed just above, so the history remembers it although git no longer does.
  git(repo(), {"worktree", "remove", removed.string()});
  // unlisted is created and removed between listings, so the history never learns of it.
  const fs::path unlisted = add_worktree("unlisted", "never-seen");
  create_thread(unlisted, "unlisted-thread");
  git(repo(), {"worktree", "remove", unlisted.string()});
  WorktreeRemovals removal(core());
  // Marks being_removed as under removal: live use is refused with the wait text, but its history
  // still resolves.
  ASSERT_TRUE(removal.reserve(being_removed).has_value());

  struct Case {
    std::string thread;
    std::string live;     // "" when it resolves
    std::string history;  // "" when it resolves
    fs::path worktree;
  };
  // Live use needs the thread's own worktree to be open, so linked and removed threads are refused
  // there. History needs only an open worktree of the same repository, and a worktree git or the
  // history knows of.
  const Case cases[] = {
      {"main-thread", "", "", repo()},
      {"linked-thread", "This repository is not open.", "", linked},
      {"removed-thread", "This repository is not open.", "", removed},
      {"unlisted-thread", "This repository is not open.", "The chat does not belong to an open project.", unlisted},
      {"being-removed-thread", "This worktree is being removed. Wait for deletion to finish.", "", being_removed},
      {"no-such-thread", "Unknown thread.", "Unknown thread.", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thread);
    auto on_live = live(c.thread);
    if (c.live.empty()) {
      ASSERT_TRUE(on_live.has_value()) << on_live.error();
      EXPECT_EQ(*on_live, c.worktree);
    } else {
      EXPECT_EQ(error_of(on_live), c.live);
    }
    auto on_history = history_of(c.thread);
    if (c.history.empty()) {
      ASSERT_TRUE(on_history.has_value()) << on_history.error();
      EXPECT_EQ(*on_history, c.worktree);
    } else {
      EXPECT_EQ(error_of(on_history), c.history);
    }
  }

  // The project's rows hold the remembered worktree's thread too, and not the forgotten one.
  auto rows = project_rows(linked);
  // A worktree that is not itself open cannot be listed as a project, even though its repository
  // is open.
  EXPECT_EQ(error_of(rows), "This repository is not open.");
  // The repository's rows include removed-thread, known from the history, but not unlisted-thread.
  rows = project_rows(repo());
  ASSERT_TRUE(rows.has_value()) << rows.error();
  EXPECT_EQ(std::set<std::string>(rows->begin(), rows->end()),
            (std::set<std::string>{"main-thread", "linked-thread", "removed-thread", "being-removed-thread"}));

  // Any open worktree makes its repository an open project; with none left, no thread belongs.
  close_repository(repo());
  // being_removed is still open and shares the repository, so the repository is still an open
  // project.
  EXPECT_EQ(history_of("linked-thread").value_or(""), linked);
  close_repository(being_removed);
  EXPECT_EQ(error_of(history_of("linked-thread")), "The chat does not belong to an open project.");
  // A worktree opened under another spelling of its path is the same folder.
  open_repository(linked.string() + "//");
  // The trailing separators are normalised away, so both kinds of resolution find the same folder.
  EXPECT_EQ(live("linked-thread").value_or(""), linked);
  EXPECT_EQ(history_of("linked-thread").value_or(""), linked);
}

TEST_F(ChatFrame, ProjectListingsAreRemembered) {
  const fs::path linked = add_worktree("linked", "feature");
  // A detached worktree is remembered with no branch, the std::nullopt in the expected history
  // below.
  git(linked, {"switch", "-q", "--detach"});
  const fs::path file = data_dir() / "worktree-projects.json";

  // The listing works on a path that was never opened and may start from a linked worktree.
  auto listing = run(project_worktrees(core(), linked));
  ASSERT_TRUE(listing.has_value()) << listing.error();
  EXPECT_EQ(listing->common_dir, common_dir());
  ASSERT_EQ(listing->worktrees.size(), 2u);
  EXPECT_EQ(listing->worktrees[0].path, repo().string());
  EXPECT_EQ(listing->worktrees[1].path, linked.string());
  // The history maps the common dir to each worktree's path and its branch, the main worktree
  // first.
  EXPECT_EQ(history::load(data_dir()),
            (history::History{{common_dir(), {{repo().string(), "main"}, {linked.string(), std::nullopt}}}}));

  // Unchanged: nothing written.
  fs::remove(file);
  // With nothing changed the history is not rewritten, so the deleted file stays absent.
  ASSERT_TRUE(run(project_worktrees(core(), repo())).has_value());
  EXPECT_FALSE(fs::exists(file));
  // Back on a branch: written again.
  git(linked, {"switch", "-q", "feature"});
  ASSERT_TRUE(run(project_worktrees(core(), repo())).has_value());
  EXPECT_EQ(history::load(data_dir()),
            (history::History{{common_dir(), {{repo().string(), "main"}, {linked.string(), "feature"}}}}));

  // A history that cannot be saved fails the listing; it is recorded once it can.
  git(linked, {"switch", "-q", "-c", "other"});
  // A non-empty directory at the temporary file's path makes the save fail, and the listing fails
  // with it.
  fs::create_directories(data_dir() / "worktree-projects.json.tmp" / "inside");
  EXPECT_EQ(error_of(run(project_worktrees(core(), repo()))),
            "The worktree history could not be saved. Try again before removing it.");
  fs::remove_all(data_dir() / "worktree-projects.json.tmp");
  // Once the obstacle is gone, the next listing saves the new branch.
  ASSERT_TRUE(run(project_worktrees(core(), repo())).has_value());
  EXPECT_EQ(history::branch(data_dir(), repo() / ".git", linked.string()), "other");
}

TEST_F(ChatFrame, ABareRepositorysOwnEntryIsListedButNotRemembered) {
  const fs::path bare = folder() / "bare.git";
  // A bare clone has no working tree of its own; a worktree is then added from it below.
  git(folder(), {"clone", "-q", "--bare", repo().string(), bare.string()});
  const fs::path linked = folder() / "from-bare";
  git(bare, {"worktree", "add", "-q", linked.string(), "main"});

  auto listing = run(project_worktrees(core(), linked));
  ASSERT_TRUE(listing.has_value()) << listing.error();
  // For a worktree of a bare repository the common dir is the bare folder itself.
  EXPECT_EQ(listing->common_dir, bare.string());
  ASSERT_EQ(listing->worktrees.size(), 2u);
  // The bare repository's own entry is listed first and has no checked-out commit.
  EXPECT_EQ(listing->worktrees[0].oid, std::nullopt);
  // Only the linked worktree is saved to the history; the bare entry is left out.
  EXPECT_EQ(history::worktrees(data_dir(), bare), (std::vector<std::string>{linked.string()}));
}

TEST_F(ChatFrame, AListingThatGitRefusesAnswersGitsText) {
  const fs::path plain = folder() / "plain";
  fs::create_directories(plain);
  for (const fs::path& path : {plain, folder() / "missing"}) {
    SCOPED_TRACE(path.string());
    // The expected text is whatever git gives for the same path, taken from git::common_dir
    // directly.
    auto expected = run(git::common_dir(path));
    ASSERT_FALSE(expected.has_value());
    auto listing = run(project_worktrees(core(), path));
    ASSERT_FALSE(listing.has_value());
    EXPECT_EQ(listing.error(), expected.error().message());
  }
  // A failed listing saves no history file.
  EXPECT_FALSE(fs::exists(data_dir() / "worktree-projects.json"));
}

TEST_F(ChatFrame, ProjectThreadsAreNewestFirstAndBelongOnlyToTheirProject) {
  const fs::path linked = add_worktree("linked", "feature");
  const fs::path other = folder() / "other";
  git_test::repo_with_commit(other);
  open_repository(repo());
  open_repository(other);
  create_thread(linked, "t1");
  create_thread(repo(), "t2");
  create_thread(linked, "t3");
  create_thread(other, "elsewhere");
  EXPECT_EQ(project_rows(repo()).value_or(std::vector<std::string>{}), (std::vector<std::string>{"t3", "t2", "t1"}));
  auto renamed = run(chat().rename_thread("t1", "Renamed", agent::engine::policy::Caller::Window));
  ASSERT_TRUE(renamed.has_value()) << renamed.error();
  // Renaming t1 moves it to the top, so the order follows the latest change, not creation.
  EXPECT_EQ(project_rows(repo()).value_or(std::vector<std::string>{}), (std::vector<std::string>{"t1", "t3", "t2"}));
  EXPECT_EQ(project_rows(other).value_or(std::vector<std::string>{}), (std::vector<std::string>{"elsewhere"}));

  struct Case {
    fs::path project;
    std::string thread;
    std::string error;  // "" when it belongs
  };
  // An unknown thread gets the same "does not belong" text as another project's thread, and a
  // linked worktree that is not open is refused before any lookup.
  const Case cases[] = {
      {repo(), "t1", ""},
      {repo(), "t2", ""},
      {repo(), "elsewhere", "The chat does not belong to this open project."},
      {other, "t1", "The chat does not belong to this open project."},
      {other, "elsewhere", ""},
      {repo(), "nobody", "The chat does not belong to this open project."},
      {linked, "t1", "This repository is not open."},
  };
  for (const Case& c : cases) {
    auto checked = run(check_project_thread(core(), c.project.string(), c.thread));
    EXPECT_EQ(error_of(checked), c.error) << c.project << " " << c.thread;
  }
}

TEST_F(ChatFrame, CommandIdsAreFreshVersionFourUuids) {
  std::set<std::string> seen;
  // Mints 100 ids, each must be a version-4 UUID, and the set size shows that no two are equal.
  for (int i = 0; i < 100; ++i) {
    const std::string id = command_id();
    EXPECT_TRUE(test_support::is_uuid_v4(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace commands_chat_frame_test
}  // namespace commands
