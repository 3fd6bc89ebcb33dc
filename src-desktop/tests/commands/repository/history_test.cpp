// Pages of the commit history against real repositories: a large history made with fast-import,
// commits reachable only from worktrees or stash bases, a repository without commits, and the
// refusals.

#include "commands/repository/history.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "commands/helpers.hpp"
#include "commands/repository/view_fixture.hpp"

namespace commands_test {
namespace commands_repository_history_test {
namespace {

using git_test::commit_all;
using git_test::git;
using git_test::head_oid;
using git_test::trim;
using git_test::write_file;

// Keeps only the non-empty lines, so the trailing newline of git's output adds no empty entry;
// with `log --format=%H` each kept line is one commit hash.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// A linear history of `count` commits on `branch`, one second apart, made in one fast-import run.
void import_history(const fs::path& repo, int count, const std::string& branch) {
  std::string stream;
  // Commit i gets mark :i, and every commit after the first names mark :i-1 with `from`, so the
  // stream forms one chain whose first commit has no parent.
  for (int i = 1; i <= count; ++i) {
    const std::string message = "commit " + std::to_string(i) + "\n";
    // Times rise by one second per commit, so commit 4500 has time 1'600'004'500, the value
    // checked on the newest commit below, and date order is the reverse of import order.
    const std::string when = std::to_string(1'600'000'000 + i) + " +0000";
    stream += "commit refs/heads/" + branch + "\nmark :" + std::to_string(i) + "\n";
    stream += "author Ann <ann@example.com> " + when + "\ncommitter Bob <bob@example.com> " + when + "\n";
    // fast-import reads exactly the counted bytes after `data`: for "commit 12\n" the count is 10,
    // newline included, so the message needs no terminator.
    stream += "data " + std::to_string(message.size()) + "\n" + message;
    if (i > 1) stream += "from :" + std::to_string(i - 1) + "\n";
    // The blank line ends this commit's command in the stream.
    stream += "\n";
  }
  // The whole stream is given to fast-import as its standard input.
  git(repo, {"fast-import", "--quiet"}, stream);
}

class History : public RepositoryView {
 protected:
  // Runs the command body directly on the fixture's runtime, not through the router, and turns a
  // failure into an exception so the test stops with git's message instead of reading an empty
  // page.
  model::CommitPage page(const fs::path& repo, std::uint64_t skip, std::uint64_t limit) {
    auto got = run(commands::get_commits(core(), repo.string(), skip, limit));
    if (!got) throw std::runtime_error("get_commits failed: " + got.error());
    return std::move(*got);
  }
  // The hashes in page order, so a page can be compared with a slice of git's own listing.
  static std::vector<std::string> oids(const model::CommitPage& page) {
    std::vector<std::string> out;
    for (const auto& c : page.commits) out.push_back(c.oid);
    return out;
  }
};

TEST_F(History, PagesTileALargeHistoryInGitsDateOrder) {
  const fs::path made = git_test::init_repo(folder() / "big");
  constexpr int count = 4500;
  import_history(made, count, "main");
  // The tag is 100 commits below the tip, so in date order it is entry 100, the one `page(repo,
  // 100, 1)` reads below.
  git(made, {"tag", "v1", "main~100"});
  // Puts HEAD on main, which the decoration expected on the newest commit relies on.
  git(made, {"checkout", "-q", "main"});
  const fs::path repo = open(made);
  // Git's own order of the same revisions.
  const auto all = lines(git(repo, {"log", "--branches", "--remotes", "--tags", "--date-order", "--format=%H"}));
  // Every imported commit is on main, so git lists exactly 4500; the table of cases assumes that
  // count.
  ASSERT_EQ(all.size(), std::size_t(count));

  constexpr std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t skip;
    std::uint64_t limit;
    std::size_t from;
    std::size_t to;
    bool has_more;
  };
  // `from` and `to` index `all`: skip 2500 with limit 2000 gives entries 2500 to 4500, exactly the
  // rest, so has_more is false; skip 0 with limit 5000 is cut to 2000 and has_more is true.
  const Case cases[] = {
      {0, 5000, 0, 2000, true},  // at most 2000 a page
      {2000, 2000, 2000, 4000, true},
      {4000, 2000, 4000, 4500, false},
      {2500, 2000, 2500, 4500, false},  // exactly a page left
      {0, 0, 0, 0, true},               // nothing asked, more to come
      {4499, 1, 4499, 4500, false},
      {4500, 10, 0, 0, false},  // past the end
      // Beyond what git can count: never the first page again.
      {std::uint64_t(std::numeric_limits<int>::max()) + 1, 10, 0, 0, false},
      {huge, huge, 0, 0, false},
  };
  // The streamed skip and limit name the failing case.
  for (const Case& c : cases) {
    const auto got = page(repo, c.skip, c.limit);
    EXPECT_EQ(oids(got), std::vector<std::string>(all.begin() + c.from, all.begin() + c.to))
        << c.skip << "+" << c.limit;
    EXPECT_EQ(got.has_more, c.has_more) << c.skip << "+" << c.limit;
  }

  // The commits are read whole; the tagged one carries its tag as git decorates it.
  const auto first = page(repo, 0, 1).commits.at(0);
  // The newest commit is the last imported one, 4500, because its time is the largest.
  EXPECT_EQ(first.subject, "commit 4500");
  EXPECT_EQ(first.author_name, "Ann");
  EXPECT_EQ(first.author_email, "ann@example.com");
  EXPECT_EQ(first.author_time, 1'600'004'500);
  EXPECT_EQ(first.committer_name, "Bob");
  EXPECT_EQ(first.commit_time, 1'600'004'500);
  EXPECT_EQ(first.refs, (std::vector<std::string>{"HEAD -> refs/heads/main"}));
  // In this linear history the newest commit's only parent is the next entry in git's order.
  EXPECT_EQ(first.parents, (std::vector<std::string>{all.at(1)}));
  EXPECT_EQ(page(repo, 100, 1).commits.at(0).refs, (std::vector<std::string>{"tag: refs/tags/v1"}));
  // Entry 4499 is commit 1, imported without `from`, so it has no parents.
  EXPECT_TRUE(page(repo, 4499, 1).commits.at(0).parents.empty());
}

TEST_F(History, EveryBranchTagWorktreeAndStashBaseButNoStashCommit) {
  const fs::path made = git_test::repo_with_commit(folder() / "repo");
  const std::string root = head_oid(made);
  const fs::path repo = open(made);
  // Writes a file named after the message and commits everything in that folder, giving back the
  // new commit's hash.
  const auto commit_in = [](const fs::path& dir, const std::string& message) {
    write_file(dir / (message + ".txt"), message + "\n");
    return commit_all(dir, message);
  };

  // Only in a detached worktree, a locked one, and one whose folder is gone.
  git(repo, {"worktree", "add", "-q", "--detach", (folder() / "detached").string()});
  const std::string detached = commit_in(folder() / "detached", "detached");
  git(repo, {"worktree", "add", "-q", "--detach", (folder() / "locked").string()});
  const std::string locked = commit_in(folder() / "locked", "locked");
  git(repo, {"worktree", "lock", (folder() / "locked").string()});
  git(repo, {"worktree", "add", "-q", "--detach", (folder() / "gone").string()});
  const std::string gone = commit_in(folder() / "gone", "gone");
  // Deleting the folder leaves the worktree's record in the repository, and its commit is still
  // expected in the history.
  fs::remove_all(folder() / "gone");

  // Only the base of a stash: its branch was deleted afterwards.
  git(repo, {"checkout", "-q", "-b", "temp"});
  const std::string base = commit_in(repo, "base");
  write_file(repo / "README.md", "stashed\n");
  write_file(repo / "untracked.txt", "untracked\n");
  // With untracked files included, the stash commit has three parents: base, the index commit (^2)
  // and the untracked commit (^3); only base may appear in the history.
  git(repo, {"stash", "push", "-q", "--include-untracked"});
  const std::string stash = trim(git(repo, {"rev-parse", "stash@{0}"}));
  const std::string stash_index = trim(git(repo, {"rev-parse", "stash@{0}^2"}));
  const std::string stash_untracked = trim(git(repo, {"rev-parse", "stash@{0}^3"}));
  git(repo, {"checkout", "-q", "main"});
  // After the forced delete, nothing but the stash reaches base.
  git(repo, {"branch", "-q", "-D", "temp"});

  // Only on a remote-tracking branch, only on a tag; a merge; a commit nothing reaches.
  const std::string tree = trim(git(repo, {"rev-parse", "HEAD^{tree}"}));
  const std::string remote_only = trim(git(repo, {"commit-tree", tree, "-p", root, "-m", "remote only"}));
  git(repo, {"update-ref", "refs/remotes/origin/feature/deep", remote_only});
  const std::string tagged = trim(git(repo, {"commit-tree", tree, "-p", root, "-m", "tagged"}));
  // An annotated tag, which git decorates on the commit it points to as "tag: refs/tags/v2".
  git(repo, {"tag", "-a", "-m", "release", "v2", tagged});
  const std::string side = trim(git(repo, {"commit-tree", tree, "-p", root, "-m", "side"}));
  // The parents are given root first, then side; that order is checked below.
  const std::string merge = trim(git(repo, {"commit-tree", tree, "-p", root, "-p", side, "-m", "merge"}));
  git(repo, {"update-ref", "refs/heads/merged", merge});
  // No ref names this commit, so it must stay out of the history.
  const std::string dangling = trim(git(repo, {"commit-tree", tree, "-p", root, "-m", "dangling"}));

  // A limit of 100 is far above the nine expected commits, so one page holds them all and has_more
  // is false.
  const auto got = page(repo, 0, 100);
  EXPECT_FALSE(got.has_more);
  const auto listed = oids(got);
  const std::set<std::string> set(listed.begin(), listed.end());
  // Root is reached from every other commit, yet it must be listed once: the set is as large as
  // the list only without duplicates.
  EXPECT_EQ(set.size(), listed.size());
  for (const std::string& oid : {root, detached, locked, gone, base, remote_only, tagged, side, merge})
    EXPECT_TRUE(set.contains(oid)) << oid;
  for (const std::string& oid : {stash, stash_index, stash_untracked, dangling}) EXPECT_FALSE(set.contains(oid)) << oid;
  // Exactly nine rules out any commit beyond the ones named above.
  EXPECT_EQ(set.size(), 9u);

  const auto find = [&](const std::string& oid) {
    return *std::find_if(got.commits.begin(), got.commits.end(), [&](const auto& c) { return c.oid == oid; });
  };
  EXPECT_EQ(find(merge).parents, (std::vector<std::string>{root, side}));
  EXPECT_EQ(find(merge).refs, (std::vector<std::string>{"refs/heads/merged"}));
  EXPECT_EQ(find(remote_only).refs, (std::vector<std::string>{"refs/remotes/origin/feature/deep"}));
  EXPECT_EQ(find(tagged).refs, (std::vector<std::string>{"tag: refs/tags/v2"}));
  EXPECT_EQ(find(root).refs, (std::vector<std::string>{"HEAD -> refs/heads/main"}));
  // Decorations as git prints them, with a branch and a tag on one commit.
  git(repo, {"tag", "v0", root});
  const auto again = page(repo, 0, 100);
  const auto root_again =
      std::find_if(again.commits.begin(), again.commits.end(), [&](const auto& c) { return c.oid == root; });
  ASSERT_NE(root_again, again.commits.end());
  // The branch decoration comes before the tag, as git prints them.
  EXPECT_EQ(root_again->refs, (std::vector<std::string>{"HEAD -> refs/heads/main", "tag: refs/tags/v0"}));
}

TEST_F(History, AStashListThatCannotBeReadLeavesOnlyTheStashBasesOut) {
  const fs::path made = git_test::repo_with_commit(folder() / "repo");
  const fs::path repo = open(made);
  // A stash entry without a parent does not read as a stash.
  const std::string tree = trim(git(repo, {"rev-parse", "HEAD^{tree}"}));
  const std::string parentless = trim(git(repo, {"commit-tree", tree, "-m", "odd"}));
  // The reflog entry makes `git stash list` show the commit, as the next line asserts; having no
  // parent, it has no base to add.
  git(repo, {"update-ref", "--create-reflog", "-m", "odd", "refs/stash", parentless});
  ASSERT_NE(git_test::try_git(repo, {"stash", "list"}).out, "");
  const auto got = page(repo, 0, 10);
  // The odd entry neither fails the call nor adds a commit: only HEAD's commit is listed.
  EXPECT_EQ(oids(got), (std::vector<std::string>{head_oid(repo)}));
}

TEST_F(History, ARepositoryWithoutCommitsHasAnEmptyHistory) {
  const fs::path made = git_test::init_repo(folder() / "empty");
  // An untracked file, with no commit to reach.
  write_file(made / "draft.txt", "draft\n");
  const fs::path repo = open(made);
  const auto answer = ok("get_commits", {{"path", repo.string()}, {"skip", 0}, {"limit", 50}});
  // The full answer text: an empty array and no more to come.
  EXPECT_EQ(boost::json::serialize(answer), R"({"commits":[],"hasMore":false})");
}

TEST_F(History, AnswerThroughTheRouterInTheDeclaredKeyOrder) {
  const fs::path made = git_test::repo_with_commit(folder() / "repo");
  git_test::commit_files(made, {{"b.txt", "b\n"}}, "second");
  const fs::path repo = open(made);
  // A limit of 1 over two commits leaves one more, so hasMore is true and the single commit is the
  // newest, "second".
  const auto answer = ok("get_commits", {{"path", repo.string()}, {"skip", 0}, {"limit", 1}});
  EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"commits", "hasMore"}));
  EXPECT_TRUE(answer.at("hasMore").as_bool());
  const auto& commit = answer.at("commits").as_array().at(0);
  EXPECT_EQ(keys_of(commit), (std::vector<std::string>{"oid", "parents", "authorName", "authorEmail", "authorTime",
                                                       "committerName", "committerEmail", "commitTime", "refs",
                                                       "subject"}));
  EXPECT_EQ(text_of(commit.at("oid")), head_oid(repo));
  EXPECT_EQ(text_of(commit.at("subject")), "second");
}

TEST_F(History, Refusals) {
  const fs::path made = git_test::repo_with_commit(folder() / "repo");
  const fs::path repo = open(made);
  const fs::path other = git_test::repo_with_commit(folder() / "other");

  // other is a repository but was never opened, so it is refused.
  EXPECT_EQ(failure("get_commits", {{"path", other.string()}, {"skip", 0}, {"limit", 5}}),
            "This repository is not open.");
  {
    commands::WorktreeRemovals removal(core());
    // While this reservation is held, the command refuses the repository with the removal message.
    ASSERT_TRUE(removal.reserve(repo));
    EXPECT_EQ(failure("get_commits", {{"path", repo.string()}, {"skip", 0}, {"limit", 5}}),
              "This worktree is being removed. Wait for deletion to finish.");
  }
  // The router refuses what is not a count.
  for (const auto& [key, body] : std::vector<std::pair<std::string, boost::json::value>>{
           {"skip", {{"path", repo.string()}, {"limit", 5}}},
           {"skip", {{"path", repo.string()}, {"skip", -1}, {"limit", 5}}},
           {"limit", {{"path", repo.string()}, {"skip", 0}, {"limit", 1.5}}},
           {"limit", {{"path", repo.string()}, {"skip", 0}, {"limit", "5"}}},
           {"path", {{"path", 7}, {"skip", 0}, {"limit", 5}}},
       }) {
    // Each body is wrong in one field (skip missing or negative, limit fractional or a string,
    // path a number), and the message names that field.
    const std::string message = failure("get_commits", body);
    EXPECT_TRUE(message.starts_with("invalid args `" + key + "` for command `get_commits`: ")) << message;
  }

  // A folder that no longer holds a repository: git's own complaint about the worktree listing.
  fs::rename(repo / ".git", folder() / "moved.git");
  const std::string expected =
      trim(git_test::try_git(repo, {"-c", "core.quotepath=false", "worktree", "list", "--porcelain", "-z"}).err);
  // Makes sure git did fail, so an empty text cannot match by chance.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(failure("get_commits", {{"path", repo.string()}, {"skip", 0}, {"limit", 5}}), expected);
}

}  // namespace
}  // namespace commands_repository_history_test
}  // namespace commands_test
