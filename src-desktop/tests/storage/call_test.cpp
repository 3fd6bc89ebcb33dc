// Database::call awaited from coroutines on a multi-threaded io_context.

#include "storage/call.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "test_support.hpp"

namespace storage {
namespace storage_call_test {
namespace {

namespace asio = boost::asio;
using test::TempDir;

template <class T>
using Result = std::expected<T, StorageError>;

class CallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Database::open(dir / "state.sqlite");
    ASSERT_TRUE(opened) << opened.error().message();
    db.emplace(std::move(*opened));
  }

  // Runs the context on two threads until it has no work left; returns their ids.
  std::set<std::thread::id> run() {
    std::mutex m;
    std::set<std::thread::id> ids;
    auto body = [&] {
      {
        std::lock_guard lock(m);
        ids.insert(std::this_thread::get_id());
      }
      ctx.run();
    };
    std::thread a(body), b(body);
    a.join();
    b.join();
    return ids;
  }

  TempDir dir;
  std::optional<Database> db;
  asio::io_context ctx;
};

TEST_F(CallTest, ResultsComeBackOnTheAwaitingExecutor) {
  constexpr int calls = 40;
  struct Seen {
    Result<int> result = std::unexpected(StorageError::stopped());
    std::thread::id job_thread;
    std::thread::id resumed_on;
  };
  std::vector<Seen> seen(calls);
  for (int i = 0; i < calls; ++i) {
    asio::co_spawn(
        ctx,
        [&, i]() -> asio::awaitable<void> {
          seen[i].result = co_await db->call([&, i](Connection& c) -> Result<int> {
            seen[i].job_thread = std::this_thread::get_id();
            // Slow enough that the io_context would run dry if the pending call did not count as
            // work.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (auto done = c.exec("SELECT 1;"); !done) return std::unexpected(done.error());
            return i * 10;
          });
          seen[i].resumed_on = std::this_thread::get_id();
        },
        asio::detached);
  }
  const auto io_threads = run();

  const auto storage_thread = seen[0].job_thread;
  EXPECT_FALSE(io_threads.contains(storage_thread));
  for (int i = 0; i < calls; ++i) {
    ASSERT_TRUE(seen[i].result) << i;
    EXPECT_EQ(*seen[i].result, i * 10);
    EXPECT_EQ(seen[i].job_thread, storage_thread);
    EXPECT_TRUE(io_threads.contains(seen[i].resumed_on)) << i;
  }
}

TEST_F(CallTest, CallsAfterTheThreadEndedAreStopped) {
  ASSERT_TRUE(db->send([](Connection&) { pthread_exit(nullptr); }));
  std::optional<Result<int>> first, second;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        first = co_await db->call([](Connection&) -> Result<int> { return 1; });
        second = co_await db->call([](Connection&) -> Result<int> { return 2; });
      },
      asio::detached);
  run();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, std::unexpected(StorageError::stopped()));
  EXPECT_EQ(*second, std::unexpected(StorageError::stopped()));
}

TEST_F(CallTest, CallerThatStopsWaitingLeavesTheJobToFinish) {
  using namespace asio::experimental::awaitable_operators;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::once_flag once;
  auto let_go = [&] { std::call_once(once, [&] { release.set_value(); }); };
  std::atomic<bool> job_done = false;
  std::atomic<bool> gave_up = false;

  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        auto outcome = co_await (db->call([&](Connection& c) -> Result<bool> {
          released.wait();
          if (auto done = c.exec("CREATE TABLE late (x);"); !done) {
            return std::unexpected(done.error());
          }
          job_done = true;
          return true;
        }) || timer.async_wait(asio::use_awaitable));
        // The timer won and the wait ended while the job was still held.
        gave_up = outcome.index() == 1 && !job_done;
        let_go();
      },
      asio::detached);
  // Were the wait not to end, the job would never be released: let it go after a while so that the
  // test fails instead of hanging.
  std::thread watchdog([&] {
    if (released.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
      let_go();
    }
  });
  run();
  watchdog.join();
  EXPECT_TRUE(gave_up);

  // The job was not cancelled: it ran to its end before this later job.
  auto table = db->call_blocking([](Connection& c) -> Result<bool> {
    auto stmt = c.prepare("SELECT count(*) FROM sqlite_master WHERE name = 'late'");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto row = (*stmt)->step(); !row) return std::unexpected(row.error());
    return (*stmt)->column_int64(0) == 1;
  });
  EXPECT_TRUE(job_done);
  EXPECT_EQ(table, true);
}

}  // namespace
}  // namespace storage_call_test
}  // namespace storage
