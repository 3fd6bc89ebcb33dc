// One file of a commit for the source browser: the full-id and path checks before git, the 1 MiB
// bound, the binary decision, and a partial clone whose missing object is never fetched.

#include "git/source.hpp"

#include "history_support.hpp"

namespace git_test {
namespace git_source_file_test {
namespace {

using git::GitError;

TEST(SourceFileContent, BinaryAndCutDecisions) {
  struct Case {
    const char* name;
    std::string bytes;
    bool truncated;
    std::string content;
    bool binary;
  };
  const Case cases[] = {
      {"text", "hello\n", false, "hello\n", false},
      {"empty", "", false, "", false},
      {"NUL", "a\0b"_nul, false, "", true},
      {"Latin-1", "caf\xe9\n", false, "", true},
      {"unpaired surrogate", "\xed\xa0\x80", false, "", true},
      // A cut read may end inside a character: not binary for that, but shown empty.
      {"cut inside a character", "caf\xc3", true, "", false},
      {"cut with NUL", "a\0"_nul, true, "", true},
  };
  for (const Case& c : cases) {
    const auto content = git::source::file_content("dir/f.txt", "ab12", git::Bounded{c.bytes, c.truncated});
    EXPECT_EQ(content, (model::ForgeFileContent{"dir/f.txt", "ab12", c.content, c.binary, c.truncated})) << c.name;
  }
}

class SourceFileGit : public GitTest {};

TEST_F(SourceFileGit, IdsAndPathsAreCheckedBeforeGitRuns) {
  const std::string full(40, 'a');
  // A folder that does not exist: git would answer "This folder no longer exists.".
  const fs::path missing = tmp / "missing";
  for (const std::string& id : std::vector<std::string>{std::string(39, 'a'), std::string(41, 'a'), std::string(63, 'a'),
                                std::string(65, 'a'), std::string(39, 'a') + "g", std::string(4, 'a'), std::string(),
                                "HEAD", "-" + std::string(39, 'a')})
    expect_error(run(git::source::file(missing, id, "a.txt")), GitError::Kind::Parse,
                 "Could not read the git output: The commit id is not valid.");
  for (const std::string& path : std::vector<std::string>{"", "/etc/hosts", "../x", "a/../b", "./a", "a/./b", "a//b", "a/", ".", "..",
                                  "a\0b"_nul})
    expect_error(run(git::source::file(missing, full, path)), GitError::Kind::Parse,
                 "Could not read the git output: The file path is not valid.");
  // Both wrong: the id is told first.
  expect_error(run(git::source::file(missing, "xyz", "../x")), GitError::Kind::Parse,
               "Could not read the git output: The commit id is not valid.");
}

TEST_F(SourceFileGit, ReadsTheFileAtThatCommitUpToOneMebibyte) {
  const fs::path repo = init_repo(tmp / "repo");
  const std::string exact(git::source::file_limit, 'x');
  const std::string over = exact + "y";
  const std::string first = commit_files(repo, {{"dir/note.txt", "first\n"},
                                                {"exact.txt", exact},
                                                {"over.txt", over},
                                                {"nul.bin", "a\0b"_nul},
                                                {"latin.txt", "caf\xe9\n"}});
  commit_files(repo, {{"dir/note.txt", "second\n"}});
  std::string upper = first;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    std::string id;
    std::string path;
    std::string content;
    bool binary;
    bool truncated;
  };
  const Case cases[] = {
      {first, "dir/note.txt", "first\n", false, false},  // the commit's content, not the branch's
      {upper, "dir/note.txt", "first\n", false, false},
      {first, "exact.txt", exact, false, false},
      {first, "over.txt", "", false, true},
      {first, "nul.bin", "", true, false},
      {first, "latin.txt", "", true, false},
  };
  for (const Case& c : cases) {
    auto file = run(git::source::file(repo, c.id, c.path));
    ASSERT_TRUE(file) << c.path << ": " << file.error().message();
    EXPECT_EQ(file->path, c.path);
    EXPECT_EQ(file->head_oid, c.id);
    EXPECT_EQ(file->content.size(), c.content.size()) << c.path;
    EXPECT_TRUE(file->content == c.content) << c.path;
    EXPECT_EQ(file->binary, c.binary) << c.path;
    EXPECT_EQ(file->truncated, c.truncated) << c.path;
  }
}

TEST_F(SourceFileGit, WhatTheCommitDoesNotHoldAsAFileIsUnavailable) {
  const fs::path repo = init_repo(tmp / "repo");
  write_file(repo / "real/inner.txt", "inner\n");
  fs::create_directory_symlink("real", repo / "link");
  const std::string commit = commit_files(repo, {{"a.txt", "a\n"}});
  const std::string unavailable = "The source is unavailable at this commit.";
  // A folder, a path through a committed symbolic link, the repository's own git folder, a path
  // that never existed, a commit that does not exist.
  for (const std::string& path : std::vector<std::string>{"real", "link/inner.txt", ".git/config", "nothing.txt"})
    expect_error(run(git::source::file(repo, commit, path)), GitError::Kind::Failed, unavailable);
  expect_error(run(git::source::file(repo, std::string(40, 'e'), "a.txt")), GitError::Kind::Failed, unavailable);
  // A committed symbolic link itself reads as its target.
  auto link = run(git::source::file(repo, commit, "link"));
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_EQ(link->content, "real");
}

TEST_F(SourceFileGit, APartialCloneNeverFetchesAMissingObject) {
  const fs::path source = repo_with_commit(tmp / "source");
  const std::string commit = commit_files(source, {{"big.txt", "only on the server\n"}});
  const fs::path bare = tmp / "bare.git";
  git(tmp.path(), {"clone", "-q", "--bare", source.string(), bare.string()});
  git(bare, {"config", "uploadpack.allowFilter", "true"});
  const fs::path partial = tmp / "partial";
  git(tmp.path(), {"clone", "-q", "--no-checkout", "--filter=blob:none", "file://" + bare.string(), partial.string()});

  expect_error(run(git::source::file(partial, commit, "big.txt")), GitError::Kind::Failed,
               "The source is unavailable at this commit.");
  // Still missing: nothing was fetched.
  GitRun present = try_git(partial, {"rev-list", "--objects",
                                     "--missing=print", commit});
  EXPECT_NE(present.out.find("?" + trim(git(source, {"rev-parse", commit + ":big.txt"}))), std::string::npos)
      << present.out;
  // The tree itself came with the clone.
  auto tree = run(git::source::tree(partial, commit));
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_EQ(tree->paths, (std::vector<std::string>{"README.md", "big.txt"}));
}

}  // namespace
}  // namespace git_source_file_test
}  // namespace git_test
