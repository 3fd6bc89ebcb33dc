/*
 * Checks how the source browser lists files, first through the parsers alone and then through git
 * on real repositories. The parser tests build git output by hand: each tree record is mode, type,
 * 40-character id, a tab, then the path, ended by NUL, and a working list is NUL-ended paths. A
 * listing cut at the byte limit drops its last unfinished record, but an uncut listing that lacks
 * its final NUL is an error. The git tests make repositories with commit_files and check the paths
 * and head_oid returned, including ids in upper case.
 */
#include "git/source.hpp"

#include "history_support.hpp"

namespace git_test {
namespace git_source_test {
namespace {

using git::GitError;

const std::string oid(40, 'a');
// The common front of a blob record; each case appends a path and usually the closing NUL.
const std::string blob = "100644 blob " + std::string(40, 'b') + "\t";

TEST(SourceParse, TreeListsBlobsAndSkipsSubmodules) {
  // The 160000 commit entry is a submodule and is left out, while the 120000 link counts as a blob
  // and stays listed.
  const std::string output = blob + "a.txt" + '\0' + "160000 commit " + std::string(40, 'c') + "\tsub" + '\0' +
                             "120000 blob " + std::string(40, 'd') + "\tdir/link" + '\0';
  auto tree = git::source::parse_tree(output, oid, false);
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_EQ(*tree, (model::ForgeFileTree{oid, {"a.txt", "dir/link"}, false}));
}

TEST(SourceParse, TreeCutAtTheLimitDropsThePartialRecord) {
  // Here "b.t" has no closing NUL and truncated is true, so only a.txt is kept; the same missing
  // NUL without truncation is refused as incomplete.
  auto tree = git::source::parse_tree(blob + "a.txt" + '\0' + blob + "b.t", oid, true);
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_EQ(*tree, (model::ForgeFileTree{oid, {"a.txt"}, true}));
  expect_error(git::source::parse_tree(blob + "a.txt", oid, false), GitError::Kind::Parse,
               "Could not read the git output: The Git file tree is incomplete.");
}

TEST(SourceParse, TreeRefusals) {
  struct Case {
    std::string record;
    std::string message;
  };
  // A missing tab, a missing id field, a doubled space and a non-UTF-8 byte in the type make the
  // record invalid, while a well-formed record with a path holding "//" or "/./" fails the path
  // check instead.
  const Case cases[] = {
      {"100644 blob abc no tab", "The Git file tree is not valid."},
      {"100644 blob\tx", "The Git file tree is not valid."},
      {"100644  blob x\tx", "The Git file tree is not valid."},
      {"100644 bl\xff"
       "b x\tx",
       "The Git file tree is not valid."},
      {blob + "a//b", "The file path is not valid."},
      {blob + "a/./b", "The file path is not valid."},
  };
  for (const auto& c : cases)
    expect_error(git::source::parse_tree(c.record + '\0', oid, false), GitError::Kind::Parse,
                 "Could not read the git output: " + c.message);
}

TEST(SourceParse, NamesThatAreNotUtf8AreLeftOutOfEveryListing) {
  // Such a name could not be asked for again as the same bytes; the rest stays listed.
  const std::string latin = "caf\xe9.txt";
  auto tree = git::source::parse_tree(blob + "a.txt" + '\0' + blob + latin + '\0' + blob + "z.txt" + '\0', oid, false);
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_EQ(*tree, (model::ForgeFileTree{oid, {"a.txt", "z.txt"}, false}));

  // The bad byte in a middle folder of dir/\xff/c.txt also drops that path, and the rest comes
  // back sorted.
  auto paths = git::source::parse_working_tree("b.txt\0"_nul + latin + "\0dir/\xff/c.txt\0a.txt\0"_nul, false);
  ASSERT_TRUE(paths) << paths.error().message();
  EXPECT_EQ(*paths, (git::source::WorkingPaths{{"a.txt", "b.txt"}, false}));
}

TEST(SourceParse, TreeStopsAtOneHundredThousandPaths) {
  std::string output;
  // Exactly max_paths records still fits with truncated false, and one more record keeps max_paths
  // paths but sets truncated.
  for (std::size_t i = 0; i < git::source::max_paths; ++i) output += blob + "f" + std::to_string(i) + '\0';
  auto exact = git::source::parse_tree(output, oid, false);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->paths.size(), git::source::max_paths);
  EXPECT_FALSE(exact->truncated);
  output += blob + "one-more" + '\0';
  auto over = git::source::parse_tree(output, oid, false);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->paths.size(), git::source::max_paths);
  EXPECT_TRUE(over->truncated);
}

TEST(SourceParse, WorkingTreeSortsAndSkipsGitFolders) {
  // The duplicate b.txt appears once, and .GIT and vendor/.Git/HEAD are skipped whatever their
  // case, while .gitignore is an ordinary file.
  auto paths = git::source::parse_working_tree("b.txt\0a.txt\0b.txt\0.gitignore\0vendor/.Git/HEAD\0.GIT\0"_nul, false);
  ASSERT_TRUE(paths) << paths.error().message();
  EXPECT_EQ(*paths, (git::source::WorkingPaths{{".gitignore", "a.txt", "b.txt"}, false}));

  expect_error(git::source::parse_working_tree("a.txt", false), GitError::Kind::Parse,
               "Could not read the git output: The working file list is incomplete.");
  // A nested repository's folder is left out; a bare "/" or a doubled one is still refused.
  auto nested = git::source::parse_working_tree("vendor/lib/\0a.txt\0"_nul, false);
  ASSERT_TRUE(nested) << nested.error().message();
  EXPECT_EQ(*nested, (git::source::WorkingPaths{{"a.txt"}, false}));
  for (const std::string& bad : {"/\0"_nul, "vendor//\0"_nul, "../x/\0"_nul})
    expect_error(git::source::parse_working_tree(bad, false), GitError::Kind::Parse,
                 "Could not read the git output: The file path is not valid.");
  auto cut = git::source::parse_working_tree("a.txt\0b.t"_nul, true);
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, (git::source::WorkingPaths{{"a.txt"}, true}));
}

// Unlike parse_tree, a working list that reaches max_paths is already marked truncated.
TEST(SourceParse, WorkingTreeStopsBelowOneHundredThousandPaths) {
  std::string output;
  for (std::size_t i = 0; i < git::source::max_paths; ++i) output += "f" + std::to_string(i) + '\0';
  auto paths = git::source::parse_working_tree(output, false);
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->paths.size(), git::source::max_paths);
  EXPECT_TRUE(paths->truncated);
}

class SourceGit : public GitTest {};

TEST_F(SourceGit, TreeOfACommit) {
  const fs::path repo = init_repo(tmp / "repo");
  const std::string commit = commit_files(repo, {{"a.txt", "a"}, {"dir/b c.txt", "b"}});
  std::string upper = commit;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An id in upper case is accepted and returned as given in head_oid.
  for (const std::string& id : {commit, upper}) {
    auto tree = run(git::source::tree(repo, id));
    ASSERT_TRUE(tree) << tree.error().message();
    EXPECT_EQ(tree->paths, (std::vector<std::string>{"a.txt", "dir/b c.txt"}));
    EXPECT_EQ(tree->head_oid, id);
    EXPECT_FALSE(tree->truncated);
  }
  // These ids are refused as Parse before git runs, which is why a folder that does not exist
  // still gives this error.
  for (const std::string& bad : {commit.substr(0, 39), commit + "0", "g" + commit.substr(1)})
    expect_error(run(git::source::tree(tmp / "missing", bad)), GitError::Kind::Parse,
                 "Could not read the git output: The commit id is not valid.");
  // A well-formed id that names no object reaches git and fails as unavailable.
  expect_error(run(git::source::tree(repo, std::string(40, 'e'))), GitError::Kind::Failed,
               "The source is unavailable at this commit.");
}

TEST_F(SourceGit, ANameThatIsNotUtf8LeavesTheRestListed) {
  const fs::path repo = init_repo(tmp / "repo");
  const std::string commit = commit_files(repo, {{"caf\xe9.txt", "x"}, {"plain.txt", "p"}});
  auto tree = run(git::source::tree(repo, commit));
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_EQ(tree->paths, std::vector<std::string>{"plain.txt"});

  write_file(repo / "new \xff.txt", "untracked, not UTF-8 either");
  write_file(repo / "new.txt", "untracked");
  auto files = run(git::source::working_tree(repo));
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(files->paths, (std::vector<std::string>{"new.txt", "plain.txt"}));
}

TEST_F(SourceGit, AWorkingListGitCannotReadAnswersGitsReason) {
  const fs::path repo = repo_with_commit(tmp / "repo");
  // Overwriting the index with junk makes git fail, and the error message is git's own standard
  // error lines.
  write_file(repo / ".git" / "index", std::string(64, 'x'));
  auto files = run(git::source::working_tree(repo));
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().kind(), GitError::Kind::Failed);
  EXPECT_EQ(files.error().message(), "error: bad signature 0x78787878\nfatal: index file corrupt");
}

TEST_F(SourceGit, WorkingTreeKeepsFilesThatExist) {
  const fs::path repo = repo_with_commit(tmp / "repo");
  commit_files(repo, {{"deleted.txt", "d"}, {"real/target.txt", "t"}});
  fs::create_symlink("real", repo / "folder-link");
  const fs::path sub = repo_with_commit(tmp / "sub");
  git(repo, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", sub.string(), "module"});
  commit_all(repo, "links and modules");
  fs::remove(repo / "deleted.txt");
  write_file(repo / "new.txt", "n");
  write_file(repo / ".gitignore", "ignored.txt\n");
  write_file(repo / "ignored.txt", "i");
  // A clone inside the worktree that is no submodule: git lists it as a folder.
  repo_with_commit(repo / "vendor" / "nested");

  // The deleted file, the ignored file, the submodule folder and the nested clone under vendor are
  // all missing, while the folder symlink is listed as itself.
  auto files = run(git::source::working_tree(repo));
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(files->paths, (std::vector<std::string>{".gitignore", ".gitmodules", "README.md", "folder-link", "new.txt",
                                                    "real/target.txt"}));
  EXPECT_FALSE(files->truncated);
}

}  // namespace
}  // namespace git_source_test
}  // namespace git_test
