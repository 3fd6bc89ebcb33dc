// The branch list against real repositories: upstreams, linked, locked and prunable worktrees,
// stashes, a repository without commits, and the worktree history kept in step with git's list.

#include "commands/repository/branch_list.hpp"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "commands/helpers.hpp"
#include "commands/repository/view_fixture.hpp"
#include "projects/worktree_projects.hpp"

namespace commands_test {
namespace commands_repository_branch_list_test {
namespace {

using git_test::git;
using git_test::head_oid;
using git_test::trim;
using git_test::write_file;
namespace history = projects::worktree_projects;
using Remembered = std::map<std::string, std::optional<std::string>>;

class BranchList : public RepositoryView {
 protected:
  // Throws when get_branches fails, so tests can read the list directly.
  model::BranchList branches(const fs::path& path) {
    auto got = run(commands::get_branches(core(), path.string()));
    if (!got) throw std::runtime_error("get_branches failed: " + got.error());
    return std::move(*got);
  }
  // What the worktree history file holds for the repository of `path`.
  Remembered remembered(const fs::path& path) {
    // The history is keyed by the absolute git common dir, which is the same for the main worktree
    // and every linked one.
    const std::string common =
        trim(git(path, {"rev-parse", "--path-format=absolute", "--git-common-dir"}));
    const auto all = history::load(data_dir());
    const auto found = all.find(common);
    return found == all.end() ? Remembered{} : found->second;
  }
  // The history file's inode: a save replaces the file, so a new inode means it was written.
  std::optional<ino_t> file_identity() {
    // Returns nullopt when the history file does not exist, which shows that nothing was ever
    // saved.
    struct ::stat entry {};
    if (::stat((data_dir() / history::file_name).c_str(), &entry) != 0) return std::nullopt;
    return entry.st_ino;
  }
};

// Setup: a pushed upstream and origin/HEAD for the default branch. The feature worktree gets one
// commit plus a loose file, giving one change. A detached locked worktree is added, then a
// worktree whose folder is deleted, which makes it prunable. Finally a stash is made on main.
TEST_F(BranchList, ListsBranchesWorktreesAndStashesAndRemembersEveryWorktree) {
  const fs::path remote = git_test::init_repo(folder() / "origin.git", true);
  const fs::path made = git_test::repo_with_commit(folder() / "repo");
  git(made, {"remote", "add", "origin", remote.string()});
  git(made, {"push", "-q", "-u", "origin", "main"});
  git(made, {"remote", "set-head", "origin", "main"});
  git(made, {"worktree", "add", "-q", "-b", "feature", (folder() / "feature").string()});
  git_test::commit_files(folder() / "feature", {{"f.txt", "f\n"}}, "feature work");
  write_file(folder() / "feature" / "loose.txt", "x\n");
  git(made, {"worktree", "add", "-q", "--detach", (folder() / "locked").string()});
  git(made, {"worktree", "lock", (folder() / "locked").string()});
  git(made, {"worktree", "add", "-q", "-b", "doomed", (folder() / "doomed").string()});
  fs::remove_all(folder() / "doomed");
  write_file(made / "README.md", "stashed\n");
  git(made, {"stash", "push", "-q", "-m", "saved"});
  const fs::path repo = open(made);
  const std::string main_oid = head_oid(repo);

  // Through the router the fields are camelCase, and their order is fixed.
  const auto answer = ok("get_branches", {{"path", repo.string()}});
  EXPECT_EQ(keys_of(answer),
            (std::vector<std::string>{"defaultBranch", "branches", "remotes", "worktrees", "stashes"}));
  EXPECT_EQ(text_of(answer.at("defaultBranch")), "main");
  const auto& first = answer.at("branches").as_array().at(0);
  EXPECT_EQ(keys_of(first), (std::vector<std::string>{"name", "oid", "upstream", "upstreamGone", "ahead", "behind",
                                                      "isHead", "commitTime", "subject", "merged", "worktree"}));
  EXPECT_EQ(keys_of(answer.at("worktrees").as_array().at(0)),
            (std::vector<std::string>{"path", "oid", "branch", "isMain", "locked", "prunable", "changes"}));
  EXPECT_EQ(keys_of(answer.at("stashes").as_array().at(0)),
            (std::vector<std::string>{"index", "oid", "baseOid", "untrackedOid", "time", "message"}));

  const auto list = branches(repo);
  const auto worktree = [&](const fs::path& path) {
    for (const auto& w : list.worktrees)
      if (w.path == path.string()) return w;
    throw std::runtime_error("not listed: " + path.string());
  };
  // The main worktree comes first. It is clean because the README edit was stashed. The locked one
  // is detached, so it has no branch. The deleted one has no change count, since its folder is
  // gone.
  ASSERT_EQ(list.worktrees.size(), 4u);
  EXPECT_EQ(list.worktrees[0], (model::Worktree{repo.string(), main_oid, "main", true, false, false, 0u}));
  EXPECT_EQ(worktree(folder() / "feature"),
            (model::Worktree{(folder() / "feature").string(), head_oid(folder() / "feature"), "feature", false, false,
                             false, 1u}));
  EXPECT_EQ(worktree(folder() / "locked"),
            (model::Worktree{(folder() / "locked").string(), main_oid, std::nullopt, false, true, false, 0u}));
  EXPECT_EQ(worktree(folder() / "doomed"),
            (model::Worktree{(folder() / "doomed").string(), main_oid, "doomed", false, false, true, std::nullopt}));
  ASSERT_EQ(list.stashes.size(), 1u);
  EXPECT_EQ(list.stashes[0].base_oid, main_oid);
  EXPECT_EQ(list.stashes[0].message, "On main: saved");
  ASSERT_EQ(list.remotes.size(), 1u);
  // The remote branch origin/main is listed by the name after the remote.
  EXPECT_EQ(list.remotes[0].name, "main");
  EXPECT_TRUE(list.remotes[0].merged);

  // Every listed worktree is remembered with its branch (none when detached), the gone one too.
  EXPECT_EQ(remembered(repo), (Remembered{{repo.string(), "main"},
                                          {(folder() / "feature").string(), "feature"},
                                          {(folder() / "locked").string(), std::nullopt},
                                          {(folder() / "doomed").string(), "doomed"}}));

  // Asked from the linked worktree, its own branch is the current one.
  const fs::path feature = open(folder() / "feature");
  // Asked from the linked worktree, only "feature" is the current branch.
  for (const auto& branch : branches(feature).branches)
    EXPECT_EQ(branch.is_head, branch.name == "feature") << branch.name;
}

TEST_F(BranchList, TheHistoryIsWrittenOnlyWhenAWorktreeIsNewOrSwitched) {
  const fs::path made = git_test::repo_with_commit(folder() / "repo");
  git(made, {"worktree", "add", "-q", "-b", "one", (folder() / "one").string()});
  git(made, {"worktree", "add", "-q", "-b", "two", (folder() / "two").string()});
  const fs::path repo = open(made);
  const std::string one = (folder() / "one").string();
  const std::string two = (folder() / "two").string();

  branches(repo);
  // The first listing saves the history. An unchanged second listing keeps the same inode, so the
  // file was not replaced.
  const auto written = file_identity();
  ASSERT_TRUE(written);
  branches(repo);
  EXPECT_EQ(file_identity(), written) << "nothing changed: not written again";

  // Switched outside the application: the new branch is stored.
  git(folder() / "one", {"switch", "-q", "-c", "renamed"});
  branches(repo);
  EXPECT_NE(file_identity(), written);
  EXPECT_EQ(remembered(repo), (Remembered{{repo.string(), "main"}, {one, "renamed"}, {two, "two"}}));

  // Detached, then removed outside the application: remembered detached, and kept.
  git(folder() / "two", {"switch", "-q", "--detach"});
  // Listing while detached records that state first. After the removal, the entry keeps its last
  // value and the file is not rewritten.
  branches(repo);
  git(repo, {"worktree", "remove", two});
  const auto before_removal = file_identity();
  branches(repo);
  EXPECT_EQ(file_identity(), before_removal);
  EXPECT_EQ(remembered(repo), (Remembered{{repo.string(), "main"}, {one, "renamed"}, {two, std::nullopt}}));
}

// A data folder that is really a file stops the history from being saved. The list still comes
// back, and the file is left untouched.
TEST_F(BranchList, AHistoryThatCannotBeSavedDoesNotFailTheList) {
  const fs::path repo = open(git_test::repo_with_commit(folder() / "repo"));
  // The data folder is a file: the history cannot be written there.
  write_file(data_dir(), "not a folder");
  const auto list = branches(repo);
  ASSERT_EQ(list.branches.size(), 1u);
  EXPECT_EQ(list.branches[0].name, "main");
  EXPECT_EQ(git_test::read_file(data_dir()), "not a folder");

  // Once it can be written, the next listing records the worktree.
  fs::remove(data_dir());
  branches(repo);
  EXPECT_EQ(remembered(repo), (Remembered{{repo.string(), "main"}}));
}

TEST_F(BranchList, ARepositoryWithoutCommits) {
  const fs::path made = git_test::init_repo(folder() / "empty");
  write_file(made / "draft.txt", "draft\n");
  const fs::path repo = open(made);
  // With no commits there is no default branch, no branch list and no oid. The worktree still
  // reports the unborn branch "main", and the untracked draft counts as one change.
  const auto answer = ok("get_branches", {{"path", repo.string()}});
  EXPECT_EQ(boost::json::serialize(answer),
            R"({"defaultBranch":null,"branches":[],"remotes":[],"worktrees":[{"path":")" + repo.string() +
                R"(","oid":null,"branch":"main","isMain":true,"locked":false,"prunable":false,"changes":1}],"stashes":[]})");
  EXPECT_EQ(remembered(repo), (Remembered{{repo.string(), "main"}}));
}

// The local main is deleted, so "trunk" is known only as origin/trunk. topic sits on the same
// commit, so it counts as merged.
TEST_F(BranchList, ADefaultBranchKnownOnlyFromTheRemote) {
  // origin/HEAD names "trunk", which has no local branch: merged flags still come from it.
  const fs::path remote = git_test::init_repo(folder() / "origin.git", true);
  const fs::path made = git_test::repo_with_commit(folder() / "repo");
  git(made, {"remote", "add", "origin", remote.string()});
  git(made, {"push", "-q", "origin", "main:trunk"});
  git(made, {"fetch", "-q", "origin"});
  git(made, {"remote", "set-head", "origin", "trunk"});
  git(made, {"switch", "-q", "-c", "topic"});
  git(made, {"branch", "-q", "-D", "main"});
  const fs::path repo = open(made);

  const auto list = branches(repo);
  EXPECT_EQ(list.default_branch, "trunk");
  ASSERT_EQ(list.branches.size(), 1u);
  EXPECT_TRUE(list.branches[0].merged);
  ASSERT_EQ(list.remotes.size(), 1u);
  EXPECT_EQ(list.remotes[0].name, "trunk");
  EXPECT_TRUE(list.remotes[0].merged);
}

TEST_F(BranchList, Refusals) {
  const fs::path repo = open(git_test::repo_with_commit(folder() / "repo"));
  EXPECT_EQ(failure("get_branches", {{"path", (folder() / "nowhere").string()}}), "This repository is not open.");
  {
    // While the reservation is in scope, listing that worktree is refused. It ends at the closing
    // brace.
    commands::WorktreeRemovals removal(core());
    ASSERT_TRUE(removal.reserve(repo));
    EXPECT_EQ(failure("get_branches", {{"path", repo.string()}}),
              "This worktree is being removed. Wait for deletion to finish.");
  }
  EXPECT_TRUE(failure("get_branches", {{"path", true}}).starts_with("invalid args `path` for command `get_branches`: "));
  // No repository in the folder any more: git's own complaint, and nothing remembered.
  fs::rename(repo / ".git", folder() / "moved.git");
  // With .git moved away, the expected message is git's own stderr for the same query. Nothing is
  // saved, so the history file never appears.
  const std::string expected = trim(git_test::try_git(repo, {"for-each-ref", "refs/heads"}).err);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(failure("get_branches", {{"path", repo.string()}}), expected);
  EXPECT_FALSE(file_identity());
}

}  // namespace
}  // namespace commands_repository_branch_list_test
}  // namespace commands_test
