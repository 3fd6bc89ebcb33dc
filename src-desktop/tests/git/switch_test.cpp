/*
 * Tests checkout_pull_request, which fetches a request head from a named remote into a review
 * reference and detaches HEAD there. SetUp makes a bare origin and an author clone. The author
 * publishes request 7 under both forges' reference names and request 8 as a blob. The tests then
 * check the summary text, that no local branch moves, and that a rewritten request overwrites its
 * review reference. They also check that refusals leave the repository as it was, while failures
 * after the fetch keep the fetched reference.
 */
#include "git/switch.hpp"

#include "history_support.hpp"

namespace git_test {
namespace git_switch_test {
namespace {

using git::GitError;
using model::ForgeKind;

// A repository whose origin is a bare repository by path, where a second clone publishes request
// heads under the forges' own reference names.
class PullRequestCheckout : public GitTest {
 protected:
  // repo is cloned while origin holds only main, so it starts without any request head and must
  // fetch the request itself.
  void SetUp() override {
    origin = init_repo(tmp / "origin.git", true);
    const fs::path author = repo_with_commit(tmp / "author");
    git(author, {"remote", "add", "origin", origin.string()});
    git(author, {"push", "-q", "origin", "main"});
    git(tmp.path(), {"clone", "-q", origin.string(), (tmp / "repo").string()});
    repo = tmp / "repo";
    main_oid = head_oid(repo);

    git(author, {"switch", "-q", "-c", "request"});
    first_head = commit_files(author, {{"feature.txt", "one\n"}}, "Add the feature");
    // One push publishes the same head under both forges' names, so either ForgeKind resolves
    // request 7 to first_head.
    git(author, {"push", "-q", "origin", "HEAD:refs/pull/7/head", "HEAD:refs/merge-requests/7/head"});
    // A head that is not a commit at all.
    const std::string blob = trim(git(author, {"rev-parse", "HEAD:feature.txt"}));
    git(author, {"push", "-q", "origin", blob + ":refs/pull/8/head"});
    this->author = author;
  }

  git::Result<std::string> checkout(std::string remote, ForgeKind kind, std::uint64_t number) {
    return run(git::switch_::checkout_pull_request(repo, std::move(remote), kind, number));
  }

  // Refs, HEAD and the working copy: what a refused checkout must leave as it was.
  std::string state() {
    // Concatenates every ref with its target, the HEAD commit, HEAD's symbolic target and the
    // short status. try_git keeps a detached HEAD from failing the call, and any change to these
    // shows up as a string difference.
    return git(repo, {"for-each-ref", "--format=%(refname) %(objectname)"}) + git(repo, {"rev-parse", "HEAD"}) +
           try_git(repo, {"symbolic-ref", "-q", "HEAD"}).out + git(repo, {"status", "--porcelain=v1"});
  }

  fs::path origin;
  fs::path author;
  fs::path repo;
  std::string main_oid;
  std::string first_head;
};

// Before each forge's run the test returns to main and deletes the review reference, so each fetch
// creates it afresh. try_git is used because the reference is absent on the first pass.
TEST_F(PullRequestCheckout, DetachesAtTheRequestHeadOfEitherForgeWithoutMovingABranch) {
  for (ForgeKind kind : {ForgeKind::github, ForgeKind::gitlab}) {
    git(repo, {"switch", "-q", "main"});
    try_git(repo, {"update-ref", "-d", "refs/torva/review/origin/pull/7"});
    auto summary = checkout("origin", kind, 7);
    ASSERT_TRUE(summary) << summary.error().message();

    // The summary opens with a fixed line naming the seven-character short hash, followed by git's
    // own switch and fetch output.
    const std::string first_line = "Checked out pull request #7 at " + first_head.substr(0, 7) +
                                   " with a detached HEAD: no branch moved. Create a branch here to keep any commit "
                                   "you make.";
    const std::string switch_line = "HEAD is now at " + first_head.substr(0, 7) + " Add the feature";
    ASSERT_TRUE(summary->starts_with(first_line + "\n" + switch_line + "\nFrom ")) << *summary;
    // Whatever forge it came from, the review reference says "pull".
    EXPECT_NE(summary->find(" -> refs/torva/review/origin/pull/7"), std::string::npos) << *summary;

    EXPECT_EQ(head_oid(repo), first_head);
    EXPECT_NE(try_git(repo, {"symbolic-ref", "-q", "HEAD"}).code, 0);  // detached
    EXPECT_EQ(trim(git(repo, {"rev-parse", "refs/torva/review/origin/pull/7"})), first_head);
    EXPECT_EQ(trim(git(repo, {"rev-parse", "refs/heads/main"})), main_oid);
    // Only main exists under refs/heads and its commit is unchanged, so no branch was created or
    // moved.
    EXPECT_EQ(trim(git(repo, {"for-each-ref", "--format=%(refname)", "refs/heads"})), "refs/heads/main");
  }
}

TEST_F(PullRequestCheckout, ARewrittenRequestOverwritesItsReviewReference) {
  ASSERT_TRUE(checkout("origin", ForgeKind::github, 7));
  // The author rewrites the request: its new head does not descend from the old one.
  git(author, {"switch", "-q", "--orphan", "rewritten"});
  const std::string rewritten = commit_files(author, {{"other.txt", "two\n"}}, "Start over");
  // A forced push of an unrelated history. The next checkout must replace the review reference
  // rather than refuse because it is not a fast-forward.
  git(author, {"push", "-q", "-f", "origin", "HEAD:refs/pull/7/head"});

  auto again = checkout("origin", ForgeKind::github, 7);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->starts_with("Checked out pull request #7 at " + rewritten.substr(0, 7) + " ")) << *again;
  EXPECT_EQ(head_oid(repo), rewritten);
  EXPECT_EQ(trim(git(repo, {"rev-parse", "refs/torva/review/origin/pull/7"})), rewritten);
}

TEST_F(PullRequestCheckout, RefusalsChangeNothing) {
  struct Case {
    std::string remote;
    ForgeKind kind;
    std::uint64_t number;
    GitError::Kind error;
    std::string text;
  };
  // Invalid remote names and request number 0 are refused with the tool's own text. A request the
  // forge lacks gives git's fetch error verbatim. GitLab request 8 fails because only refs/pull/8
  // was pushed.
  const Case cases[] = {
      {"-x", ForgeKind::github, 7, GitError::Kind::Failed, "\"-x\" is not a valid name."},
      {"a b", ForgeKind::github, 7, GitError::Kind::Failed, "\"a b\" is not a valid name."},
      {"", ForgeKind::github, 7, GitError::Kind::Failed, "\"\" is not a valid name."},
      {"origin", ForgeKind::github, 0, GitError::Kind::Failed, "0 is not a pull request number."},
      // The forge has no such request: the fetch's own text, before any look-up.
      {"origin", ForgeKind::github, 99, GitError::Kind::Failed, "fatal: couldn't find remote ref refs/pull/99/head"},
      {"origin", ForgeKind::gitlab, 8, GitError::Kind::Failed,
       "fatal: couldn't find remote ref refs/merge-requests/8/head"},
      {"nowhere", ForgeKind::github, 7, GitError::Kind::Failed,
       "fatal: 'nowhere' does not appear to be a git repository\nfatal: Could not read from remote repository.\n\n"
       "Please make sure you have the correct access rights\nand the repository exists."},
  };
  // A single snapshot serves every case, so each case must leave the repository exactly as it was
  // before any of them ran.
  const std::string before = state();
  for (const Case& c : cases) {
    auto refused = checkout(c.remote, c.kind, c.number);
    ASSERT_FALSE(refused) << c.remote << " " << c.number;
    EXPECT_EQ(refused.error().kind(), c.error) << c.text;
    EXPECT_EQ(refused.error().message(), c.text);
    EXPECT_EQ(state(), before) << c.text;
  }
}

// Request 8's head is a blob: the fetch succeeds, then the checkout is refused with HEAD still on
// main.
TEST_F(PullRequestCheckout, AHeadThatIsNoCommitIsRefusedAfterTheFetch) {
  const std::string before = git(repo, {"rev-parse", "HEAD"});
  auto refused = checkout("origin", ForgeKind::github, 8);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), GitError::failed("The fetch brought no commit for pull request #8."));
  EXPECT_EQ(git(repo, {"rev-parse", "HEAD"}), before);
  EXPECT_EQ(trim(git(repo, {"symbolic-ref", "HEAD"})), "refs/heads/main");
  // The fetch itself stays done.
  EXPECT_EQ(git(repo, {"cat-file", "-t", "refs/torva/review/origin/pull/8"}), "blob\n");
}

TEST_F(PullRequestCheckout, AFailedSwitchKeepsTheFetchedReviewReference) {
  // A local change the request's head would overwrite.
  write_file(repo / "feature.txt", "mine\n");
  auto refused = checkout("origin", ForgeKind::github, 7);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), GitError::Kind::Failed);
  EXPECT_TRUE(refused.error().message().starts_with(
      "error: The following untracked working tree files would be overwritten by checkout:"))
      << refused.error().message();
  EXPECT_EQ(read_file(repo / "feature.txt"), "mine\n");
  EXPECT_EQ(trim(git(repo, {"symbolic-ref", "HEAD"})), "refs/heads/main");
  EXPECT_EQ(trim(git(repo, {"rev-parse", "refs/torva/review/origin/pull/7"})), first_head);
}

}  // namespace
}  // namespace git_switch_test
}  // namespace git_test
