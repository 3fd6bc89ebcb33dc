// The checks before a reset: both ends, and files git does not track that a reset would overwrite.

#include <gtest/gtest.h>

#include "git/reset.hpp"
#include "repo_fixture.hpp"

namespace git_reset_test {

namespace {

namespace fs = std::filesystem;
using git_test::commit_all;
using git_test::git;
using git_test::write_file;

TEST(Blocks, TheTargetsFileAtBelowOrAboveThePath) {
  const git::reset::FileSet files{"a.txt", "build", "src/main.c", "vendor/lib/x.c"};
  struct Case {
    std::string path;
    bool blocked;
  };
  const std::vector<Case> cases{
      {"a.txt", true},          // the same file
      {"b.txt", false},         // not in the target
      {"build/out.o", true},    // the target has a file where the path needs a folder
      {"src/new.c", false},     // a sibling of a target file
      {"src", true},            // the target has a folder here ("src/main.c")
      {"vendor", true},         // a nested repository listed as a folder
      {"vendor/lib", true},
      {"srcx", false},          // a shared prefix that is not a folder boundary
      {"a.txt/inner", true},    // below a target file
      {"vendor/lib/y.c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(git::reset::blocks(files, c.path), c.blocked) << c.path;
}

class ResetTest : public git_test::GitTest {
 protected:
  void SetUp() override {
    repo = git_test::init_repo(tmp / "repo");
    write_file(repo / "a.txt", "a\n");
    write_file(repo / ".gitignore", "*.log\n");
    first = commit_all(repo, "first");
    write_file(repo / "later.txt", "l\n");
    write_file(repo / "debug.log", "tracked although ignored\n");
    git(repo, {"add", "-f", "debug.log"});
    second = commit_all(repo, "second");
  }
  fs::path repo;
  std::string first;
  std::string second;
};

TEST_F(ResetTest, ResetEndsResolvesHeadAndTarget) {
  auto ends = run(git::reset::reset_ends(repo, first.substr(0, 10)));
  ASSERT_TRUE(ends) << ends.error().message();
  EXPECT_EQ(ends->first, second);
  EXPECT_EQ(ends->second, first);

  auto not_hex = run(git::reset::reset_ends(repo, "HEAD~1"));
  ASSERT_FALSE(not_hex);
  EXPECT_EQ(not_hex.error().message(), "Could not read the git output: not a commit hash: \"HEAD~1\"");

  auto unknown = run(git::reset::reset_ends(repo, std::string(40, 'e')));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "This commit is not in the repository.");

  const fs::path empty = git_test::init_repo(tmp / "empty");
  auto no_head = run(git::reset::reset_ends(empty, first));
  ASSERT_FALSE(no_head);
  EXPECT_EQ(no_head.error().message(), "There is no commit to reset yet.");
}

TEST_F(ResetTest, UntrackedFilesBlockOnlyWhenIncluded) {
  // Back on the first commit, later.txt is untracked where the second commit has it.
  git(repo, {"reset", "-q", "--hard", first});
  write_file(repo / "later.txt", "my own\n");
  auto hard = run(git::reset::protect_reset_files(repo, second, true));
  ASSERT_FALSE(hard);
  EXPECT_EQ(hard.error().message(), "Move the untracked or ignored files that block the target before resetting.");
  EXPECT_TRUE(run(git::reset::protect_reset_files(repo, second, false)));
  // The same untracked file does not matter for a target without it.
  EXPECT_TRUE(run(git::reset::protect_reset_files(repo, first, true)));
}

TEST_F(ResetTest, IgnoredFilesAlwaysBlock) {
  git(repo, {"reset", "-q", "--hard", first});
  write_file(repo / "debug.log", "local noise\n");
  for (bool include_untracked : {false, true}) {
    auto result = run(git::reset::protect_reset_files(repo, second, include_untracked));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Move the untracked or ignored files that block the target before resetting.");
  }
}

TEST_F(ResetTest, PreviewCountsBothWays) {
  auto leaving = run(git::reset::preview_count(repo, first + ".." + second));
  ASSERT_TRUE(leaving) << leaving.error().message();
  EXPECT_EQ(*leaving, 1u);
  auto gaining = run(git::reset::preview_count(repo, second + ".." + first));
  ASSERT_TRUE(gaining);
  EXPECT_EQ(*gaining, 0u);
}

TEST_F(ResetTest, IgnoredFoldersCountAsOneEntry) {
  // An ignored folder whose names alone pass the listing's bound of 16 MiB: 4,300 files below a
  // chain of long folder names, each path close to 4,000 bytes.
  write_file(repo / ".gitignore", "*.log\nnode_modules/\n");
  commit_all(repo, "ignore the packages");
  fs::path deep = repo / "node_modules";
  for (int level = 0; level < 15; ++level) deep /= std::string(250, static_cast<char>('a' + level));
  fs::create_directories(deep);
  for (int i = 0; i < 4300; ++i) write_file(deep / (std::to_string(i) + std::string(200, 'f')), "");
  auto every_file = run(git::read_bounded(repo, {"ls-files", "--others", "--ignored", "--exclude-standard", "-z", "--"},
                                          git::reset::listing_limit));
  ASSERT_TRUE(every_file);
  ASSERT_TRUE(every_file->truncated);

  const std::string head = git_test::head_oid(repo);
  for (bool include_untracked : {false, true}) {
    auto result = run(git::reset::protect_reset_files(repo, head, include_untracked));
    EXPECT_TRUE(result) << result.error().message();
  }

  // A target with a file inside the ignored folder is still blocked by the folder.
  write_file(repo / "node_modules" / "pinned.json", "{}\n");
  git(repo, {"add", "-f", "node_modules/pinned.json"});
  const std::string pinned = commit_all(repo, "pin one package file");
  git(repo, {"rm", "-q", "--cached", "node_modules/pinned.json"});
  commit_all(repo, "unpin");
  fs::remove(repo / "node_modules" / "pinned.json");
  auto blocked = run(git::reset::protect_reset_files(repo, pinned, false));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "Move the untracked or ignored files that block the target before resetting.");
}

}  // namespace

}  // namespace git_reset_test
