#include "git/authors.hpp"
#include "git/conflicts.hpp"
#include "git/remotes.hpp"
#include "git/request.hpp"
#include "git/switch.hpp"
#include "history_support.hpp"

namespace git_test {
namespace {

using git::GitError;

// ---- Pure readers ----

TEST(RequestLog, OneTrimmedMessagePerCommit) {
  EXPECT_EQ(git::request::parse_log("\x1e"
                                    "first\n\n\n\x1e"
                                    "second\n\nbody line\n\n\x1e  \n"),
            (std::vector<std::string>{"first", "second\n\nbody line"}));
  EXPECT_TRUE(git::request::parse_log("").empty());
}

TEST(Authors, PairsOfCommitAndEmail) {
  auto pairs = git::authors::parse("a1\0ann@x\0b2\0bob@x\0"_nul);
  ASSERT_TRUE(pairs);
  EXPECT_EQ(*pairs, (std::vector<std::pair<std::string, std::string>>{{"a1", "ann@x"}, {"b2", "bob@x"}}));
  EXPECT_TRUE(git::authors::parse("")->empty());
  expect_error(git::authors::parse("a\0b\0c\0"_nul), GitError::Kind::Parse,
               "Could not read the git output: expected commit and email pairs, got 3 fields");
}

TEST(Conflicts, TreeIdThenAtMostTwoHundredPaths) {
  const std::string tree(40, 'f');
  auto none = git::conflicts::parse(tree + '\0');
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (model::ConflictPreview{{}, false}));

  std::string listing = tree + '\0';
  for (int i = 0; i < 200; ++i) listing += "f" + std::to_string(i) + '\0';
  auto exact = git::conflicts::parse(listing);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->files.size(), 200u);
  EXPECT_FALSE(exact->truncated);
  auto over = git::conflicts::parse(listing + "one-more" + '\0');
  ASSERT_TRUE(over);
  EXPECT_EQ(over->files.size(), 200u);
  EXPECT_TRUE(over->truncated);

  for (const std::string& bad : {std::string(), "abcdef1"s + '\0', "not a tree"s + '\0'})
    expect_error(git::conflicts::parse(bad), GitError::Kind::Parse,
                 "Could not read the git output: merge-tree did not start with a tree ID");
}

// ---- Against real git ----

class RequestGit : public GitTest {
 protected:
  fs::path repo;
  std::string first;

  void SetUp() override {
    repo = repo_with_commit(tmp / "repo");
    first = head_oid(repo);
  }
};

TEST_F(RequestGit, RemotesAndTheirAddresses) {
  EXPECT_EQ(run(git::remotes::remotes(repo)), (std::vector<std::string>{}));
  git(repo, {"remote", "add", "origin", "https://example.com/a.git"});
  git(repo, {"remote", "add", "fork", "/somewhere/else"});
  EXPECT_EQ(run(git::remotes::remotes(repo)), (std::vector<std::string>{"fork", "origin"}));
  EXPECT_EQ(value_of(run(git::remotes::remote_url(repo, "origin"))),
            std::optional<std::string>("https://example.com/a.git"));
  EXPECT_EQ(value_of(run(git::remotes::remote_url(repo, "nope"))), std::optional<std::string>());
  expect_error(run(git::remotes::remote_url(repo, "-v")), GitError::Kind::Failed, "\"-v\" is not a valid name.");
  expect_error(run(git::remotes::remotes(tmp / "gone")), GitError::Kind::FolderMissing,
               "This folder no longer exists.");
}

TEST_F(RequestGit, CurrentBranch) {
  git(repo, {"checkout", "-q", "-b", "feature/deep/x"});
  EXPECT_EQ(value_of(run(git::request::current_branch(repo))), std::optional<std::string>("feature/deep/x"));
  git(repo, {"checkout", "-q", "--detach"});
  EXPECT_EQ(value_of(run(git::request::current_branch(repo))), std::optional<std::string>());
  expect_error(run(git::request::current_branch(tmp / "gone")), GitError::Kind::FolderMissing,
               "This folder no longer exists.");
}

TEST_F(RequestGit, TargetChecksAndBaseReferences) {
  git(repo, {"update-ref", "refs/remotes/origin/both", first});
  git(repo, {"branch", "both"});
  git(repo, {"branch", "local-only"});
  git(repo, {"update-ref", "refs/remotes/origin/remote-only", first});

  EXPECT_TRUE(run(git::request::check_branch(repo, "feature/x")));
  expect_error(run(git::request::check_branch(repo, "has space")), GitError::Kind::Failed,
               "\"has space\" is not a valid name.");
  auto rejected = run(git::request::check_branch(repo, "a..b"));
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(rejected.error().message().starts_with("git exited with status ")) << rejected.error().message();

  EXPECT_TRUE(run(git::request::check_base(repo, "origin", "remote-only")));
  const std::string not_found = "The request target was not found on the forge remote. Fetch or choose another target.";
  expect_error(run(git::request::check_base(repo, "origin", "local-only")), GitError::Kind::Failed, not_found);
  expect_error(run(git::request::check_base(repo, "-origin", "x")), GitError::Kind::Failed,
               "\"-origin\" is not a valid name.");

  EXPECT_EQ(run(git::request::base_ref(repo, "origin", "both")), std::string("refs/remotes/origin/both"));
  EXPECT_EQ(run(git::request::base_ref(repo, "origin", "local-only")), std::string("refs/heads/local-only"));
  expect_error(run(git::request::base_ref(repo, "origin", "missing")), GitError::Kind::Failed,
               "The base branch missing was not found. Fetch, then try again.");
}

TEST_F(RequestGit, ResolveCommitNeverFails) {
  git(repo, {"tag", "-a", "v1", "-m", "tag"});
  EXPECT_EQ(run(git::switch_::resolve_commit(repo, "v1")), std::optional(first));
  EXPECT_EQ(run(git::switch_::resolve_commit(repo, first.substr(0, 8))), std::optional(first));
  const std::string blob = trim(git(repo, {"rev-parse", "HEAD:README.md"}));
  EXPECT_EQ(run(git::switch_::resolve_commit(repo, blob)), std::nullopt);
  EXPECT_EQ(run(git::switch_::resolve_commit(repo, "--help")), std::nullopt);
  EXPECT_EQ(run(git::switch_::resolve_commit(tmp / "gone", "HEAD")), std::nullopt);
}

TEST_F(RequestGit, FirstCommitSkipsCandidatesThatDoNotResolve) {
  git(repo, {"branch", "second"});
  EXPECT_EQ(run(git::conflicts::first_commit(repo, {"refs/heads/nope", "--all", "second", "main"})),
            std::optional(first));
  EXPECT_EQ(run(git::conflicts::first_commit(repo, {"nope"})), std::nullopt);
  EXPECT_EQ(run(git::conflicts::first_commit(repo, {})), std::nullopt);
}

TEST_F(RequestGit, ConflictsOfARealTrialMerge) {
  git(repo, {"checkout", "-q", "-b", "side"});
  commit_files(repo, {{"README.md", "side\n"}, {"a b.txt", "side\n"}});
  git(repo, {"checkout", "-q", "main"});
  commit_files(repo, {{"README.md", "main\n"}, {"a b.txt", "main\n"}});
  const GitRun merge =
      try_git(repo, {"merge-tree", "--write-tree", "--name-only", "--no-messages", "-z", "main", "side"});
  ASSERT_EQ(merge.code, 1) << merge.err;
  auto preview = git::conflicts::parse(merge.out);
  ASSERT_TRUE(preview) << preview.error().message();
  EXPECT_EQ(*preview, (model::ConflictPreview{{"README.md", "a b.txt"}, false}));
}

}  // namespace
}  // namespace git_test
