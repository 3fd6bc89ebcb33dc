#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "git/locks.hpp"
#include "git/runner.hpp"
#include "repo_fixture.hpp"

namespace git_locks_test {

namespace {

using git_test::git;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace asio = boost::asio;

TEST(PathKeyTest, ComparesComponentByComponent) {
  struct Case {
    std::string a;
    std::string b;
  };
  const Case same[] = {
      {"/work/repo", "/work/repo/"},
      {"/work/repo", "/work//repo"},
      {"/work/repo", "/work/./repo/."},
      {"/", "//"},
      {"rel/dir", "rel/dir/"},
  };
  for (const auto& c : same) EXPECT_EQ(git::path_key(c.a), git::path_key(c.b)) << c.a << " vs " << c.b;
  EXPECT_NE(git::path_key("/work/repo"), git::path_key("/work/repo2"));
  EXPECT_NE(git::path_key("/work/repo"), git::path_key("work/repo"));
  // ".." is not resolved: keys are canonical paths already, and lexical resolution would be wrong
  // across symbolic links.
  EXPECT_NE(git::path_key("/work/a/../b"), git::path_key("/work/b"));
}

TEST(WriteLocksTableTest, SharesLocksByKeyAndForgetsIdleOnes) {
  git::WriteLocks table;
  const git::LockKeys wt1{"/repo/.git", "/repo"};
  const git::LockKeys wt1_slash{"/repo/.git/", "/repo/"};
  const git::LockKeys wt2{"/repo/.git", "/worktrees/two"};

  auto [repo_a, tree_a] = table.get(wt1);
  auto [repo_b, tree_b] = table.get(wt1_slash);
  EXPECT_EQ(repo_a, repo_b);
  EXPECT_EQ(tree_a, tree_b);
  auto [repo_c, tree_c] = table.get(wt2);
  EXPECT_EQ(repo_a, repo_c);  // one repository
  EXPECT_NE(tree_a, tree_c);  // two worktrees
  EXPECT_EQ(table.repository_locks(), 1u);
  EXPECT_EQ(table.worktree_locks(), 2u);

  // Once nobody but the table holds them, the next look-up (for any keys) drops them.
  repo_a.reset(), repo_b.reset(), repo_c.reset(), tree_a.reset(), tree_b.reset(), tree_c.reset();
  auto [repo_d, tree_d] = table.get({"/other/.git", "/other"});
  EXPECT_EQ(table.repository_locks(), 1u);
  EXPECT_EQ(table.worktree_locks(), 1u);

  // A handle still referenced (a waiter or a holder) keeps its entry.
  auto kept = table.get(wt1);
  auto again = table.get(wt1);
  EXPECT_EQ(kept.second, again.second);
  EXPECT_EQ(table.worktree_locks(), 2u);
}

class LocksTest : public git_test::GitTest {
 protected:
  void SetUp() override {
    repo = git_test::repo_with_commit(tmp / "repo");
    git(repo, {"worktree", "add", "-q", (tmp / "two").string(), "-b", "two"});
    two = tmp / "two";
  }
  std::optional<fs::path> cached(const fs::path& worktree) {
    auto& cell = git::write_locks();
    std::lock_guard lock(cell.mutex);
    return cell.table.cached_repository(worktree);
  }
  template <class T>
  std::future<T> start(asio::awaitable<T> task) {
    return asio::co_spawn(rt.executor(), std::move(task), asio::use_future);
  }
  template <class T>
  static bool waits(std::future<T>& f) {
    return f.wait_for(200ms) == std::future_status::timeout;
  }
  fs::path repo;
  fs::path two;
};

TEST_F(LocksTest, KeysNameTheCommonFolderAndTheCanonicalWorktree) {
  const auto common = repo / ".git";
  EXPECT_EQ(run(git::lock_keys(repo)), (git::LockKeys{common, repo}));
  EXPECT_EQ(run(git::lock_keys(two)), (git::LockKeys{common, two}));
  EXPECT_EQ(cached(two), std::optional(common));

  // A symbolic link to a worktree keys like the worktree itself.
  fs::create_directory_symlink(two, tmp / "link");
  EXPECT_EQ(run(git::lock_keys(tmp / "link")), (git::LockKeys{common, two}));
  EXPECT_EQ(run(git::lock_keys(tmp.path() / "link" / "")), (git::LockKeys{common, two}));

  // A worktree about to be created: canonical parent joined with its name, twice, stably.
  const git::LockKeys future{tmp / "new", tmp / "new"};
  // The parent is resolved on disk: ".." after a link leaves the link's target.
  EXPECT_EQ(run(git::lock_keys(tmp / "link/../new")), future);
  EXPECT_EQ(run(git::lock_keys(tmp / "new")), future);
  EXPECT_EQ(run(git::lock_keys(tmp.path() / "." / "new")), future);
  EXPECT_EQ(cached(tmp / "new"), std::nullopt);

  // A folder outside any repository serialises itself and is not cached.
  const auto plain = tmp / "plain";
  fs::create_directory(plain);
  EXPECT_EQ(run(git::lock_keys(plain)), (git::LockKeys{plain, plain}));
  EXPECT_EQ(cached(plain), std::nullopt);
}

TEST_F(LocksTest, TheCacheForgetsVanishedAndForgottenWorktrees) {
  (void)run(git::lock_keys(two));
  ASSERT_TRUE(cached(two));

  // forget_common_dir of a folder that is gone still removes the entry under the path as given.
  fs::remove_all(two);
  git::forget_common_dir(tmp.path() / "two" / "");
  EXPECT_EQ(cached(two), std::nullopt);

  // A vanished worktree's entry goes when another entry is inserted.
  git(repo, {"worktree", "prune"});
  git(repo, {"worktree", "add", "-q", (tmp / "three").string(), "-b", "three"});
  (void)run(git::lock_keys(tmp / "three"));
  ASSERT_TRUE(cached(tmp / "three"));
  fs::remove_all(tmp / "three");
  const auto other = git_test::repo_with_commit(tmp / "other");
  (void)run(git::lock_keys(other));
  EXPECT_EQ(cached(tmp / "three"), std::nullopt);
  EXPECT_TRUE(cached(other));
}

TEST_F(LocksTest, WorktreesWriteTogetherUntilTheRepositoryIsTakenWhole) {
  auto one = run(git::write_lock(repo));
  EXPECT_TRUE(one.holds_worktree());
  EXPECT_FALSE(one.repository_exclusive());
  // Another worktree of the same repository is not held up.
  auto other = start(git::write_lock(two));
  ASSERT_EQ(other.wait_for(5s), std::future_status::ready);
  auto second = other.get();

  // The whole repository waits for both ...
  auto whole = start(git::write_lock_repo(two));
  EXPECT_TRUE(waits(whole));
  one = git::WriteGuard();
  EXPECT_TRUE(waits(whole));
  second = git::WriteGuard();
  ASSERT_EQ(whole.wait_for(5s), std::future_status::ready);
  auto exclusive = whole.get();
  EXPECT_TRUE(exclusive.repository_exclusive());

  // ... and holds both worktrees off while it runs.
  auto blocked = start(git::write_lock(repo));
  EXPECT_TRUE(waits(blocked));
  exclusive = git::WriteGuard();
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
}

TEST_F(LocksTest, OneWorktreeWritesOneAtATime) {
  auto first = run(git::write_lock(repo));
  auto next = start(git::write_lock(repo / ""));
  EXPECT_TRUE(waits(next));
  first = git::WriteGuard();
  EXPECT_EQ(next.wait_for(5s), std::future_status::ready);
}

TEST_F(LocksTest, GivingUpWhileWaitingReleasesWhatWasTaken) {
  auto holder = run(git::write_lock(repo));
  // Waits for the worktree mutex after taking the gate and the repository lock, then gives up.
  auto gave_up = run(runtime::timeout(git::write_lock(repo), 200ms));
  EXPECT_FALSE(gave_up);
  holder = git::WriteGuard();
  // Nothing is left held: the gate and the repository can be taken exclusively at once.
  EXPECT_TRUE(git::WRITE_GATE.try_write());
  auto whole = run(runtime::timeout(git::write_lock_repo(repo), 1s));
  EXPECT_TRUE(whole);
}

TEST_F(LocksTest, UnattendedWritesNeverWaitNorAsk) {
  // Busy while another writer holds the repository; the gate is left as it was.
  auto holder = run(git::write_lock(two));
  auto busy = run(git::write_unattended(repo, {"status"}, 90s));
  ASSERT_TRUE(busy);
  EXPECT_EQ(*busy, std::nullopt);
  holder = git::WriteGuard();
  EXPECT_TRUE(git::WRITE_GATE.try_write());

  // Free: git runs with every credential prompt switched off.
  auto env = run(git::write_unattended(repo, {"-c", "alias.t=!env; git config credential.interactive", "t"}, 90s));
  ASSERT_TRUE(env) << env.error().message();
  ASSERT_TRUE(*env);
  for (const char* line :
       {"SSH_ASKPASS_REQUIRE=never", "GCM_INTERACTIVE=never", "GIT_SSH_COMMAND=ssh -o BatchMode=yes"})
    EXPECT_NE((*env)->find(line), std::string::npos) << line;
  EXPECT_TRUE((*env)->ends_with("\nfalse"));

  // A repository that names its own ssh command keeps it.
  git(repo, {"config", "core.sshCommand", "ssh -i key"});
  auto own = run(git::write_unattended(repo, {"-c", "alias.t=!env", "t"}, 90s));
  ASSERT_TRUE(own && *own);
  EXPECT_EQ((*own)->find("GIT_SSH_COMMAND="), std::string::npos);
}

TEST_F(LocksTest, UnattendedWriteThatHangsIsStopped) {
  const auto go = tmp / "go";
  const std::string script = "while [ ! -e " + go.string() + " ]; do sleep 0.02; done";
  const auto started = std::chrono::steady_clock::now();
  auto hung = run(git::write_unattended(repo, {"-c", "alias.t=!" + script, "t"}, 1s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  git_test::write_file(go, "");
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error(), git::GitError::failed("No answer after 1 seconds."));
  // The repository is free again at once.
  EXPECT_TRUE(run(runtime::timeout(git::write_lock_repo(repo), 1s)));
}

// Whether `pid` still runs (a zombie waiting for its parent to reap it counts as ended).
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST_F(LocksTest, UnattendedWriteAtItsLimitEndsEverythingGitStartedBeforeTheLocksGo) {
  // Programs git started that ignore SIGTERM and would go on writing once "go" exists: one in the
  // foreground of the alias, one in the background.
  const fs::path script = tmp / "hang.sh";
  git_test::write_file(script,
                       "trap '' TERM\n"
                       "echo $$ > \"$1/pids\"\n"
                       "( while [ ! -e \"$1/go\" ]; do sleep 0.02; done; echo late > \"$1/after\" ) &\n"
                       "echo $! >> \"$1/pids\"\n"
                       "while [ ! -e \"$1/go\" ]; do sleep 0.02; done\n"
                       "echo late >> \"$1/after\"\n");
  const auto saved = git::runner_timings();
  git::set_runner_timings({.write_stop_grace = 200ms});
  auto hung = run(git::write_unattended(
      repo, {"-c", "alias.t=!sh '" + script.string() + "' '" + tmp.path().string() + "'", "t"}, 1s));
  git::set_runner_timings(saved);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error(), git::GitError::failed("No answer after 1 seconds."));

  std::vector<pid_t> pids;
  std::istringstream listed(git_test::read_file(tmp / "pids"));
  for (pid_t pid = 0; listed >> pid;) pids.push_back(pid);
  ASSERT_EQ(pids.size(), 2u);
  for (const pid_t pid : pids) EXPECT_FALSE(alive(pid)) << pid;
  git_test::write_file(tmp / "go", "");
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(tmp / "after"));
  EXPECT_TRUE(run(runtime::timeout(git::write_lock_repo(repo), 1s)));
}

}  // namespace

}  // namespace git_locks_test
