// The source browser's tree and file at a commit, through the router against real repositories:
// submodules and symbolic links, a tree of more than 100,000 files, and hostile ids and paths.

#include <string>
#include <vector>

#include "commands/repository/source.hpp"
#include "commands/repository/view_fixture.hpp"

namespace commands_test {
namespace commands_repository_source_test {
namespace {

using git_test::commit_all;
using git_test::git;
using git_test::head_oid;
using git_test::trim;
using git_test::write_file;
using namespace std::string_literals;

class Source : public RepositoryView {};

TEST_F(Source, TreeListsFilesAndLinksButNoSubmodule) {
  const fs::path made = git_test::init_repo(folder() / "repo");
  write_file(made / "a.txt", "a\n");
  write_file(made / "dir" / "b c.txt", "b\n");
  // A link to the folder dir: the tree lists it as the path "link", while dir's file appears only
  // under its own path.
  fs::create_directory_symlink("dir", made / "link");
  git(made, {"add", "-A"});
  // A submodule entry: a commit id in the tree, no file.
  git(made, {"update-index", "--add", "--cacheinfo", "160000," + std::string(40, '1') + ",vendor/lib"});
  git(made, {"commit", "-q", "-m", "first"});
  const std::string first = head_oid(made);
  // A second commit moves HEAD past first, so later.txt must not appear in the tree read at first.
  git_test::commit_files(made, {{"later.txt", "later\n"}}, "second");
  const fs::path repo = open(made);

  const auto answer = ok("get_repository_tree", {{"path", repo.string()}, {"oid", first}});
  EXPECT_EQ(boost::json::serialize(answer),
            R"({"headOid":")" + first + R"(","paths":["a.txt","dir/b c.txt","link"],"truncated":false})");

  const auto file = ok("get_repository_file", {{"path", repo.string()}, {"oid", first}, {"filePath", "dir/b c.txt"}});
  EXPECT_EQ(boost::json::serialize(file), R"({"path":"dir/b c.txt","headOid":")" + first +
                                              R"(","content":"b\n","binary":false,"truncated":false})");
}

TEST_F(Source, ATreeOfMoreThanOneHundredThousandFilesIsCut) {
  const fs::path made = git_test::repo_with_commit(folder() / "repo");
  // One blob, mark :1, holding "x\n" (data 2), shared by every file; the commit has no `from`, so
  // branch many starts with no parent.
  std::string stream = "blob\nmark :1\ndata 2\nx\n\ncommit refs/heads/many\n"
                       "committer Ann <ann@example.com> 1600000000 +0000\ndata 4\nmany\n";
  // 100,001 files, one more than the cap, in folders of 1000 each: i / 1000 runs from d0 to d100.
  for (int i = 0; i < 100'001; ++i) stream += "M 100644 :1 d" + std::to_string(i / 1000) + "/f" + std::to_string(i) + "\n";
  stream += "\n";
  git(made, {"fast-import", "--quiet"}, stream);
  const fs::path repo = open(made);
  const std::string many = trim(git(repo, {"rev-parse", "many"}));

  auto tree = run(commands::get_repository_tree(core(), repo.string(), many));
  ASSERT_TRUE(tree) << tree.error();
  // The listing is cut at 100,000 paths and marked truncated.
  EXPECT_EQ(tree->paths.size(), 100'000u);
  EXPECT_TRUE(tree->truncated);
  // In git's order, which is the tree's sorted order.
  const auto listed = trim(git(repo, {"ls-tree", "-r", "--name-only", many}));
  // The first listed path matches ls-tree's first line, so the cut keeps the beginning of git's
  // order.
  EXPECT_EQ(tree->paths.front(), listed.substr(0, listed.find('\n')));
}

TEST_F(Source, HostileIdsAndPaths) {
  const fs::path made = git_test::init_repo(folder() / "repo");
  write_file(made / "real" / "inner.txt", "inner\n");
  fs::create_directory_symlink("real", made / "link");
  fs::create_directory_symlink("/etc", made / "etc");
  const std::string commit = commit_all(made, "first");
  const fs::path repo = open(made);

  // Malformed ids and malformed paths get their own refusals; a well-formed request that names
  // nothing readable is unavailable.
  const std::string bad_id = "Could not read the git output: The commit id is not valid.";
  const std::string bad_path = "Could not read the git output: The file path is not valid.";
  const std::string unavailable = "The source is unavailable at this commit.";
  struct Case {
    std::string oid;
    std::string file;
    std::string answer;
  };
  // Ids one character too short or too long, of 63 or 65 characters, a short hash, a non-hex
  // letter or an option-like text are all malformed; 40 'e' characters pass the form but name no
  // commit, so they are unavailable.
  const std::vector<Case> cases = {
      {commit.substr(0, 39), "real/inner.txt", bad_id},
      {commit + "a", "real/inner.txt", bad_id},
      {std::string(63, 'a'), "real/inner.txt", bad_id},
      {std::string(65, 'a'), "real/inner.txt", bad_id},
      {commit.substr(0, 7), "real/inner.txt", bad_id},
      {"g" + commit.substr(1), "real/inner.txt", bad_id},
      {"--output=/tmp/x" + std::string(25, 'a'), "real/inner.txt", bad_id},
      {commit, "../x", bad_path},
      {commit, "/etc/hosts", bad_path},
      {commit, "real//inner.txt", bad_path},
      {commit, "real/", bad_path},
      {commit, "./real/inner.txt", bad_path},
      {commit, "real/../real/inner.txt", bad_path},
      {commit, "real/inner.txt\0"s, bad_path},
      {commit, "", bad_path},
      {commit, ".git/config", unavailable},
      {commit, "link/inner.txt", unavailable},
      {commit, "etc/hosts", unavailable},
      {commit, "real", unavailable},
      {commit, "missing.txt", unavailable},
      {std::string(40, 'e'), "real/inner.txt", unavailable},
  };
  // The object's hash and path name the failing case.
  for (const Case& c : cases) {
    EXPECT_EQ(failure("get_repository_file", {{"path", repo.string()}, {"oid", c.oid}, {"filePath", c.file}}),
              c.answer)
        << c.oid << " " << c.file;
  }
  // The tree command takes no file path, so only the id cases apply to it.
  for (const Case& c : cases) {
    if (c.answer != bad_id) continue;
    EXPECT_EQ(failure("get_repository_tree", {{"path", repo.string()}, {"oid", c.oid}}), bad_id) << c.oid;
  }
  EXPECT_EQ(failure("get_repository_tree", {{"path", repo.string()}, {"oid", std::string(40, 'e')}}), unavailable);

  // Not open, or an argument missing: refused before anything else.
  EXPECT_EQ(failure("get_repository_file",
                    {{"path", (folder() / "elsewhere").string()}, {"oid", "x"}, {"filePath", "../x"}}),
            "This repository is not open.");
  // A subfolder of an open repository is not itself open.
  EXPECT_EQ(failure("get_repository_tree", {{"path", (repo / "real").string()}, {"oid", commit}}),
            "This repository is not open.");
  // The missing filePath is refused by the router, before the command runs.
  EXPECT_TRUE(failure("get_repository_file", {{"path", repo.string()}, {"oid", commit}})
                  .starts_with("invalid args `filePath` for command `get_repository_file`: "));
}

}  // namespace
}  // namespace commands_repository_source_test
}  // namespace commands_test
