/*
 * Tests the stash module in two layers. parse is fed hand-built NUL-separated output with five
 * fields per stash: name, commit, space-separated parents, time and message. It is checked for
 * both the records it builds and the messages it refuses with. The StashGit fixture then runs
 * list, reference and reinstate against real repositories. Those tests show that reference finds a
 * stash by its commit rather than its position, that apply keeps a stash while pop drops it, and
 * that a staged change that cannot be restored comes back unstaged.
 */
#include "git/stash.hpp"

#include "history_support.hpp"

namespace git_test {
namespace git_stash_test {
namespace {

using git::GitError;

// Appends a NUL after every value, so fields({"x", "y"}) gives "x\0y\0" and an empty list gives an
// empty string.
std::string fields(std::initializer_list<std::string> values) {
  std::string out;
  for (const auto& v : values) out += v + '\0';
  return out;
}

// Well-formed 40-character hashes whose distinct letters keep the commit, base and untracked
// parent apart in the expected records.
const std::string a40(40, 'a');
const std::string b40(40, 'b');
const std::string c40(40, 'c');
const std::string d40(40, 'd');

// The first record has three parents: the first becomes the base and the third the untracked
// commit, while c40 appears nowhere in the result. The second record has one parent, so untracked
// is nullopt. "stash@{+12}" reads as index 12, and a time of -1 is accepted.
TEST(StashParse, ReadsRecordsWithAndWithoutUntrackedFiles) {
  auto stashes =
      git::stash::parse(fields({"stash@{0}", a40, b40 + " " + c40 + " " + d40, "1700000000", "WIP on main"}) +
                        fields({"stash@{+12}", b40, c40, "-1", "On x: msg"}));
  ASSERT_TRUE(stashes) << stashes.error().message();
  EXPECT_EQ(*stashes, (std::vector<model::Stash>{{0, a40, b40, d40, 1700000000, "WIP on main"},
                                                 {12, b40, c40, std::nullopt, -1, "On x: msg"}}));
  // Empty output is zero records, not an error.
  EXPECT_TRUE(git::stash::parse("")->empty());
}

TEST(StashParse, Refusals) {
  struct Case {
    std::string output;
    std::string message;
  };
  // Seven fields is not a multiple of five. A name needs digits between closed braces, with no
  // minus sign. A hash is checked for form, and an empty parents field means the stash has no
  // base.
  const Case cases[] = {
      {fields({"stash@{0}", a40, b40, "1", "m", "extra", "x"}), "7 stash fields is not a whole number of records"},
      {fields({"stash@{}", a40, b40, "1", "m"}), "not a stash name: \"stash@{}\""},
      {fields({"stash@{1", a40, b40, "1", "m"}), "not a stash name: \"stash@{1\""},
      {fields({"stash@{-1}", a40, b40, "1", "m"}), "not a stash name: \"stash@{-1}\""},
      {fields({"stash@{0}", "xyz", b40, "1", "m"}), "not a commit hash: \"xyz\""},
      {fields({"stash@{0}", a40, "", "1", "m"}), "stash stash@{0} has no parent"},
      {fields({"stash@{0}", a40, b40, "soon", "m"}), "not a time: \"soon\""},
  };
  // Every refusal is a Parse error whose message is the case text behind a fixed prefix.
  for (const auto& c : cases)
    expect_error(git::stash::parse(c.output), GitError::Kind::Parse, "Could not read the git output: " + c.message);
}

// Reports a failed list but returns an empty vector, so the test goes on instead of stopping at
// the helper.
class StashGit : public GitTest {
 protected:
  std::vector<model::Stash> list(const fs::path& repo) {
    auto stashes = run(git::stash::list(repo));
    EXPECT_TRUE(stashes) << stashes.error().message();
    return stashes.value_or(std::vector<model::Stash>{});
  }
};

// The stashes are pushed older first, so the newest is stash@{0}. Dropping it shifts the older
// stash from stash@{1} to stash@{0}, and reference follows it by its hash.
TEST_F(StashGit, ListAndReferenceFollowPositionsAsTheyShift) {
  const fs::path repo = repo_with_commit(tmp / "repo");
  EXPECT_TRUE(list(repo).empty());

  write_file(repo / "README.md", "older\n");
  git(repo, {"stash", "push", "-q", "-m", "older"});
  write_file(repo / "README.md", "newer\n");
  write_file(repo / "untracked.txt", "u\n");
  git(repo, {"stash", "push", "-q", "-u", "-m", "newer"});

  const auto stashes = list(repo);
  ASSERT_EQ(stashes.size(), 2u);
  EXPECT_EQ(stashes[0].message, "On main: newer");
  // Only the stash pushed with -u carries an untracked parent.
  EXPECT_TRUE(stashes[0].untracked_oid);
  EXPECT_FALSE(stashes[1].untracked_oid);
  EXPECT_EQ(stashes[1].base_oid, head_oid(repo));

  EXPECT_EQ(run(git::stash::reference(repo, stashes[1].oid)), "stash@{1}");
  git(repo, {"stash", "drop", "-q", "stash@{0}"});
  EXPECT_EQ(run(git::stash::reference(repo, stashes[1].oid)), "stash@{0}");

  // An uppercase copy of a real hash matches no stash, so it is reported as gone rather than as
  // unreadable.
  std::string upper = stashes[1].oid;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  expect_error(run(git::stash::reference(repo, upper)), GitError::Kind::Failed,
               "This stash no longer exists. Refresh and try again.");
  // A stash name is not accepted where a commit hash is expected.
  expect_error(run(git::stash::reference(repo, "stash@{0}")), GitError::Kind::Parse,
               "Could not read the git output: not a commit hash: \"stash@{0}\"");
}

TEST_F(StashGit, ReinstateKeepsTheIndexWhereGitCan) {
  const fs::path repo = repo_with_commit(tmp / "repo");
  write_file(repo / "README.md", "staged\n");
  git(repo, {"add", "README.md"});
  git(repo, {"stash", "push", "-q"});
  // The stash is addressed by its hash from list, not by its position.
  const std::string oid = list(repo).at(0).oid;

  auto applied = run(git::stash::reinstate(repo, oid, git::stash::Action::apply));
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(git(repo, {"diff", "--cached", "--name-only"}), "README.md\n");
  EXPECT_EQ(list(repo).size(), 1u);  // apply keeps the stash
}

TEST_F(StashGit, ReinstateFallsBackToUnstagedChangesWhenTheIndexCannotBeRestored) {
  const fs::path repo = init_repo(tmp / "repo");
  // Nine lines keep the stashed edit and the later commit close enough to share context without
  // touching the same line.
  const std::string base = "1\n2\n3\n4\n5\n6\n7\n8\n9\n";
  commit_files(repo, {{"a.txt", base}});
  write_file(repo / "a.txt", "1\nTWO\n3\n4\n5\n6\n7\n8\n9\n");
  git(repo, {"add", "a.txt"});
  git(repo, {"stash", "push", "-q"});
  const std::string oid = list(repo).at(0).oid;
  // A change inside the staged patch's context: the index patch no longer applies, the merge does.
  commit_files(repo, {{"a.txt", "1\n2\n3\nFOUR\n5\n6\n7\n8\n9\n"}});

  auto popped = run(git::stash::reinstate(repo, oid, git::stash::Action::pop));
  ASSERT_TRUE(popped) << popped.error().message();
  // The fallback is reported at the end of the returned summary, not as an error.
  EXPECT_TRUE(popped->ends_with("The staged changes were restored as unstaged changes.")) << *popped;
  EXPECT_EQ(read_file(repo / "a.txt"), "1\nTWO\n3\nFOUR\n5\n6\n7\n8\n9\n");
  EXPECT_EQ(git(repo, {"diff", "--cached", "--name-only"}), "");
  EXPECT_TRUE(list(repo).empty());  // dropped by the successful second command

  // The pop dropped the stash, so the same hash is now reported as gone.
  expect_error(run(git::stash::reinstate(repo, oid, git::stash::Action::apply)), GitError::Kind::Failed,
               "This stash no longer exists. Refresh and try again.");
}

TEST_F(StashGit, ReinstatePassesOtherFailuresThrough) {
  const fs::path repo = repo_with_commit(tmp / "repo");
  write_file(repo / "README.md", "stashed\n");
  git(repo, {"stash", "push", "-q"});
  const std::string oid = list(repo).at(0).oid;
  // An unstaged edit that the stashed change would overwrite makes the pop fail. The error names
  // the file, the stash remains and the edit is left untouched.
  write_file(repo / "README.md", "local edit in the way\n");
  auto applied = run(git::stash::reinstate(repo, oid, git::stash::Action::pop));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind(), GitError::Kind::Failed);
  EXPECT_NE(applied.error().message().find("README.md"), std::string::npos) << applied.error().message();
  EXPECT_EQ(list(repo).size(), 1u);
  EXPECT_EQ(read_file(repo / "README.md"), "local edit in the way\n");
}

}  // namespace
}  // namespace git_stash_test
}  // namespace git_test
