// Many writers and readers on one repository at once: writes of one worktree never overlap, a
// repository-wide write overlaps no other write, and never more than 16 reads run.

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "git/runner.hpp"
#include "repo_fixture.hpp"

namespace git_concurrency_test {

namespace {

using git_test::git;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace asio = boost::asio;

git::Args alias(const std::string& script) { return {"-c", "alias.t=!" + script, "t"}; }

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class ConcurrencyTest : public git_test::GitTest {};

TEST_F(ConcurrencyTest, WritersNeverInterleaveAndReadsStayWithinTheBound) {
  const auto repo = git_test::repo_with_commit(tmp / "repo");
  const fs::path worktrees[] = {repo, tmp / "b", tmp / "c"};
  git(repo, {"worktree", "add", "-q", worktrees[1].string(), "-b", "b"});
  git(repo, {"worktree", "add", "-q", worktrees[2].string(), "-b", "c"});
  const auto d = tmp / "marks";
  fs::create_directory(d);
  const std::string D = "'" + d.string() + "'";

  // A write in worktree W claims "w-W" for its whole run: a claim already there is an overlap within
  // the worktree, a claim "repo" an overlap with a repository-wide write.
  auto worktree_write = [&](int w) {
    const std::string mine = D + "/w-" + std::to_string(w);
    return "mkdir " + mine + " 2>/dev/null || echo 'two writes in worktree " + std::to_string(w) + "' >> " + D +
           "/errors; [ -d " + D + "/repo ] && echo 'worktree write during a repository write' >> " + D +
           "/errors; sleep 0.03; [ -d " + D + "/repo ] && echo 'repository write began meanwhile' >> " + D +
           "/errors; rmdir " + mine + "; echo w >> " + D + "/writes";
  };
  const std::string repo_write =
      "mkdir " + D + "/repo 2>/dev/null || echo 'two repository writes' >> " + D + "/errors; ls " + D +
      " | grep -q '^w-' && echo 'repository write during a worktree write' >> " + D + "/errors; sleep 0.03; ls " +
      D + " | grep -q '^w-' && echo 'worktree write began meanwhile' >> " + D + "/errors; rmdir " + D +
      "/repo; echo r >> " + D + "/writes";
  // A read marks itself while it runs and records how many reads it sees, waiting (briefly) until
  // the bound could be reached so that the test shows it is reached and not passed.
  const std::string read_script = "touch " + D + "/r.$$; i=0; while [ $i -lt 150 ]; do n=$(ls " + D +
                                  " | grep -c '^r\\.'); echo $n >> " + D +
                                  "/counts; [ $n -ge 16 ] && break; sleep 0.02; i=$((i+1)); done; sleep 0.05; ls " + D +
                                  " | grep -c '^r\\.' >> " + D + "/counts; rm " + D + "/r.$$";

  constexpr int readers = 32;
  constexpr int writers_per_worktree = 6;
  constexpr int repo_writers = 6;
  constexpr int guarded_pairs = 3;  // two commands under one guard
  std::atomic<int> done{0};
  std::atomic<int> failures{0};
  auto check = [&](const auto& result) {
    if (!result) ++failures;
  };

  for (int i = 0; i < readers; ++i)
    asio::co_spawn(rt.executor(), [&, i]() -> asio::awaitable<void> {
      check(co_await git::read(worktrees[i % 3], alias(read_script)));
      ++done;
    }, asio::detached);
  for (int w = 0; w < 3; ++w)
    for (int i = 0; i < writers_per_worktree; ++i)
      asio::co_spawn(rt.executor(), [&, w]() -> asio::awaitable<void> {
        check(co_await git::write(worktrees[w], alias(worktree_write(w))));
        ++done;
      }, asio::detached);
  for (int i = 0; i < repo_writers; ++i)
    asio::co_spawn(rt.executor(), [&, i]() -> asio::awaitable<void> {
      check(co_await git::write_repo(worktrees[i % 3], alias(repo_write)));
      ++done;
    }, asio::detached);
  for (int i = 0; i < guarded_pairs; ++i)
    asio::co_spawn(rt.executor(), [&, i]() -> asio::awaitable<void> {
      const int w = i % 3;
      auto guard = co_await git::write_lock(worktrees[w]);
      check(co_await git::write_locked(worktrees[w], alias(worktree_write(w))));
      // A read between the two writes of one operation, as multi-command operations do.
      check(co_await git::read(worktrees[w], {"rev-parse", "HEAD"}));
      check(co_await git::write_locked(worktrees[w], alias(worktree_write(w))));
      ++done;
    }, asio::detached);

  const int total = readers + 3 * writers_per_worktree + repo_writers + guarded_pairs;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (done.load() < total && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(done.load(), total);
  EXPECT_EQ(failures.load(), 0);

  EXPECT_EQ(lines_of(d / "errors"), std::vector<std::string>{});
  EXPECT_EQ(lines_of(d / "writes").size(),
            static_cast<std::size_t>(3 * writers_per_worktree + repo_writers + 2 * guarded_pairs));
  std::size_t most = 0;
  for (const auto& line : lines_of(d / "counts")) most = std::max<std::size_t>(most, std::stoul(line));
  EXPECT_EQ(most, git::max_reads);
  EXPECT_EQ(git::READS.available(), git::max_reads);
}

}  // namespace

}  // namespace git_concurrency_test
