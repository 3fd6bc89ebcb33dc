/*
 * Calls the status command bodies directly on the application runtime against real git
 * repositories and checks their typed results. These cover the head state, entries in git's order,
 * worktree selection, remote listing and the installed git's version. Each test builds its
 * repositories with git itself, opens them through the fixture, runs get_status,
 * get_worktree_status, list_remotes or git_version, and expects either a value or an exact error
 * message. Refusals are checked for closed or vanished folders, worktrees reserved for removal,
 * paths that are not a listed worktree, and a PATH with no git. version_text is also checked
 * alone, as a function of git's output text.
 */
#include "commands/repository/status.hpp"

#include <sys/stat.h>

#include <optional>
#include <sstream>

#include "commands/repository/repository_fixture.hpp"
#include "support/scoped_env.hpp"

namespace commands_test {
namespace commands_repository_status_test {
namespace {

using commands::get_status;
using commands::get_worktree_status;
using commands::git_version;
using commands::list_remotes;
using commands::version_text;
using model::ChangeKind;
using model::StatusEntry;

// The commands' refusal texts written out here, so a change in their wording fails these tests.
constexpr std::string_view removing_text = "This worktree is being removed. Wait for deletion to finish.";
constexpr std::string_view not_part_text = "This worktree is not part of the open repository.";

class StatusCommands : public RepositoryCommands {};

TEST_F(StatusCommands, EveryKindOfChangeInGitsOrder) {
  const fs::path sub = repo_with_commit(tmp() / "sub");
  const fs::path repo = init_repo(tmp() / "repo");
  for (const char* name : {"modified.txt", "staged.txt", "old-name.txt", "deleted.txt"})
    write_file(repo / name, std::string(name) + "\nwith enough lines\nfor rename detection\n");
  // The content holds a NUL byte, which would end a plain C string literal. The `_nul` suffix is
  // used so the bytes after it are written too.
  write_file(repo / "image.bin", "\x89PNG\0\x01\x02"_nul);
  // The submodule is cloned from `sub`, so a later commit inside the checkout moves its HEAD away
  // from the one recorded in `head`.
  git(repo, {"submodule", "add", "-q", sub.string(), "sub"});
  const std::string head = commit_all(repo, "all kinds");

  // The changes below are made after `head`, so each kind is seen against that commit.
  // modified.txt is changed but left unstaged.
  write_file(repo / "modified.txt", "changed\n");
  write_file(repo / "staged.txt", "staged change\n");
  git(repo, {"add", "staged.txt"});
  // git mv stages the rename, so it appears on the staged side with old-name.txt as the original
  // path.
  git(repo, {"mv", "old-name.txt", "new-name.txt"});
  // Removed from disk only, so the deletion is unstaged.
  fs::remove(repo / "deleted.txt");
  write_file(repo / "image.bin", "\x89PNG\0\x03"_nul);
  write_file(repo / "added.txt", "new\n");
  git(repo, {"add", "added.txt"});
  write_file(repo / "notes.txt", "untracked\n");
  write_file(repo / "caf\xe9.txt", "latin-1 name\n");
  // A commit inside the submodule changes its checked-out commit, and the parent then reports
  // `sub` as modified in the work tree.
  write_file(repo / "sub" / "more.txt", "moved on\n");
  commit_all(repo / "sub", "moved");
  open(repo);

  const auto status = success(run(get_status(*core, repo.string())));
  EXPECT_EQ(status.head.oid, std::optional(head));
  EXPECT_EQ(status.head.branch, std::optional<std::string>("main"));
  EXPECT_EQ(status.head.upstream, std::nullopt);
  EXPECT_FALSE(status.head.upstream_gone);
  EXPECT_EQ(status.head.ahead, 0u);
  EXPECT_EQ(status.head.behind, 0u);
  EXPECT_TRUE(status.head.unpublished);  // no remote holds the commit
  // Tracked changes come first, sorted by path, and untracked ones follow. Each path has one
  // entry, with its staged and unstaged kinds in separate fields.
  const std::vector<StatusEntry> expected{
      {"added.txt", std::nullopt, ChangeKind::added, std::nullopt},
      {"deleted.txt", std::nullopt, std::nullopt, ChangeKind::deleted},
      {"image.bin", std::nullopt, std::nullopt, ChangeKind::modified},
      {"modified.txt", std::nullopt, std::nullopt, ChangeKind::modified},
      {"new-name.txt", "old-name.txt", ChangeKind::renamed, std::nullopt},
      {"staged.txt", std::nullopt, ChangeKind::modified, std::nullopt},
      {"sub", std::nullopt, std::nullopt, ChangeKind::modified},
      // A name that is not UTF-8 is shown with the replacement character.
      {"caf\xef\xbf\xbd.txt", std::nullopt, std::nullopt, ChangeKind::untracked},
      {"notes.txt", std::nullopt, std::nullopt, ChangeKind::untracked},
  };
  EXPECT_EQ(status.entries, expected);

  // Reading the status changes nothing: the index is the same file, byte for byte.
  const std::string index = read_file(repo / ".git" / "index");
  (void)success(run(get_status(*core, repo.string())));
  EXPECT_EQ(read_file(repo / ".git" / "index"), index);
}

TEST_F(StatusCommands, StatusOfOpenRepositoriesOnly) {
  const fs::path repo = open(repo_with_commit(tmp() / "repo"));
  const fs::path fresh = open(init_repo(tmp() / "fresh"));
  const fs::path detached = open(repo_with_commit(tmp() / "detached"));
  git(detached, {"checkout", "-q", "--detach"});
  const fs::path gone = open(repo_with_commit(tmp() / "gone"));
  // The folder is deleted after it was opened, so the application still holds it but can no longer
  // read it.
  fs::remove_all(gone);
  const fs::path removing = open(repo_with_commit(tmp() / "removing"));
  // `removal` reserves the folder for deletion, and status requests for it are refused while the
  // reservation is held.
  commands::WorktreeRemovals removal(*core);
  ASSERT_TRUE(removal.reserve(removing));

  struct Case {
    std::string path;
    std::optional<model::HeadState> head;  // else `error`
    std::string error;
  };
  // A one-commit repository with no remote: oid and branch set, unpublished true, and the other
  // fields at their defaults.
  const model::HeadState clean{.oid = head_oid(repo), .branch = "main", .unpublished = true};
  // "REPO" differs from "repo" only in case and is not found, so paths compare case-sensitively.
  // The fresh repository has a branch but no oid. The detached one has an oid and no branch.
  const Case cases[] = {
      {repo.string(), clean, ""},
      // Another spelling of the same folder finds it (paths compare by component).
      {repo.string() + "/", clean, ""},
      {repo.string() + "//", clean, ""},
      {(tmp() / "never").string(), std::nullopt, std::string(commands::not_open_text)},
      {(tmp() / "REPO").string(), std::nullopt, std::string(commands::not_open_text)},
      {fresh.string(), model::HeadState{.branch = "main"}, ""},
      {detached.string(), model::HeadState{.oid = head_oid(detached)}, ""},
      {gone.string(), std::nullopt, "This folder no longer exists."},
      {removing.string(), std::nullopt, std::string(removing_text)},
  };
  // Successful cases also expect no entries, since every open repository here is clean.
  for (const Case& c : cases) {
    auto status = run(get_status(*core, c.path));
    if (c.head) {
      ASSERT_TRUE(status) << c.path << ": " << status.error();
      EXPECT_EQ(status->head, *c.head) << c.path;
      EXPECT_TRUE(status->entries.empty()) << c.path;
    } else {
      EXPECT_EQ(failure(status), c.error) << c.path;
    }
  }
}

TEST_F(StatusCommands, WorktreesExactlyAsGitListsThem) {
  const fs::path repo = open(repo_with_commit(tmp() / "repo"));
  const fs::path linked = tmp() / "linked";
  git(repo, {"worktree", "add", "-q", "-b", "feature", linked.string()});
  write_file(linked / "feature.txt", "only here\n");
  const fs::path locked = tmp() / "locked";
  git(repo, {"worktree", "add", "-q", "--detach", locked.string()});
  // Locking the worktree does not stop its status from being read.
  git(repo, {"worktree", "lock", locked.string()});
  const fs::path pruned = tmp() / "pruned";
  git(repo, {"worktree", "add", "-q", "--detach", pruned.string()});
  // Git still records this worktree, but its folder is gone and it is refused.
  fs::remove_all(pruned);
  // A symlink to a valid worktree is refused below, so the worktree path is not resolved through
  // links.
  fs::create_directory_symlink(linked, tmp() / "link-to-linked");
  const fs::path other = repo_with_commit(tmp() / "other");

  // The main worktree of a bare repository has no HEAD line; its linked worktrees do.
  const fs::path bare = tmp() / "bare.git";
  git(tmp(), {"clone", "-q", "--bare", repo.string(), bare.string()});
  open(bare);
  const fs::path of_bare = tmp() / "of-bare";
  // A linked worktree of the bare repository, checked out on main.
  git(bare, {"worktree", "add", "-q", of_bare.string(), "main"});

  // An empty repository's main worktree is listed with an unborn branch.
  const fs::path fresh = open(init_repo(tmp() / "fresh"));

  struct Case {
    fs::path repository;
    std::string worktree;
    std::optional<std::string> branch;  // of the status answered; "" for a detached HEAD
    std::string error;
  };
  // A trailing slash is accepted on the repository path but refused on the worktree path. The
  // worktree must match git's listing exactly, while the repository is matched by component. An
  // empty worktree and the bare repository's own folder are refused too.
  const Case cases[] = {
      {repo, repo.string(), "main", ""},
      {repo, linked.string(), "feature", ""},
      {repo, locked.string(), "", ""},
      // Asked through any worktree of the open repository as long as `path` is open.
      {repo.string() + "/", linked.string(), "feature", ""},
      {bare, of_bare.string(), "main", ""},
      {fresh, fresh.string(), "main", ""},
      {repo, linked.string() + "/", std::nullopt, std::string(not_part_text)},
      {repo, (tmp() / "link-to-linked").string(), std::nullopt, std::string(not_part_text)},
      {repo, (tmp() / "LINKED").string(), std::nullopt, std::string(not_part_text)},
      {repo, pruned.string(), std::nullopt, std::string(not_part_text)},
      {repo, other.string(), std::nullopt, std::string(not_part_text)},
      {repo, "", std::nullopt, std::string(not_part_text)},
      {bare, bare.string(), std::nullopt, std::string(not_part_text)},
      {tmp() / "never", linked.string(), std::nullopt, std::string(commands::not_open_text)},
  };
  // A detached HEAD has no branch, so value_or("") compares it with the "" cases. ASSERT stops the
  // test on an unexpected failure.
  for (const Case& c : cases) {
    auto status = run(get_worktree_status(*core, c.repository.string(), c.worktree));
    if (!c.branch) {
      EXPECT_EQ(failure(status), c.error) << c.worktree;
      continue;
    }
    ASSERT_TRUE(status) << c.worktree << ": " << status.error();
    EXPECT_EQ(status->head.branch.value_or(""), *c.branch) << c.worktree;
  }
  // The untracked file written only in the linked worktree shows in that worktree's status.
  const auto feature = success(run(get_worktree_status(*core, repo.string(), linked.string())));
  EXPECT_EQ(feature.entries,
            (std::vector<StatusEntry>{{"feature.txt", std::nullopt, std::nullopt, ChangeKind::untracked}}));
}

TEST_F(StatusCommands, AWorktreeBeingRemovedIsRefusedBeforeGitRuns) {
  const fs::path repo = open(repo_with_commit(tmp() / "repo"));
  const fs::path linked = tmp() / "linked";
  git(repo, {"worktree", "add", "-q", "--detach", linked.string()});
  commands::WorktreeRemovals removal(*core);
  ASSERT_TRUE(removal.reserve(linked));
  // Status of a linked worktree reserved for removal is refused.
  EXPECT_EQ(failure(run(get_worktree_status(*core, repo.string(), linked.string()))), removing_text);

  // Not even git's absence is seen: the removal check comes first.
  const fs::path empty = tmp() / "no-programs";
  fs::create_directories(empty);
  // PATH now holds only an empty folder, so no git program can be found until `path` goes out of
  // scope.
  test_support::ScopedEnv path("PATH", empty.string());
  EXPECT_EQ(failure(run(get_worktree_status(*core, repo.string(), linked.string()))), removing_text);
  // The main worktree is not reserved, so this call reaches git and reports it missing. This shows
  // the PATH change takes effect, and that the refusal above came before git was looked up.
  EXPECT_EQ(failure(run(get_worktree_status(*core, repo.string(), repo.string()))), git::git_missing_text);
}

TEST_F(StatusCommands, RemotesInGitsOrder) {
  const fs::path repo = open(repo_with_commit(tmp() / "repo"));
  // A repository without remotes answers an empty list, not an error.
  EXPECT_EQ(success(run(list_remotes(*core, repo.string()))), std::vector<std::string>{});
  git(repo, {"remote", "add", "zeta", "https://example.com/zeta.git"});
  git(repo, {"remote", "add", "alpha", "https://example.com/alpha.git"});
  git(repo, {"remote", "add", "origin", (tmp() / "elsewhere").string()});
  std::vector<std::string> listed;
  // The expected order is taken from git's own `git remote` output rather than written out, so the
  // test follows whatever order git uses.
  std::istringstream lines(git(repo, {"remote"}));
  for (std::string line; std::getline(lines, line);) listed.push_back(line);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(success(run(list_remotes(*core, repo.string()))), listed);
  EXPECT_EQ(failure(run(list_remotes(*core, (tmp() / "never").string()))), commands::not_open_text);
}

// Only an exact "git version " at the start of the trimmed text is removed; otherwise the trimmed
// text comes back whole. Bytes that are not UTF-8 become the replacement character.
TEST(GitVersion, PrefixTakenOffWhenPresent) {
  struct Case {
    std::string output;
    std::string answer;
  };
  const Case cases[] = {
      {"git version 2.39.5\n", "2.39.5"},
      {"git version 2.39.3 (Apple Git-146)\n", "2.39.3 (Apple Git-146)"},
      {"git version \n", "git version"},  // trimmed first: the prefix is no longer whole
      {"git version", "git version"},     // the prefix is 12 bytes, the blank included
      {"Git version 2.40\n", "Git version 2.40"},
      {"  git version 2.40", "  git version 2.40"},
      {"custom build\r\n\t ", "custom build"},
      {"git version 2.\xff\n", "2.\xef\xbf\xbd"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(version_text(c.output), c.answer) << c.output;
}

class GitVersionProgram : public RepositoryCommands {
 protected:
  // A folder holding only a "git" that prints `output`.
  fs::path fake_git(const std::string& output) {
    const fs::path folder = tmp() / "bin";
    // `output` is placed inside single quotes as a printf format. A quote in it would break the
    // script, and a `\n` written by the caller becomes a newline.
    write_file(folder / "git", "#!/bin/sh\nprintf '" + output + "'\n");
    // owner_all makes the script executable for its owner. Without it, the shell would find it on
    // PATH but could not run it.
    fs::permissions(folder / "git", fs::perms::owner_all);
    return folder;
  }
};

TEST_F(GitVersionProgram, TheRunningGitsVersion) {
  const std::string version = trim(git(tmp(), {"--version"}));
  // Precondition for the comparison below: the real git's output must start with the prefix that
  // version_text drops.
  ASSERT_TRUE(version.starts_with("git version "));
  EXPECT_EQ(success(run(git_version())), version.substr(12));

  {
    // This PATH holds only the fake git and is restored at the end of the block.
    test_support::ScopedEnv path("PATH", fake_git("a build of our own\\n").string());
    // The fake prints no prefix, so its whole trimmed output is the answer.
    EXPECT_EQ(success(run(git_version())), "a build of our own");
  }
  const fs::path empty = tmp() / "no-programs";
  fs::create_directories(empty);
  test_support::ScopedEnv path("PATH", empty.string());
  // With no git on PATH, git_version fails with an install hint instead of a version.
  EXPECT_EQ(failure(run(git_version())), "Git is not installed. Install git from your distribution's packages.");
}

}  // namespace
}  // namespace commands_repository_status_test
}  // namespace commands_test
