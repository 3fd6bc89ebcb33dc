/*
 * Tests conflicts::predict, which makes a trial merge of a request branch into a base branch and
 * reports the paths left in conflict. The fixture publishes three branches to a bare origin:
 * conflicting edits the same files as main, clean adds a new file. The repository is a fresh clone
 * of that origin. The tests check which head is used, and that the refs, HEAD, index and worktree
 * are left as they were. They also check that names and ids are refused before git runs, that the
 * path list has a cap, and that unrelated histories fail.
 */
#include "git/conflicts.hpp"

#include "history_support.hpp"

namespace git_test {
namespace git_predict_test {
namespace {

using git::GitError;
using Prediction = std::expected<std::optional<model::ConflictPreview>, GitError>;

// A clone of a bare origin holding main and request branches; every branch below is published to
// the origin and fetched back, unless a test changes its local copy afterwards.
class ConflictPrediction : public GitTest {
 protected:
  void SetUp() override {
    origin = init_repo(tmp / "origin.git", true);
    const fs::path author = repo_with_commit(tmp / "author");
    git(author, {"remote", "add", "origin", origin.string()});
    commit_files(author, {{"shared.txt", "base\n"}});

    git(author, {"switch", "-q", "-c", "conflicting"});
    conflicting = commit_files(author, {{"README.md", "theirs\n"}, {"shared.txt", "theirs\n"}});
    git(author, {"switch", "-q", "-c", "clean", "main"});
    clean = commit_files(author, {{"new.txt", "new\n"}});
    git(author, {"switch", "-q", "main"});
    commit_files(author, {{"README.md", "ours\n"}, {"shared.txt", "ours\n"}});
    git(author, {"push", "-q", "origin", "main", "conflicting", "clean"});

    git(tmp.path(), {"clone", "-q", origin.string(), (tmp / "repo").string()});
    repo = tmp / "repo";
    this->author = author;
  }

  // Forwards the arguments in the order predict takes them: remote, head, head commit, base.
  Prediction predict(std::string head, std::optional<std::string> head_oid, std::string base,
                     std::string remote = "origin") {
    return run(git::conflicts::predict(repo, std::move(remote), std::move(head), std::move(head_oid), std::move(base)));
  }

  // A snapshot of every ref, HEAD, the worktree status and the index entries. Equal snapshots
  // before and after show the predictions changed none of them.
  std::string state() {
    return git(repo, {"for-each-ref", "--format=%(refname) %(objectname)"}) + git(repo, {"rev-parse", "HEAD"}) +
           git(repo, {"status", "--porcelain=v1", "-uall"}) + git(repo, {"ls-files", "-s"});
  }

  fs::path origin;
  fs::path author;
  fs::path repo;
  std::string conflicting;
  std::string clean;
};

TEST_F(ConflictPrediction, ListsTheFilesATrialMergeLeavesInConflict) {
  // The local copy of the request branch moves on without publishing: the remote's copy counts.
  git(repo, {"branch", "conflicting", "origin/conflicting"});
  // The local branch now points at the clean commit, yet the "conflicting" case still reports
  // conflicts, so the remote's copy is the one merged.
  git(repo, {"branch", "-f", "conflicting", "origin/clean"});
  // A request branch that exists only here.
  git(repo, {"branch", "local-only", "origin/conflicting"});
  const std::string before = state();

  using Files = std::vector<std::string>;
  struct Case {
    std::string label;
    std::string head;
    std::optional<std::string> head_oid;
    std::string base;
    std::optional<model::ConflictPreview> expected;
  };
  // A missing head or base branch gives an empty value, not an error. A given head commit is used
  // even when it is abbreviated to ten characters.
  const Case cases[] = {
      {"conflicting", "conflicting", std::nullopt, "main",
       model::ConflictPreview{Files{"README.md", "shared.txt"}, false}},
      {"clean", "clean", std::nullopt, "main", model::ConflictPreview{Files{}, false}},
      {"local branch", "local-only", std::nullopt, "main",
       model::ConflictPreview{Files{"README.md", "shared.txt"}, false}},
      // The given head commit comes before the branch...
      {"head oid first", "conflicting", clean, "main", model::ConflictPreview{Files{}, false}},
      {"abbreviated oid", "conflicting", clean.substr(0, 10), "main", model::ConflictPreview{Files{}, false}},
      // ...and one this repository does not have falls back to the branch.
      {"unknown oid", "conflicting", std::string(40, 'a'), "main",
       model::ConflictPreview{Files{"README.md", "shared.txt"}, false}},
      {"no head", "absent", std::nullopt, "main", std::nullopt},
      {"no base", "conflicting", std::nullopt, "absent", std::nullopt},
  };
  for (const Case& c : cases) {
    auto predicted = predict(c.head, c.head_oid, c.base);
    ASSERT_TRUE(predicted) << c.label << ": " << predicted.error().message();
    EXPECT_EQ(*predicted, c.expected) << c.label;
  }
  // No prediction left a trace in the repository.
  EXPECT_EQ(state(), before);
}

TEST_F(ConflictPrediction, RefusesNamesAndIdsInOrderBeforeGitRuns) {
  struct Case {
    std::string remote;
    std::string head;
    std::optional<std::string> head_oid;
    std::string base;
    GitError::Kind kind;
    std::string text;
  };
  // Each row keeps later arguments bad, so the message shows which check runs first: remote, then
  // head, then base, then the head commit. The commit is refused at three characters, at 65, and
  // with the non-hex letter g.
  const Case cases[] = {
      {"-x", "-y", "zz", "-z", GitError::Kind::Failed, "\"-x\" is not a valid name."},
      {"origin", "a b", "zz", "-z", GitError::Kind::Failed, "\"a b\" is not a valid name."},
      {"origin", "conflicting", "zz", "HEAD", GitError::Kind::Failed, "\"HEAD\" is not a valid name."},
      {"origin", "conflicting", "abc", "main", GitError::Kind::Parse,
       "Could not read the git output: not a commit hash: \"abc\""},
      {"origin", "conflicting", std::string(65, 'a'), "main", GitError::Kind::Parse,
       "Could not read the git output: not a commit hash: \"" + std::string(65, 'a') + "\""},
      {"origin", "conflicting", "abcg", "main", GitError::Kind::Parse,
       "Could not read the git output: not a commit hash: \"abcg\""},
  };
  for (const Case& c : cases) expect_error(predict(c.head, c.head_oid, c.base, c.remote), c.kind, c.text);
}

TEST_F(ConflictPrediction, AtMostTwoHundredPathsInGitsOrder) {
  for (int count : {200, 201}) {
    const std::string side = "many-" + std::to_string(count);
    git(author, {"switch", "-q", "-c", side, "main"});
    // Each of the 200 or 201 files differs between the two new branches, so every one conflicts.
    // The four-digit names sort the same by text and by number, 1000 through 1199.
    for (int i = 0; i < count; ++i) write_file(author / "many" / (std::to_string(1000 + i) + ".txt"), "side\n");
    commit_all(author, "side");
    git(author, {"switch", "-q", "-c", side + "-base", "main"});
    for (int i = 0; i < count; ++i) write_file(author / "many" / (std::to_string(1000 + i) + ".txt"), "base\n");
    commit_all(author, "base");
    git(author, {"push", "-q", "origin", side, side + "-base"});
    git(author, {"switch", "-q", "main"});
  }
  // Fetches the branches just pushed, since the clone was made before they existed.
  git(repo, {"fetch", "-q", "origin"});
  for (int count : {200, 201}) {
    const std::string side = "many-" + std::to_string(count);
    auto predicted = predict(side, std::nullopt, side + "-base");
    ASSERT_TRUE(predicted) << predicted.error().message();
    ASSERT_TRUE(predicted->has_value());
    const model::ConflictPreview& preview = **predicted;
    // The list is cut at 200 in git's order, and truncated is set only when the 201st path was
    // dropped.
    ASSERT_EQ(preview.files.size(), 200u);
    EXPECT_EQ(preview.files.front(), "many/1000.txt");
    EXPECT_EQ(preview.files.back(), "many/1199.txt");
    EXPECT_EQ(preview.truncated, count == 201);
  }
}

// An orphan branch shares no history with main, so there is no merge base and the prediction fails
// with the Failed kind.
TEST_F(ConflictPrediction, UnrelatedHistoriesCannotBePredicted) {
  git(author, {"switch", "-q", "--orphan", "lone"});
  commit_files(author, {{"lone.txt", "lone\n"}});
  git(author, {"push", "-q", "origin", "lone"});
  git(repo, {"fetch", "-q", "origin"});
  expect_error(predict("lone", std::nullopt, "main"), GitError::Kind::Failed,
               "Git could not predict the conflicts of this request.");
}

}  // namespace
}  // namespace git_predict_test
}  // namespace git_test
