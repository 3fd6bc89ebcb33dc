/*
 * Runs working_copy and change_count against real repositories built with the shared fixture. The
 * tests cover every kind of entry git reports, unusual file names, empty and clean repositories,
 * the head's upstream and unpublished state, and failed reads. The WorkingCopyTest helpers pass
 * each call through the fixture's run and turn an error into an exception carrying its message, so
 * a failed read stops the test instead of yielding an empty result. entry searches the parsed
 * entries by path, and its nullptr result is how absence is asserted.
 */
#include <gtest/gtest.h>

#include "git/status.hpp"
#include "repo_fixture.hpp"

namespace git_status_test {

namespace {

using git_test::commit_all;
using git_test::git;
using git_test::write_file;
using model::ChangeKind;
namespace fs = std::filesystem;

class WorkingCopyTest : public git_test::GitTest {
 protected:
  // Throws rather than returning a default status, so later expectations never run against a read
  // that failed.
  model::WorkingCopyStatus status_of(const fs::path& dir) {
    auto status = run(git::status::working_copy(dir));
    if (!status) throw std::runtime_error(status.error().message());
    return *status;
  }
  std::uint32_t count_of(const fs::path& dir) {
    auto count = run(git::status::change_count(dir));
    if (!count) throw std::runtime_error(count.error().message());
    return *count;
  }
  // A linear search by exact path. It gives nullptr when absent, which is how the test shows that
  // ignored files and a rename's old name are not listed.
  const model::StatusEntry* entry(const model::WorkingCopyStatus& status, const std::string& path) {
    for (const auto& e : status.entries)
      if (e.path == path) return &e;
    return nullptr;
  }
};

// Builds a single repository that holds every change kind at once, then checks each entry and the
// total count against the same list.
TEST_F(WorkingCopyTest, EveryKindOfEntryFromRealGit) {
  // A submodule source, added from a local path.
  const auto lib = git_test::repo_with_commit(tmp / "lib");
  const auto repo = git_test::init_repo(tmp / "repo");
  write_file(repo / "keep.txt", "keep\n");
  write_file(repo / "edit me.txt", "one\n");
  write_file(repo / "old name.txt", "a\nb\nc\nd\ne\nf\n");
  write_file(repo / "remove.txt", "bye\n");
  write_file(repo / "conflict.txt", "base\n");
  write_file(repo / "type.txt", "plain\n");
  write_file(repo / ".gitignore", "*.log\n");
  // A submodule added from a local path is recorded at "sub". Writing a file inside it later must
  // show sub as modified in the working copy only.
  git(repo, {"submodule", "add", "-q", lib.string(), "sub"});
  commit_all(repo, "base");

  // A conflict on conflict.txt.
  git(repo, {"checkout", "-q", "-b", "other"});
  write_file(repo / "conflict.txt", "other\n");
  commit_all(repo, "other side");
  git(repo, {"checkout", "-q", "main"});
  write_file(repo / "conflict.txt", "main\n");
  commit_all(repo, "main side");
  // The merge has to fail with a nonzero exit so that conflict.txt stays unmerged on both sides.
  EXPECT_NE(git_test::try_git(repo, {"merge", "-q", "other"}).code, 0);

  write_file(repo / "staged new.txt", "new\n");
  git(repo, {"add", "staged new.txt"});
  write_file(repo / "edit me.txt", "two\n");
  git(repo, {"mv", "old name.txt", "new name.txt"});
  write_file(repo / "new name.txt", "a\nb\nc\nd\ne\nf\ng\n");  // renamed in the index, then edited
  fs::remove(repo / "remove.txt");
  fs::remove(repo / "type.txt");
  // Replacing a file with a symlink is expected as a type change, not a modification.
  fs::create_symlink("keep.txt", repo / "type.txt");
  // Untracked files in new folders are expected as their own paths, not as the folder, so there
  // are two entries here.
  write_file(repo / "fresh/deeper/one.txt", "1\n");
  write_file(repo / "fresh/two.txt", "2\n");
  // Matches the *.log rule in .gitignore, so it must not be listed.
  write_file(repo / "debug.log", "ignored\n");
  write_file(repo / "sub/README.md", "changed inside the submodule\n");

  const auto status = status_of(repo);
  EXPECT_EQ(status.head.branch, std::optional<std::string>("main"));
  EXPECT_EQ(status.head.oid, std::optional(git_test::head_oid(repo)));

  struct Want {
    std::string path;
    std::optional<std::string> original;
    std::optional<ChangeKind> staged;
    std::optional<ChangeKind> unstaged;
  };
  const Want wants[] = {
      {"staged new.txt", std::nullopt, ChangeKind::added, std::nullopt},
      {"edit me.txt", std::nullopt, std::nullopt, ChangeKind::modified},
      {"new name.txt", "old name.txt", ChangeKind::renamed, ChangeKind::modified},
      {"remove.txt", std::nullopt, std::nullopt, ChangeKind::deleted},
      {"type.txt", std::nullopt, std::nullopt, ChangeKind::type_changed},
      {"conflict.txt", std::nullopt, ChangeKind::unmerged, ChangeKind::unmerged},
      {"sub", std::nullopt, std::nullopt, ChangeKind::modified},
      {"fresh/deeper/one.txt", std::nullopt, std::nullopt, ChangeKind::untracked},
      {"fresh/two.txt", std::nullopt, std::nullopt, ChangeKind::untracked},
  };
  for (const auto& want : wants) {
    const auto* e = entry(status, want.path);
    ASSERT_NE(e, nullptr) << want.path;
    EXPECT_EQ(e->original_path, want.original) << want.path;
    EXPECT_EQ(e->staged, want.staged) << want.path;
    EXPECT_EQ(e->unstaged, want.unstaged) << want.path;
  }
  EXPECT_EQ(entry(status, "debug.log"), nullptr);  // ignored files are not listed
  EXPECT_EQ(entry(status, "old name.txt"), nullptr);
  // Matching the size proves nothing beyond the wanted entries was listed.
  EXPECT_EQ(status.entries.size(), std::size(wants));
  // The rename is one change, the two untracked files in new folders two.
  EXPECT_EQ(count_of(repo), std::size(wants));
}

TEST_F(WorkingCopyTest, OddFileNamesSurviveAsTheyAre) {
  const auto repo = git_test::repo_with_commit(tmp / "repo");
  // Tab, newline, quote and non-ASCII bytes must come back as the same bytes, with no quoting or
  // escaping left in the path.
  const std::string names[] = {"with space.txt", "tab\there.txt", "line\nbreak.txt", "caf\xC3\xA9.txt",
                               "quote\"d.txt"};
  for (const auto& name : names) write_file(repo / name, "x\n");
  const auto status = status_of(repo);
  for (const auto& name : names) EXPECT_NE(entry(status, name), nullptr) << name;
}

// A repository without commits has no head oid but still reports its branch, and it is not
// unpublished.
TEST_F(WorkingCopyTest, CleanAndEmptyRepositories) {
  const auto empty = git_test::init_repo(tmp / "empty");
  auto status = status_of(empty);
  EXPECT_EQ(status.head.oid, std::nullopt);
  EXPECT_EQ(status.head.branch, std::optional<std::string>("main"));
  EXPECT_FALSE(status.head.unpublished);
  EXPECT_TRUE(status.entries.empty());

  const auto clean = git_test::repo_with_commit(tmp / "clean");
  EXPECT_TRUE(status_of(clean).entries.empty());
  EXPECT_EQ(count_of(clean), 0u);
}

// Steps one repository through the unpublished rules: no upstream, a live upstream, a gone
// upstream with and without commits of its own, and a detached head.
TEST_F(WorkingCopyTest, UnpublishedFollowsRemoteTrackingBranches) {
  const auto remote = git_test::init_repo(tmp / "remote.git", /*bare=*/true);
  const auto repo = git_test::repo_with_commit(tmp / "repo");

  // Never pushed, no remote at all.
  auto head = status_of(repo).head;
  EXPECT_EQ(head.upstream, std::nullopt);
  EXPECT_FALSE(head.upstream_gone);
  EXPECT_TRUE(head.unpublished);

  // A live upstream: never unpublished, even with local commits ahead.
  git(repo, {"remote", "add", "origin", remote.string()});
  git(repo, {"push", "-q", "-u", "origin", "main"});
  commit_all(repo, "ahead");
  head = status_of(repo).head;
  EXPECT_EQ(head.upstream, std::optional<std::string>("origin/main"));
  // The live upstream's ahead count is 1, yet the branch is not unpublished.
  EXPECT_EQ(head.ahead, 1u);
  EXPECT_FALSE(head.unpublished);

  // A topic branch whose upstream was deleted, its commits all contained in origin/main.
  git(repo, {"push", "-q", "origin", "main"});
  git(repo, {"checkout", "-q", "-b", "topic"});
  git(repo, {"push", "-q", "-u", "origin", "topic"});
  // Deleting the remote branch leaves the upstream configured but gone, with ahead and behind both
  // zero.
  git(repo, {"push", "-q", "origin", "--delete", "topic"});
  head = status_of(repo).head;
  EXPECT_EQ(head.upstream, std::optional<std::string>("origin/topic"));
  EXPECT_TRUE(head.upstream_gone);
  EXPECT_EQ(head.ahead, 0u);
  EXPECT_EQ(head.behind, 0u);
  EXPECT_FALSE(head.unpublished);

  // ... and once it has a commit of its own, it is unpublished.
  commit_all(repo, "local only");
  EXPECT_TRUE(status_of(repo).head.unpublished);

  // Detached: no branch, never unpublished.
  git(repo, {"checkout", "-q", "--detach"});
  head = status_of(repo).head;
  EXPECT_EQ(head.branch, std::nullopt);
  EXPECT_FALSE(head.unpublished);
}

TEST_F(WorkingCopyTest, AHeadNamingNoBranchHasNone) {
  // Written by hand (or by a hostile tool): git reads such a HEAD, but it names no local branch, and
  // its placeholder text is no branch name either.
  const auto repo = git_test::repo_with_commit(tmp / "repo");
  git(repo, {"tag", "v1"});
  // Each HEAD is written straight into the file, so status must cope with an invalid branch name
  // and with a tag.
  for (const std::string head : {"ref: refs/heads/a..b\n", "ref: refs/tags/v1\n"}) {
    write_file(repo / ".git" / "HEAD", head);
    const auto status = status_of(repo);
    EXPECT_EQ(status.head.branch, std::nullopt) << head;
    EXPECT_FALSE(status.head.unpublished) << head;
  }
}

TEST_F(WorkingCopyTest, FailuresOfTheRead) {
  // Outside any repository the read fails as Failed and passes on git's own message.
  auto outside = run(git::status::working_copy(tmp.path()));
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().kind(), git::GitError::Kind::Failed);
  EXPECT_NE(outside.error().message().find("not a git repository"), std::string::npos);

  auto gone = run(git::status::change_count(tmp / "nothing here"));
  ASSERT_FALSE(gone);
  // A missing folder gives the dedicated folder_missing error rather than git's text.
  EXPECT_EQ(gone.error(), git::GitError::folder_missing());
}

}  // namespace

}  // namespace git_status_test
