// AsyncMutex, AsyncRwLock and Semaphore on a real multi-threaded runtime.

#include "harness.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace runtime_lock_test {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using runtime::AsyncMutex;
using runtime::AsyncRwLock;
using runtime::Semaphore;
using runtime_test::cancel_on;
using runtime_test::drain;
using runtime_test::finished;
using runtime_test::join;
using runtime_test::make_strand;
using runtime_test::start;
using runtime_test::start_until_suspended;

// Lets other threads run while a task holds something.
asio::awaitable<void> yield() {
  // Posting to the coroutine's own executor and awaiting it suspends the task and requeues it, so
  // a holder keeps its lock across a point where other threads get to run.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Counts simultaneous holders and remembers the highest count seen.
struct Occupancy {
  std::atomic<int> now{0};
  std::atomic<int> peak{0};

  void enter() {
    // The compare-exchange loop raises peak only while n is larger; on failure p is reloaded, so
    // with peak at 2 and n at 3 it stores 3, and with n at 2 it leaves peak alone.
    const int n = ++now;
    int p = peak.load();
    while (n > p && !peak.compare_exchange_weak(p, n)) {
    }
  }
  void leave() { --now; }
};

// Records what a task ended with.
enum class Outcome { pending, acquired, aborted, other_error };

template <class Awaitable>
asio::awaitable<void> record_outcome(Awaitable wait, std::atomic<Outcome>& outcome) {
  try {
    auto guard = co_await std::move(wait);
    outcome = Outcome::acquired;
  } catch (const boost::system::system_error& e) {
    outcome = e.code() == asio::error::operation_aborted ? Outcome::aborted : Outcome::other_error;
  }
}

class LockTest : public ::testing::Test {
 protected:
  // Four worker threads let waiters on different strands really run at the same time.
  runtime::Runtime rt{{.async_threads = 4, .blocking_threads = 2}};
};

// ---- AsyncMutex ----

TEST_F(LockTest, MutexGrantsInArrivalOrderAndNobodyBargesIn) {
  AsyncMutex mutex;
  // The initial holder makes every waiter queue instead of taking the lock straight away.
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);

  constexpr int waiters = 24;
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::future<void>> tasks;
  // Each waiter on a strand of its own, queued one after the other.
  for (int id = 0; id < waiters; ++id) {
    // start_until_suspended returns only once this waiter is queued, so the waiters enter the
    // queue in id order 0 to 23, which is the order expected below.
    tasks.push_back(start_until_suspended(
        make_strand(rt), [](AsyncMutex& m, int id, std::mutex& om, std::vector<int>& out) -> asio::awaitable<void> {
          auto guard = co_await m.lock();
          {
            std::lock_guard lock(om);
            out.push_back(id);
          }
          // Holding the lock across a yield gives the barging thread time to try while the lock is
          // held or being handed on.
          co_await yield();
        }(mutex, id, order_mutex, order)));
  }

  // A thread that keeps trying to take the lock: it may only succeed once every waiter is through.
  std::atomic<bool> stop{false};
  std::atomic<int> barged{0};
  std::thread barger([&] {
    while (!stop) {
      if (auto g = mutex.try_lock()) {
        std::lock_guard lock(order_mutex);
        // A success while fewer than all waiters have recorded themselves means the lock went to
        // try_lock ahead of a queued waiter.
        if (order.size() < waiters) ++barged;
      }
    }
  });

  // Releasing the initial holder starts the chain of hand-offs through the queue.
  holder.reset();
  for (auto& t : tasks) join(t);
  stop = true;
  barger.join();

  std::vector<int> expected(waiters);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(order, expected);
  EXPECT_EQ(barged, 0);
  EXPECT_TRUE(mutex.try_lock());
}

TEST_F(LockTest, MutexTryLockAndGuardOwnership) {
  AsyncMutex mutex;
  auto first = mutex.try_lock();
  ASSERT_TRUE(first);
  // A guard converts to true while it owns the lock.
  EXPECT_TRUE(*first);
  EXPECT_FALSE(mutex.try_lock());

  // The lock moves with the guard and is released exactly once.
  AsyncMutex::Guard moved = std::move(*first);
  EXPECT_FALSE(*first);
  EXPECT_FALSE(mutex.try_lock());
  // Destroying the moved-from guard releases nothing: the lock is still taken.
  first.reset();
  EXPECT_FALSE(mutex.try_lock());
  // Assigning an empty guard releases the lock the moved guard held.
  moved = AsyncMutex::Guard{};
  auto again = mutex.try_lock();
  EXPECT_TRUE(again);

  // Released while a task waits: the lock goes straight to the waiter, not to the next try_lock.
  runtime::Notify let_go;
  auto waiting = start_until_suspended(make_strand(rt), [](AsyncMutex& m, runtime::Notify& go) -> asio::awaitable<void> {
    auto guard = co_await m.lock();
    co_await go.notified();
  }(mutex, let_go));
  again.reset();
  // The release gave the lock straight to the queued task, so it stays taken until that task lets
  // go.
  EXPECT_FALSE(mutex.try_lock());
  let_go.notify_one();
  join(waiting);
  EXPECT_TRUE(mutex.try_lock());
}

TEST_F(LockTest, GuardOutlivesTheMutexObject) {
  std::optional<AsyncMutex::Guard> guard;
  std::future<void> waiter;
  {
    AsyncMutex mutex;
    guard = mutex.try_lock();
    waiter = start_until_suspended(make_strand(rt), [](AsyncMutex& m) -> asio::awaitable<void> {
      auto g = co_await m.lock();
    }(mutex));
  }
  // The waiter still holds its place through the guard's share of the state.
  guard.reset();
  // If the hand-off were lost with the mutex gone, join would abort after ten seconds.
  join(waiter);
}

TEST_F(LockTest, CancelledWaiterLeavesTheQueue) {
  AsyncMutex mutex;
  auto holder = mutex.try_lock();
  auto first_strand = make_strand(rt);
  asio::cancellation_signal cancel_first;
  std::atomic<Outcome> first{Outcome::pending};
  std::atomic<Outcome> second{Outcome::pending};
  // Only the first waiter gets a cancellation slot; the second can only finish by being granted
  // the lock.
  auto first_task = start_until_suspended(first_strand, record_outcome(mutex.lock(), first), cancel_first.slot());
  auto second_task = start_until_suspended(make_strand(rt), record_outcome(mutex.lock(), second));

  // The cancellation is emitted on the first waiter's strand, where the harness requires it.
  cancel_on(first_strand, cancel_first);
  join(first_task);
  EXPECT_EQ(first, Outcome::aborted);
  // The holder still holds, so the second waiter is still queued.
  EXPECT_FALSE(finished(second_task));

  // The next in line gets the lock; the one that gave up is not in the way.
  holder.reset();
  join(second_task);
  EXPECT_EQ(second, Outcome::acquired);
  EXPECT_TRUE(mutex.try_lock());
}

TEST_F(LockTest, GrantWithdrawnBeforeResumingIsHandedOn) {
  AsyncMutex mutex;
  auto holder = mutex.try_lock();
  auto strand = make_strand(rt);
  asio::cancellation_signal signal;
  std::atomic<Outcome> withdrawn{Outcome::pending};
  std::atomic<Outcome> next{Outcome::pending};
  auto withdrawn_task = start_until_suspended(strand, record_outcome(mutex.lock(), withdrawn), signal.slot());
  auto next_task = start_until_suspended(make_strand(rt), record_outcome(mutex.lock(), next));

  // In one handler on the waiter's strand: the release hands the lock to the waiter (its
  // resumption is posted behind this handler), then the waiter is cancelled before it resumes.
  runtime_test::run_on(strand, [&] {
    // Inside one strand handler the grant lands first and the cancellation after it, while the
    // waiter's resumption is still pending.
    holder.reset();
    signal.emit(asio::cancellation_type::terminal);
  });

  join(withdrawn_task);
  join(next_task);
  EXPECT_EQ(withdrawn, Outcome::aborted);
  EXPECT_EQ(next, Outcome::acquired);
  EXPECT_TRUE(mutex.try_lock());
}

// 120 rounds of one holder and three contenders with random durations of up to 1500 µs race grants
// against timeouts.
TEST_F(LockTest, TimedOutWaitersNeverHoldTheLock) {
  AsyncMutex mutex;
  Occupancy occupancy;
  std::atomic<int> acquired{0};
  std::atomic<int> timed_out{0};

  auto holder = [](AsyncMutex& m, Occupancy& occ, std::chrono::microseconds hold) -> asio::awaitable<void> {
    auto guard = co_await m.lock();
    occ.enter();
    co_await runtime::sleep(hold);
    occ.leave();
  };
  auto contender = [](AsyncMutex& m, Occupancy& occ, std::chrono::microseconds patience, std::atomic<int>& got,
                      std::atomic<int>& gave_up) -> asio::awaitable<void> {
    // When patience runs out first, runtime::timeout yields an empty result instead of a guard.
    auto guard = co_await runtime::timeout(m.lock(), patience);
    if (!guard) {
      ++gave_up;
      co_return;
    }
    ++got;
    occ.enter();
    co_await yield();
    occ.leave();
  };

  // The fixed seed makes the durations the same on every run; thread timing still varies.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> micros(0, 1500);
  for (int round = 0; round < 120; ++round) {
    std::vector<std::future<void>> tasks;
    tasks.push_back(start(rt.executor(), holder(mutex, occupancy, std::chrono::microseconds(micros(random)))));
    for (int c = 0; c < 3; ++c) {
      tasks.push_back(start(rt.executor(), contender(mutex, occupancy, std::chrono::microseconds(micros(random)),
                                                     acquired, timed_out)));
    }
    for (auto& t : tasks) join(t);
  }

  // A peak of 1 means no contender held the lock alongside anyone, even when its grant raced its
  // timeout.
  EXPECT_EQ(occupancy.peak, 1);
  // Each of the 3 contenders in each of the 120 rounds is counted exactly once: 3 × 120 = 360.
  EXPECT_EQ(acquired + timed_out, 360);
  // Both outcomes must actually have happened, or the race was not exercised.
  EXPECT_GT(acquired, 0);
  EXPECT_GT(timed_out, 0);
  EXPECT_TRUE(mutex.try_lock());
}

TEST_F(LockTest, WaiterResumesOnItsOwnExecutor) {
  AsyncMutex mutex;
  auto holder = mutex.try_lock();

  // A waiter on a strand of the runtime, released from a plain thread.
  auto strand = make_strand(rt);
  std::atomic<bool> on_strand{false};
  auto strand_task = start_until_suspended(strand, [](AsyncMutex& m, runtime_test::Strand s,
                                                      std::atomic<bool>& on) -> asio::awaitable<void> {
    auto guard = co_await m.lock();
    on = s.running_in_this_thread();
  }(mutex, strand, on_strand));
  // The release runs on a plain thread outside the runtime, yet the waiter must still resume on
  // its strand.
  std::thread([&] { holder.reset(); }).join();
  join(strand_task);
  EXPECT_TRUE(on_strand);

  // A waiter on another io_context (a one-thread loop like the window's), released from the runtime.
  asio::io_context loop;
  holder = mutex.try_lock();
  ASSERT_TRUE(holder);
  std::thread::id resumed_on;
  bool resumed = false;
  asio::co_spawn(loop, [](AsyncMutex& m, std::thread::id& where, bool& done) -> asio::awaitable<void> {
    auto guard = co_await m.lock();
    where = std::this_thread::get_id();
    done = true;
  }(mutex, resumed_on, resumed), asio::detached);
  // poll runs the ready handlers without blocking, which takes the coroutine as far as the lock's
  // queue.
  loop.poll();  // the task is now queued
  ASSERT_FALSE(resumed);
  // The release runs on the runtime's threads, not on this one.
  rt.block_on([](std::optional<AsyncMutex::Guard>& g) -> asio::awaitable<void> {
    g.reset();
    co_return;
  }(holder));
  // The release only scheduled the resumption on the loop; it did not run it on the releasing
  // thread.
  EXPECT_FALSE(resumed);  // not inline on the releasing thread
  // run_one executes that scheduled resumption on this thread, the only one running the loop.
  loop.run_one();
  EXPECT_TRUE(resumed);
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

TEST_F(LockTest, QueuedTaskIsDroppedWhenItsRuntimeGoesAway) {
  AsyncMutex mutex;
  auto holder = mutex.try_lock();
  struct Sentinel {
    std::atomic<bool>* destroyed;
    ~Sentinel() { *destroyed = true; }
  };
  std::atomic<bool> destroyed{false};
  std::atomic<bool> acquired{false};
  {
    runtime::Runtime other({.async_threads = 2, .blocking_threads = 1});
    start_until_suspended(make_strand(other), [](AsyncMutex& m, std::atomic<bool>& d,
                                                 std::atomic<bool>& got) -> asio::awaitable<void> {
      // Its destructor marks when the coroutine frame is destroyed.
      Sentinel sentinel{&d};
      auto guard = co_await m.lock();
      got = true;
    }(mutex, destroyed, acquired));
  }
  // Destroying the runtime destroyed the task's frame while it was still queued.
  EXPECT_TRUE(destroyed);
  // Releasing finds nobody waiting any more; the dead runtime is not touched.
  holder.reset();
  EXPECT_FALSE(acquired);
  EXPECT_TRUE(mutex.try_lock());
}

// ---- AsyncRwLock ----

TEST_F(LockTest, RwLockTryTable) {
  struct Case {
    std::string held;   // what is held before the attempt: "", "read", "read,read", "write"
    std::string tried;  // "read" or "write"
    bool granted;
  };
  const std::vector<Case> cases = {
      {"", "read", true},           {"", "write", true},           {"read", "read", true},
      {"read", "write", false},     {"write", "read", false},      {"write", "write", false},
      {"read,read", "read", false},  // max_readers of 2
  };
  // Each case starts from a new lock with room for two readers, so no guard carries over between
  // cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held + " then " + c.tried);
    AsyncRwLock lock(2);
    std::vector<AsyncRwLock::ReadGuard> reads;
    std::optional<AsyncRwLock::WriteGuard> write;
    if (c.held == "read" || c.held == "read,read") reads.push_back(*lock.try_read());
    if (c.held == "read,read") reads.push_back(*lock.try_read());
    if (c.held == "write") write = lock.try_write();
    // The guard from this attempt is a temporary released at once; only its presence is checked.
    const bool got = c.tried == "read" ? lock.try_read().has_value() : lock.try_write().has_value();
    EXPECT_EQ(got, c.granted);
  }
}

TEST_F(LockTest, WaitingWriterHoldsBackLaterReaders) {
  AsyncRwLock lock;
  auto first_reader = lock.try_read();
  ASSERT_TRUE(first_reader);

  std::mutex order_mutex;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard l(order_mutex);
    order.push_back(std::move(what));
  };
  auto writer = start_until_suspended(make_strand(rt), [](AsyncRwLock& l, auto note) -> asio::awaitable<void> {
    auto guard = co_await l.write();
    note("writer");
    co_await yield();
    note("writer done");
  }(lock, note));
  // Readers are shared, but not past a waiting writer.
  EXPECT_FALSE(lock.try_read());
  auto reader = start_until_suspended(make_strand(rt), [](AsyncRwLock& l, auto note) -> asio::awaitable<void> {
    auto guard = co_await l.read();
    note("reader");
  }(lock, note));
  EXPECT_FALSE(finished(reader));

  first_reader.reset();
  join(writer);
  join(reader);
  // The reader that queued behind the writer runs only after the writer has released.
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "writer done", "reader"}));
  EXPECT_TRUE(lock.try_write());
}

TEST_F(LockTest, ReadersBehindACancelledWriterGoAhead) {
  AsyncRwLock lock;
  auto first_reader = lock.try_read();
  auto writer_strand = make_strand(rt);
  asio::cancellation_signal cancel_writer;
  std::atomic<Outcome> writer{Outcome::pending};
  std::atomic<Outcome> reader{Outcome::pending};
  auto writer_task = start_until_suspended(writer_strand, record_outcome(lock.write(), writer), cancel_writer.slot());
  auto reader_task = start_until_suspended(make_strand(rt), record_outcome(lock.read(), reader));
  EXPECT_FALSE(finished(reader_task));

  // With the writer gone, the reader shares the lock with the first reader, which still holds it.
  cancel_on(writer_strand, cancel_writer);
  join(writer_task);
  join(reader_task);
  EXPECT_EQ(writer, Outcome::aborted);
  EXPECT_EQ(reader, Outcome::acquired);
  EXPECT_TRUE(first_reader);
  // Two readers hold the lock now, so a writer cannot get in.
  EXPECT_FALSE(lock.try_write());
}

TEST_F(LockTest, ReadersShareAndWritersExcludeUnderStress) {
  AsyncRwLock lock;
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<bool> broken{false};
  std::atomic<int> peak_readers{0};

  auto task = [](AsyncRwLock& l, int id, std::atomic<int>& rs, std::atomic<int>& ws, std::atomic<bool>& bad,
                 std::atomic<int>& peak) -> asio::awaitable<void> {
    for (int i = 0; i < 30; ++i) {
      // Sixteen tasks of 30 steps each; (id + i) % 4 == 0 makes about a quarter of the steps
      // writes, for example steps 0, 4, 8 and so on for id 0.
      if ((id + i) % 4 == 0) {
        auto guard = co_await l.write();
        // A writer flags two writers at once, or any reader still inside.
        if (++ws != 1 || rs != 0) bad = true;
        co_await yield();
        --ws;
      } else {
        auto guard = co_await l.read();
        const int now = ++rs;
        if (ws != 0) bad = true;
        int p = peak.load();
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        co_await yield();
        --rs;
      }
    }
  };
  std::vector<std::future<void>> tasks;
  for (int id = 0; id < 16; ++id) tasks.push_back(start(rt.executor(), task(lock, id, readers, writers, broken, peak_readers)));
  for (auto& t : tasks) join(t);
  EXPECT_FALSE(broken);
  // More than one reader at a time shows that reads were really shared.
  EXPECT_GT(peak_readers, 1);
  EXPECT_TRUE(lock.try_write());
}

// ---- Semaphore ----

TEST_F(LockTest, SemaphoreNeverExceedsItsCount) {
  Semaphore semaphore(3);
  Occupancy occupancy;
  auto task = [](Semaphore& s, Occupancy& occ, int id) -> asio::awaitable<void> {
    for (int i = 0; i < 25; ++i) {
      // Every third attempt gives up quickly, so cancellations mix with grants and releases.
      std::optional<Semaphore::Permit> permit;
      if ((id + i) % 3 == 0) {
        // A 50 µs wait often expires while the permit is being granted, which exercises
        // cancellation during a hand-off.
        permit = co_await runtime::timeout(s.acquire(), std::chrono::microseconds(50));
        // A timed-out attempt holds no permit and skips the occupancy check.
        if (!permit) continue;
      } else {
        permit = co_await s.acquire();
      }
      occ.enter();
      co_await yield();
      occ.leave();
    }
  };
  std::vector<std::future<void>> tasks;
  for (int id = 0; id < 24; ++id) tasks.push_back(start(rt.executor(), task(semaphore, occupancy, id)));
  for (auto& t : tasks) join(t);
  EXPECT_LE(occupancy.peak, 3);
  EXPECT_GT(occupancy.peak, 1);
  // All three permits are back, including any that raced a timeout.
  EXPECT_EQ(semaphore.available(), 3u);
}

TEST_F(LockTest, SemaphoreGrantsInOrderAndTryAcquireRespectsTheQueue) {
  Semaphore semaphore(2);
  auto a = semaphore.try_acquire();
  auto b = semaphore.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(semaphore.available(), 0u);
  EXPECT_FALSE(semaphore.try_acquire());

  std::vector<std::future<void>> waiters;
  std::vector<std::optional<Semaphore::Permit>> permits(3);
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(start_until_suspended(make_strand(rt), [](Semaphore& s, std::optional<Semaphore::Permit>& out)
                                                                 -> asio::awaitable<void> { out = co_await s.acquire(); }(
                                                                     semaphore, permits[i])));
  }
  // Freeing a permit with three tasks queued gives it to the first in line.
  a.reset();
  join(waiters[0]);
  EXPECT_TRUE(permits[0]);
  EXPECT_FALSE(finished(waiters[1]));
  // Permits freed while others wait go to the queue, never to a try_acquire.
  b.reset();
  // b's freed permit already went to the second waiter, so try_acquire finds none.
  EXPECT_FALSE(semaphore.try_acquire());
  join(waiters[1]);
  EXPECT_FALSE(finished(waiters[2]));
  // The first waiter's permit goes on to the third.
  permits[0].reset();
  join(waiters[2]);
  // The second and third waiters now hold both permits.
  EXPECT_EQ(semaphore.available(), 0u);
  permits.clear();
  // Clearing the vector destroys both permits and returns them.
  EXPECT_EQ(semaphore.available(), 2u);
}

}  // namespace

}  // namespace runtime_lock_test
