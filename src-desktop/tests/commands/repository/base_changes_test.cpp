/*
 * Checks how base changes are listed and resolved. base_change_entries merges tracked and
 * untracked paths in byte order, with the tracked entry first on a tie. get_base_changes runs
 * against real repositories and reports the branch, the fork point, the entries and a truncated
 * flag. The cases cover a default base taken from origin/HEAD or from a local main/master, refused
 * target refs, histories with nothing in common, and an untracked listing cut at its 16 MiB bound.
 */
#include "commands/repository/base_changes.hpp"

#include <optional>

#include "commands/repository/repository_fixture.hpp"

namespace commands_test {
namespace commands_repository_base_changes_test {
namespace {

using commands::base_change_entries;
using commands::get_base_changes;
using model::BaseChange;
using model::ChangeKind;

// Paths are ordered by raw bytes: 'B' (0x42) comes before 'a' (0x61), "a" before "a.txt" because
// it is a prefix, '.' (0x2e) before '/' (0x2f), and the first byte of é (0xc3) after 'z' (0x7a).
TEST(BaseChangeEntries, SortedByBytesTrackedBeforeUntracked) {
  const std::vector<model::CommitFile> tracked{
      {.path = "b.txt", .kind = ChangeKind::modified},
      {.path = "a/x", .original_path = "old/x", .kind = ChangeKind::renamed},
      {.path = "B.txt", .kind = ChangeKind::deleted},
      {.path = "same", .kind = ChangeKind::deleted},
      {.path = "\xc3\xa9.txt", .kind = ChangeKind::added},
  };
  const std::vector<std::string> untracked{"same", "a.txt", "z", "a"};
  const std::vector<BaseChange> expected{
      {"B.txt", std::nullopt, ChangeKind::deleted},    // upper case before lower case
      {"a", std::nullopt, ChangeKind::untracked},      // a prefix first
      {"a.txt", std::nullopt, ChangeKind::untracked},  // "." before "/"
      {"a/x", "old/x", ChangeKind::renamed},
      {"b.txt", std::nullopt, ChangeKind::modified},
      {"same", std::nullopt, ChangeKind::deleted},  // one path twice: the tracked entry first
      {"same", std::nullopt, ChangeKind::untracked},
      {"z", std::nullopt, ChangeKind::untracked},
      {"\xc3\xa9.txt", std::nullopt, ChangeKind::added},  // bytes above 0x7f last
  };
  EXPECT_EQ(base_change_entries(tracked, untracked), expected);
  EXPECT_EQ(base_change_entries({}, {}), std::vector<BaseChange>{});
  EXPECT_EQ(base_change_entries({}, {"only"}),
            (std::vector<BaseChange>{{"only", std::nullopt, ChangeKind::untracked}}));
}

// A bare origin with main; a clone whose feature branch left main and changed every kind of thing.
class BaseChangesCommand : public RepositoryCommands {
 protected:
  // All six seed files get the same four-line body, so the unchanged moving.txt is seen as a
  // rename. Cloning from the bare origin gives repo an origin/HEAD, and base records main's commit
  // before the feature branch leaves it. The feature commit modifies, deletes, renames, turns a
  // file into a symlink and adds. The worktree then adds an unstaged edit, an untracked copy of an
  // untracked-but-deleted file, and untracked files.
  void SetUp() override {
    const fs::path seed = init_repo(tmp() / "seed");
    for (const char* name : {"keep.txt", "edit.txt", "gone.txt", "moving.txt", "kind.txt", "untrack.txt"})
      write_file(seed / name, std::string(name) + "\nline two\nline three\nline four\n");
    commit_all(seed, "base");
    git(tmp(), {"clone", "-q", "--bare", seed.string(), origin.string()});
    git(tmp(), {"clone", "-q", origin.string(), repo.string()});
    base = head_oid(repo);
    git(repo, {"checkout", "-q", "-b", "feature"});
    write_file(repo / "edit.txt", "changed\n");
    fs::remove(repo / "gone.txt");
    git(repo, {"mv", "moving.txt", "Moved.txt"});
    fs::remove(repo / "kind.txt");
    fs::create_symlink("keep.txt", repo / "kind.txt");
    write_file(repo / "added.txt", "new\n");
    commit_all(repo, "feature");
    // Worktree changes on top: an unstaged edit, a file git stops tracking but keeps, new files.
    write_file(repo / "keep.txt", "edited in the worktree\n");
    git(repo, {"rm", "-q", "--cached", "untrack.txt"});
    write_file(repo / "untracked.txt", "u\n");
    // A new folder is listed as its file path dir/inner.txt, not as the folder.
    write_file(repo / "dir" / "inner.txt", "u\n");
    open(repo);
  }

  fs::path origin = tmp() / "origin.git";
  fs::path repo = tmp() / "repo";
  std::string base;
};

// Every target points at the same commit, so each gives the same base and entries. Only the
// reported branch name differs, and a remote ref is shown in its short form origin/main.
TEST_F(BaseChangesCommand, EveryChangeSinceTheBranchSortedByPath) {
  const std::vector<BaseChange> expected{
      {"Moved.txt", "moving.txt", ChangeKind::renamed},       {"added.txt", std::nullopt, ChangeKind::added},
      {"dir/inner.txt", std::nullopt, ChangeKind::untracked}, {"edit.txt", std::nullopt, ChangeKind::modified},
      {"gone.txt", std::nullopt, ChangeKind::deleted},        {"keep.txt", std::nullopt, ChangeKind::modified},
      {"kind.txt", std::nullopt, ChangeKind::type_changed},   {"untrack.txt", std::nullopt, ChangeKind::deleted},
      {"untrack.txt", std::nullopt, ChangeKind::untracked},   {"untracked.txt", std::nullopt, ChangeKind::untracked},
  };
  struct Case {
    std::optional<std::string> target;
    std::string branch;
  };
  git(repo, {"branch", "main-copy", "main"});
  const Case cases[] = {
      {std::nullopt, "main"},  // origin/HEAD names the default branch
      {"refs/heads/main", "main"},
      {"refs/heads/main-copy", "main-copy"},
      {"refs/remotes/origin/main", "origin/main"},
  };
  for (const Case& c : cases) {
    const auto changes = success(run(get_base_changes(*core, repo.string(), c.target)));
    EXPECT_EQ(changes.branch, c.branch) << c.target.value_or("(default)");
    EXPECT_EQ(changes.base, base);
    EXPECT_EQ(changes.entries, expected) << c.target.value_or("(default)");
    EXPECT_FALSE(changes.truncated);
  }
}

// A target has to start with refs/heads/ or refs/remotes/ and have a name after that prefix, or it
// is refused with the select message. Well-placed but malformed names reach git and fail with its
// exit status, and a missing ref gives git's own fatal text.
TEST_F(BaseChangesCommand, RefusesWhatIsNotABranchRef) {
  git(repo, {"tag", "v1", "main"});
  struct Case {
    std::optional<std::string> target;
    std::string error;
  };
  const std::string select = "Select a local or remote branch.";
  const Case cases[] = {
      {"main", select},
      {"refs/tags/v1", select},
      {"refs/heads", select},
      {"refs/heads/", select},
      {"refs/remotes/", select},
      {"heads/main", select},
      {"-x", select},
      {"", select},
      // Well placed, but no name git accepts.
      {"refs/heads/a b", "git exited with status exit status: 1"},
      {"refs/heads/a..b", "git exited with status exit status: 1"},
      {"refs/heads/nope", "fatal: Not a valid object name refs/heads/nope"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(failure(run(get_base_changes(*core, repo.string(), c.target))), c.error) << *c.target;
  EXPECT_EQ(failure(run(get_base_changes(*core, (tmp() / "never").string(), std::nullopt))), commands::not_open_text);
}

// Without an origin, the default base comes from a local branch: master is found. After renaming
// it to trunk, none of main, master or develop exists, so the call fails.
TEST_F(RepositoryCommands, BaseChangesWithoutOriginHead) {
  const fs::path repo = open(repo_with_commit(tmp() / "repo"));
  git(repo, {"branch", "-m", "main", "master"});
  git(repo, {"checkout", "-q", "-b", "work"});
  const std::string fork = git_test::commit_files(repo, {{"w.txt", "w\n"}});
  const auto changes = success(run(get_base_changes(*core, repo.string(), std::nullopt)));
  EXPECT_EQ(changes.branch, "master");
  EXPECT_EQ(changes.entries, (std::vector<BaseChange>{{"w.txt", std::nullopt, ChangeKind::added}}));

  // Nothing changed since the branch: nothing listed.
  git(repo, {"checkout", "-q", "master"});
  // On master itself the base is the current commit, so the list is empty and not truncated.
  const auto clean = success(run(get_base_changes(*core, repo.string(), std::nullopt)));
  EXPECT_EQ(clean.entries, std::vector<BaseChange>{});
  EXPECT_FALSE(clean.truncated);

  git(repo, {"branch", "-m", "master", "trunk"});
  EXPECT_EQ(failure(run(get_base_changes(*core, repo.string(), std::nullopt))),
            "No default branch was found. Set origin/HEAD or create main, master, or develop.");
  // A history with nothing in common.
  git(repo, {"checkout", "-q", "--orphan", "other"});
  git_test::commit_files(repo, {{"o.txt", "o\n"}});
  // The orphan branch shares no commit with trunk, so git finds no fork point and exits with
  // status 1.
  EXPECT_EQ(failure(run(get_base_changes(*core, repo.string(), "refs/heads/trunk"))),
            "git exited with status exit status: 1");
}

TEST_F(RepositoryCommands, AnUntrackedListingOverItsBoundIsCut) {
  const fs::path repo = open(repo_with_commit(tmp() / "repo"));
  // Long paths make 16 MiB of listing out of a few thousand files.
  fs::path deep = repo;
  // Example: each path is 14 × (1 + 250) + 1 + 240 = 3755 bytes long, counting the leading
  // separator, so files = 16777216 / 3755 + 10 = 4467 + 10 = 4477.
  for (int level = 0; level < 14; ++level) deep /= std::string(250, static_cast<char>('a' + level));
  fs::create_directories(deep);
  const std::size_t entry = (deep / std::string(240, 'f')).string().size() - repo.string().size();
  const std::size_t files = 16 * 1024 * 1024 / entry + 10;
  for (std::size_t i = 0; i < files; ++i) {
    // The index is padded with 'f' to 240 bytes, so every name has the same length. Names stay
    // distinct because digits differ from 'f'.
    std::string name = std::to_string(i);
    name.resize(240, 'f');
    write_file(deep / name, "");
  }
  const auto changes = success(run(get_base_changes(*core, repo.string(), "refs/heads/main")));
  EXPECT_TRUE(changes.truncated);
  // Only about one bound's worth of entries is kept: more than files - 20 but not all of them.
  EXPECT_GT(changes.entries.size(), files - 20);
  EXPECT_LT(changes.entries.size(), files);
  // Whole entries only: the one cut by the bound is dropped.
  for (const auto& e : changes.entries) {
    ASSERT_EQ(e.kind, ChangeKind::untracked);
    // Every path has exactly entry - 1 bytes, since entry counts the separator, so no path is cut
    // short.
    ASSERT_EQ(e.path.size(), entry - 1) << e.path.substr(e.path.size() - 20);
  }
}

}  // namespace
}  // namespace commands_repository_base_changes_test
}  // namespace commands_test
