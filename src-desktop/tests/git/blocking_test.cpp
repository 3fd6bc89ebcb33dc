#include "git/blocking.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "git/diff.hpp"
#include "repo_fixture.hpp"

namespace git_blocking_test {

namespace {

using runtime::Runtime;
using runtime::RuntimeOptions;

boost::asio::awaitable<std::expected<std::thread::id, runtime::TaskFailed>> layer_thread() {
  co_return co_await git::blocking::run([] { return std::this_thread::get_id(); });
}

// The one thread of `rt`'s blocking pool.
std::thread::id pool_thread(Runtime& rt) {
  auto id = rt.block_on(rt.spawn_blocking([] { return std::this_thread::get_id(); }));
  EXPECT_TRUE(id);
  return id.value_or(std::thread::id());
}

TEST(GitBlocking, WithoutALeaseNothingRunsAndNoThreadIsMade) {
  Runtime rt(RuntimeOptions{.async_threads = 2, .blocking_threads = 1});
  std::atomic<bool> ran = false;
  auto done = rt.block_on(git::blocking::run([&] { ran = true; }));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "background task failed: no blocking pool was handed to the git layer");
  EXPECT_FALSE(ran);

  // An operation of the layer that needs the pool reports the failure instead of a missing file.
  git_test::TempDir tmp;
  git_test::write_file(tmp / "file.txt", "text");
  auto side = rt.block_on(git::diff::worktree_side(tmp.path(), "file.txt"));
  ASSERT_FALSE(side);
  EXPECT_EQ(side.error().message(), "background task failed");
}

TEST(GitBlocking, TheNewestLeaseServesUntilItIsDropped) {
  Runtime first(RuntimeOptions{.async_threads = 1, .blocking_threads = 1});
  Runtime second(RuntimeOptions{.async_threads = 1, .blocking_threads = 1});
  Runtime driver(RuntimeOptions{.async_threads = 1, .blocking_threads = 1});
  const auto first_pool = pool_thread(first);
  const auto second_pool = pool_thread(second);
  auto on = [&] { return driver.block_on(layer_thread()).value_or(std::thread::id()); };

  std::optional<git::blocking::Lease> outer = git::blocking::use(first);
  EXPECT_EQ(on(), first_pool);
  {
    git::blocking::Lease inner = git::blocking::use(second);
    EXPECT_EQ(on(), second_pool);
    // A moved lease keeps serving; the emptied one lets go of nothing.
    git::blocking::Lease moved = std::move(inner);
    EXPECT_EQ(on(), second_pool);
  }
  EXPECT_EQ(on(), first_pool);

  // The older lease dropped first: the newer one goes on serving.
  git::blocking::Lease newer = git::blocking::use(second);
  outer.reset();
  EXPECT_EQ(on(), second_pool);
  newer = git::blocking::Lease();
  EXPECT_FALSE(driver.block_on(layer_thread()));
}

}  // namespace

}  // namespace git_blocking_test
