// The runtime itself: threads, spawn, block_on, the blocking pool, sleep and timeout.

#include "harness.hpp"
#include "runtime/on_strand.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace runtime_runtime_test {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using runtime::Runtime;
using runtime::RuntimeOptions;
using runtime_test::make_strand;

// Reads the name the system holds for the calling thread. Linux caps thread names at 16 bytes
// including the terminator, so the buffer fits any name, and zeroing it first gives an empty
// string if the call fails.
std::string current_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Collects what the runtime reports about failed tasks.
struct FaultLog {
  // Guards both texts and signalled, because the hook runs on whichever runtime thread saw the
  // failure.
  std::mutex mutex;
  std::vector<std::string> texts;
  // Fulfilled on the first report only. A promise can be set once, so signalled keeps later
  // reports from setting it again.
  std::promise<void> first;
  bool signalled = false;

  // The callback holds this. The log must therefore outlive the runtime that calls it, which is
  // why each test declares the log before its Runtime.
  std::function<void(std::string_view)> hook() {
    return [this](std::string_view text) {
      std::lock_guard lock(mutex);
      texts.emplace_back(text);
      if (!signalled) {
        signalled = true;
        first.set_value();
      }
    };
  }
};

// Finishes without suspending and gives a known value, so a test can tell that a result really
// came back.
asio::awaitable<int> answer() { co_return 42; }

// The co_return makes this a coroutine, so the throw lands in the awaitable and surfaces where it
// is awaited or run, not at the call.
asio::awaitable<int> fail_with(std::string text) {
  throw std::runtime_error(text);
  co_return 0;
}

TEST(Runtime, RunsNamedThreadsOfTheGivenCount) {
  Runtime rt({.async_threads = 3, .blocking_threads = 1});
  EXPECT_EQ(rt.async_threads(), 3u);
  // The test's own thread is not one of the runtime's, so this must be false out here.
  EXPECT_FALSE(rt.in_async_thread());
  const auto [name, inside] = rt.block_on([](Runtime& r) -> asio::awaitable<std::pair<std::string, bool>> {
    co_return std::pair{current_thread_name(), r.in_async_thread()};
  }(rt));
  // rfind with position 0 only matches at the start, so this checks that the name begins with the
  // prefix.
  EXPECT_EQ(name.rfind("vantrel-async-", 0), 0u) << name;
  EXPECT_TRUE(inside);

  // With no options given, the runtime still starts at least two async threads.
  Runtime defaults;
  EXPECT_GE(defaults.async_threads(), 2u);
}

TEST(Runtime, BlockOnReturnsValuesAndRethrowsFailures) {
  Runtime rt({.async_threads = 2, .blocking_threads = 1});
  EXPECT_EQ(rt.block_on(answer()), 42);
  EXPECT_EQ(rt.block_on([]() -> asio::awaitable<std::string> { co_return "moved out"; }()), "moved out");
  try {
    // The exception crosses from a runtime thread to this one with its type and message intact.
    rt.block_on(fail_with("boom"));
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
  // The runtime is unharmed.
  bool ran = false;
  rt.block_on([](bool& r) -> asio::awaitable<void> {
    r = true;
    co_return;
  }(ran));
  EXPECT_TRUE(ran);
}

TEST(Runtime, BlockOnRefusesToRunOnItsOwnAsyncThread) {
  Runtime rt({.async_threads = 2, .blocking_threads = 1});
  // Blocking an async thread to wait on the runtime could tie up a thread the awaited work needs.
  // block_on therefore throws std::logic_error there instead of waiting.
  const bool refused = rt.block_on([](Runtime& r) -> asio::awaitable<bool> {
    try {
      r.block_on(answer());
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  }(rt));
  EXPECT_TRUE(refused);
}

TEST(Runtime, SpawnedTaskThatThrowsIsReportedAndTheRuntimeGoesOn) {
  FaultLog log;
  Runtime rt({.async_threads = 2, .blocking_threads = 1, .on_task_fault = log.hook()});
  // Nobody awaits a spawned task, so its exception can only reach the on_task_fault hook, and only
  // as the what() text.
  rt.spawn([]() -> asio::awaitable<void> {
    co_await fail_with("task exploded");
  }());
  // Waiting for the first report keeps the assertions below from racing the runtime thread that
  // delivers it.
  log.first.get_future().wait();
  {
    std::lock_guard lock(log.mutex);
    ASSERT_EQ(log.texts.size(), 1u);
    EXPECT_EQ(log.texts[0], "task exploded");
  }
  EXPECT_EQ(rt.block_on(answer()), 42);
}

TEST(Runtime, HandlerThatThrowsDoesNotEndItsThread) {
  FaultLog log;
  Runtime rt({.async_threads = 2, .blocking_threads = 1, .on_task_fault = log.hook()});
  // More throwing handlers than threads: every thread must survive its own.
  for (int i = 0; i < 6; ++i) asio::post(rt.executor(), [] { throw std::runtime_error("handler failed"); });
  // Only the first report is awaited. The eight tasks below are queued after all six throwing
  // handlers, so each answer proves the threads outlived them.
  log.first.get_future().wait();
  std::vector<std::future<int>> answers;
  for (int i = 0; i < 8; ++i) {
    answers.push_back(asio::co_spawn(rt.executor(), answer(), asio::use_future));
  }
  for (auto& a : answers) EXPECT_EQ(a.get(), 42);
}

TEST(Runtime, ShutdownIsIdempotentAndStopsBlockOn) {
  Runtime rt({.async_threads = 2, .blocking_threads = 1});
  // Never notified, so the block_on below can only end through shutdown.
  runtime::Notify never;
  std::promise<void> started;
  std::atomic<bool> stopped_seen{false};
  std::thread waiter([&] {
    try {
      rt.block_on([](runtime::Notify& n, std::promise<void>& s) -> asio::awaitable<void> {
        s.set_value();
        co_await n.notified();
      }(never, started));
    } catch (const runtime::RuntimeStopped&) {
      stopped_seen = true;
    }
  });
  // Shutting down only after the coroutine has started makes the test cover a task that is already
  // waiting.
  started.get_future().wait();
  rt.shutdown();
  waiter.join();
  EXPECT_TRUE(stopped_seen);
  // A second shutdown must do nothing, and later block_on calls must fail at once with
  // RuntimeStopped rather than hang.
  rt.shutdown();
  EXPECT_THROW(rt.block_on(answer()), runtime::RuntimeStopped);
}

TEST(Runtime, SpawnBlockingRunsOnThePoolAndResumesOnTheCallersStrand) {
  Runtime rt({.async_threads = 2, .blocking_threads = 2});
  auto strand = make_strand(rt);
  struct Seen {
    std::string pool_thread;
    bool pool_is_async = true;
    bool back_on_strand = false;
    int value = 0;
  } seen;
  asio::co_spawn(strand, [](Runtime& r, runtime_test::Strand s, Seen& out) -> asio::awaitable<void> {
    // The work runs on a pool thread. The awaiting coroutine comes back to the strand it started
    // on.
    auto result = co_await r.spawn_blocking([&] {
      out.pool_thread = current_thread_name();
      out.pool_is_async = r.in_async_thread();
      return 7;
    });
    out.back_on_strand = s.running_in_this_thread();
    // The result holds either a value or an error; -1 would show the work failed.
    out.value = result.value_or(-1);
  }(rt, strand, seen), asio::use_future).get();
  EXPECT_EQ(seen.pool_thread.rfind("vantrel-block-", 0), 0u) << seen.pool_thread;
  EXPECT_FALSE(seen.pool_is_async);
  EXPECT_TRUE(seen.back_on_strand);
  EXPECT_EQ(seen.value, 7);
}

TEST(Runtime, SpawnBlockingTurnsAThrowIntoTaskFailed) {
  Runtime rt({.async_threads = 2, .blocking_threads = 1});
  // A throw inside blocking work comes back as an error value, not as an exception out of
  // block_on. reason holds the what() text, and message() includes it.
  auto failed = rt.block_on(rt.spawn_blocking([]() -> int { throw std::runtime_error("disk on fire"); }));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().reason, "disk on fire");
  EXPECT_NE(failed.error().message().find("disk on fire"), std::string::npos);

  int touched = 0;
  // Work that returns void still yields a result that tests as success.
  auto done = rt.block_on(rt.spawn_blocking([&touched] { touched = 1; }));
  EXPECT_TRUE(done.has_value());
  EXPECT_EQ(touched, 1);
}

// ---- sleep and timeout ----

class TimeTest : public ::testing::Test {
 protected:
  Runtime rt{{.async_threads = 2, .blocking_threads = 1}};
};

TEST_F(TimeTest, SleepWaitsAtLeastItsDuration) {
  const auto start = std::chrono::steady_clock::now();
  rt.block_on(runtime::sleep(20ms));
  // Only a lower bound is checked, since a loaded machine may wake the sleep late.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST_F(TimeTest, TimeoutAnswersTheValueOrNothingAndCancelsTheLoser) {
  EXPECT_EQ(rt.block_on(runtime::timeout(answer(), 5s)), 42);

  std::atomic<bool> cancelled{false};
  const auto start = std::chrono::steady_clock::now();
  // When the timer wins, the work's sleep is cancelled and throws system_error. Rethrowing lets
  // the coroutine end, and timeout turns that into an empty result.
  auto slow = rt.block_on(runtime::timeout(
      [](std::atomic<bool>& c) -> asio::awaitable<int> {
        try {
          co_await runtime::sleep(10s);
        } catch (const boost::system::system_error&) {
          c = true;
          throw;
        }
        co_return 1;
      }(cancelled),
      20ms));
  EXPECT_FALSE(slow.has_value());
  EXPECT_TRUE(cancelled);
  // Well under the ten-second sleep, so the sleep really was cut short rather than run out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // With void work the result only tells whether it finished in time: true for the 1ms sleep,
  // false for the 10s one.
  EXPECT_TRUE(rt.block_on(runtime::timeout(runtime::sleep(1ms), 5s)));
  EXPECT_FALSE(rt.block_on(runtime::timeout(runtime::sleep(10s), 10ms)));
}

TEST_F(TimeTest, TimeoutPassesAFailureOnAtOnce) {
  // The failure must not wait for the timer, nor be mistaken for a time-out.
  const auto start = std::chrono::steady_clock::now();
  try {
    rt.block_on(runtime::timeout(fail_with("refused"), 10s));
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "refused");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(TimeTest, OuterTimeoutCancelsAnInnerOne) {
  const auto start = std::chrono::steady_clock::now();
  // The outer 20ms limit fires first and cancels the inner timeout together with its sleep, so the
  // whole call ends empty after about 20ms.
  const auto outer = rt.block_on(runtime::timeout(runtime::timeout(runtime::sleep(10s), 10s), 20ms));
  EXPECT_FALSE(outer.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// ---- on_strand ----

TEST_F(TimeTest, OnStrandPassesValuesAndFailuresAndRunsOnAStrandOfItsOwn) {
  EXPECT_EQ(rt.block_on(runtime::on_strand(answer())), 42);
  try {
    rt.block_on(runtime::on_strand(fail_with("refused")));
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "refused");
  }
  // Two parts of the work never run at once, though the runtime has two threads.
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  // fetch_add returning non-zero means the other branch was inside at the same moment. The post
  // yields between rounds, so the two branches keep taking turns and would overlap if the executor
  // allowed it.
  auto busy = [](std::atomic<int>& inside, std::atomic<bool>& overlapped) -> asio::awaitable<void> {
    for (int i = 0; i < 200; ++i) {
      if (inside.fetch_add(1) != 0) overlapped = true;
      std::this_thread::sleep_for(20us);
      inside.fetch_sub(1);
      auto executor = co_await asio::this_coro::executor;
      co_await asio::post(executor, asio::use_awaitable);
    }
  };
  rt.block_on(runtime::on_strand([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // Both branches are spawned on the executor on_strand gives them, and wait_for_all lets each
    // run its 200 rounds to the end.
    auto [order, first, second] = co_await asio::experimental::make_parallel_group(
                                      asio::co_spawn(executor, busy(inside, overlapped), asio::deferred),
                                      asio::co_spawn(executor, busy(inside, overlapped), asio::deferred))
                                      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order, (void)first, (void)second;
  }()));
  EXPECT_FALSE(overlapped);
}

TEST_F(TimeTest, OnStrandForwardsTheCallersCancellation) {
  const auto start = std::chrono::steady_clock::now();
  // Returns well before ten seconds only if the timeout's cancellation passes through on_strand to
  // the sleep inside.
  EXPECT_FALSE(rt.block_on(runtime::timeout(runtime::on_strand(runtime::sleep(10s)), 20ms)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// A group that stops at its first failure while every branch fails at once: the cancellation it
// sends reaches branches that are just ending their own work on a strand of its own. Forwarded by
// co_spawn, that cancellation ran after the inner work had freed its handler (a use after free
// under the sanitizers); many rounds on four threads make the overlap certain.
TEST(OnStrand, AGroupWhoseBranchesAllFailAtOnceEndsCleanly) {
  Runtime rt({.async_threads = 4, .blocking_threads = 1});
  struct StopAtFailure {
    // The parallel group calls this as each branch completes, with its exception and result. An
    // exception or a false result cancels every branch still running.
    asio::cancellation_type_t operator()(const std::exception_ptr& thrown, bool ok) const {
      return thrown || !ok ? asio::cancellation_type::all : asio::cancellation_type::none;
    }
  };
  auto failing = []() -> asio::awaitable<bool> {
    auto inner = []() -> asio::awaitable<bool> {
      auto executor = co_await asio::this_coro::executor;
      // Three posts make each branch end a few steps after it starts, so four branches finish
      // close together on four threads.
      for (int i = 0; i < 3; ++i) co_await asio::post(executor, asio::use_awaitable);
      co_return false;
    };
    co_return co_await runtime::on_strand(inner());
  };
  auto round = [&]() -> asio::awaitable<int> {
    auto group = [&]() -> asio::awaitable<int> {
      auto strand = co_await asio::this_coro::executor;
      auto [order, e0, r0, e1, r1, e2, r2, e3, r3] =
          co_await asio::experimental::make_parallel_group(
              asio::co_spawn(strand, failing(), asio::deferred), asio::co_spawn(strand, failing(), asio::deferred),
              asio::co_spawn(strand, failing(), asio::deferred), asio::co_spawn(strand, failing(), asio::deferred))
              .async_wait(StopAtFailure{}, asio::use_awaitable);
      // A branch cancelled before it returns completes with a default false, so it also counts
      // here.
      int failed = 0;
      for (bool ok : {r0, r1, r2, r3}) failed += ok ? 0 : 1;
      (void)order, (void)e0, (void)e1, (void)e2, (void)e3;
      co_return failed;
    };
    co_return co_await runtime::on_strand(group());
  };
  // One round rarely makes the cancellation and the end of a branch overlap; three hundred rounds
  // make it likely.
  for (int i = 0; i < 300; ++i) {
    // Every branch either failed or was cancelled; at least the first one failed.
    EXPECT_GE(rt.block_on(round()), 1);
  }
}

}  // namespace

}  // namespace runtime_runtime_test
