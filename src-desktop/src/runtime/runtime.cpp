/*
 * Runs the runtime: an io_context driven by named async threads and an asio thread_pool whose
 * threads attach to it, all started by the constructor and joined by shutdown. Exceptions that
 * leave a handler or a spawned task go to report. block_on parks the calling thread on a
 * BlockState that is also listed in Impl, so shutdown can release it as stopped. Blocking calls
 * travel to the pool as BlockingJobs, which resume the coroutine on its own executor with whether
 * they ran. on_strand_erased and race_timer run work on a fresh strand and hand the caller's
 * cancellation to it through a posted emit.
 */
#include "runtime/runtime.hpp"

#include "base/fault.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/on_strand.hpp"

namespace runtime {

namespace asio = boost::asio;

namespace {

// Which runtime, if any, owns the calling thread.
thread_local const void* async_thread_of = nullptr;
// Checked by shutdown, which joins these threads and so cannot run on one of them.
thread_local const void* blocking_thread_of = nullptr;

// The kernel keeps 15 bytes of a thread name: past that the separator goes, then the tail.
std::string thread_name(std::string_view prefix, std::size_t number) {
  std::string name = std::string(prefix) + "-" + std::to_string(number);
  // With the 13-byte prefix "vantrel-async", number 9 gives "vantrel-async-9" (15, kept), 12 gives
  // "vantrel-async12", and 123 gives "vantrel-async123", which is then cut to "vantrel-async12".
  if (name.size() > 15) name = std::string(prefix) + std::to_string(number);
  if (name.size() > 15) name.resize(15);
  return name;
}

// The name comes from thread_name, which keeps it within the 15 bytes this call accepts.
void name_this_thread(const std::string& name) { pthread_setname_np(pthread_self(), name.c_str()); }

// Callers pass only a set exception pointer; an exception not derived from std::exception gets a
// fixed text.
std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// What a thread blocked in block_on waits for.
struct BlockState {
  enum class Phase { running, finished, stopped };

  // Only the first settle counts, so a finish and a stop racing each other leave the phase set
  // once. Waiters are woken after the lock is released.
  void settle(Phase to, std::exception_ptr failure = nullptr) {
    {
      std::lock_guard lock(mutex);
      if (phase != Phase::running) return;
      phase = to;
      error = std::move(failure);
    }
    changed.notify_all();
  }

  Phase wait() {
    std::unique_lock lock(mutex);
    // The predicate covers both a settle that came before the wait and spurious wake-ups.
    changed.wait(lock, [&] { return phase != Phase::running; });
    return phase;
  }

  std::mutex mutex;
  std::condition_variable changed;
  Phase phase = Phase::running;
  std::exception_ptr error;
};

// Completion of a block_on task. Destroyed without being called (the runtime went away with the
// task still suspended), it releases the waiting thread as stopped.
struct BlockCompletion {
  std::shared_ptr<BlockState> state;

  explicit BlockCompletion(std::shared_ptr<BlockState> s) : state(std::move(s)) {}
  BlockCompletion(BlockCompletion&&) noexcept = default;
  BlockCompletion& operator=(BlockCompletion&&) = delete;
  // A moved-from completion, or one already called (state exchanged to null), settles nothing
  // here.
  ~BlockCompletion() {
    if (state) state->settle(BlockState::Phase::stopped);
  }
  void operator()(std::exception_ptr error) {
    std::exchange(state, nullptr)->settle(BlockState::Phase::finished, std::move(error));
  }
};

// One call on the blocking pool. It resumes the waiting coroutine through the coroutine's own
// executor: with true after the call, with false when the pool drops the job unrun.
template <class Handler>
struct BlockingJob {
  std::optional<Handler> handler;
  void (*call)(void*);
  void* context;

  BlockingJob(Handler h, void (*c)(void*), void* ctx) : handler(std::move(h)), call(c), context(ctx) {}
  // Emptying the source's handler keeps its destructor from completing the coroutine a second
  // time.
  BlockingJob(BlockingJob&& other) noexcept
      : handler(std::exchange(other.handler, std::nullopt)), call(other.call), context(other.context) {}
  BlockingJob& operator=(BlockingJob&&) = delete;
  // pool.stop() destroys queued jobs, and this resumes their coroutines with false.
  ~BlockingJob() {
    if (handler) complete(false);
  }

  void operator()() {
    call(context);
    complete(true);
  }

  // The handler is moved out before posting, so the destructor sees it empty. append adds `ran` as
  // the last argument of the void(bool) completion, and post sends it to the coroutine's executor
  // instead of running it on the pool thread.
  void complete(bool ran) {
    Handler h(std::move(*handler));
    handler.reset();
    auto executor = asio::get_associated_executor(h);
    asio::post(executor, asio::append(std::move(h), ran));
  }
};

// Called only through on_strand_erased, so both branches and the group's cancellation run on that
// strand.
asio::awaitable<bool> race_on_strand(asio::awaitable<void> op, std::chrono::steady_clock::duration limit) {
  auto strand = co_await asio::this_coro::executor;
  asio::steady_timer timer(strand, limit);
  auto [order, op_error, timer_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(strand, std::move(op), asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  if (!op_error) co_return true;
  // The timer finished first and expired; op's error is then the cancellation that wait_for_one
  // sent it, so it is dropped.
  if (order[0] == 1 && !timer_error) co_return false;
  // op failed on its own, or the timer was cancelled because the whole race was, and op's error
  // then carries that cancellation.
  std::rethrow_exception(op_error);
}

}  // namespace

struct Runtime::Impl {
  // With 4 hardware threads this gives 4 async and 8 blocking threads; with 1 (or a reported 0) it
  // gives 2 and 8. pool(0) starts no threads of its own: the blocking threads join it through
  // attach().
  explicit Impl(RuntimeOptions&& o)
      : options(std::move(o)),
        async_count(options.async_threads != 0
                        ? options.async_threads
                        : std::max<std::size_t>(2, std::thread::hardware_concurrency())),
        blocking_count(options.blocking_threads != 0
                           ? options.blocking_threads
                           : std::max<std::size_t>(8, 2 * std::thread::hardware_concurrency())),
        context(static_cast<int>(async_count)),
        work(context.get_executor()),
        pool(0) {}

  void report(std::string_view what) const {
    base::report_fault(what);
    if (options.on_task_fault) {
      options.on_task_fault(what);
    } else {
      std::fprintf(stderr, "vantrel: task failed: %.*s\n", static_cast<int>(what.size()), what.data());
    }
  }

  void run_async(std::size_t number) {
    name_this_thread(thread_name("vantrel-async", number));
    async_thread_of = this;
    // A handler that throws leaves run(); report it and carry on.
    for (;;) {
      try {
        context.run();
        return;
      } catch (...) {
        report(describe(std::current_exception()));
      }
    }
  }

  void run_blocking(std::size_t number) {
    name_this_thread(thread_name("vantrel-block", number));
    blocking_thread_of = this;
    for (;;) {
      try {
        pool.attach();
        return;
      } catch (...) {
        report(describe(std::current_exception()));
      }
    }
  }

  RuntimeOptions options;
  std::size_t async_count;
  std::size_t blocking_count;
  // Declared before the pool: jobs the pool drops unrun post their completion to the context.
  asio::io_context context;
  // Keeps run() from returning while the context is idle; shutdown resets it.
  asio::executor_work_guard<asio::io_context::executor_type> work;
  asio::thread_pool pool;
  std::vector<std::thread> async_threads;
  std::vector<std::thread> blocking_threads;

  std::once_flag shutdown_once;
  std::mutex mutex;
  bool stopped = false;
  // Every block_on currently waiting, so that shutdown can settle them as stopped.
  std::list<std::shared_ptr<BlockState>> blocked;
};

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  auto& i = *impl_;
  i.async_threads.reserve(i.async_count);
  // Threads capture the Impl by reference; it stays at one address behind impl_ until shutdown has
  // joined them.
  for (std::size_t n = 1; n <= i.async_count; ++n) i.async_threads.emplace_back([&i, n] { i.run_async(n); });
  i.blocking_threads.reserve(i.blocking_count);
  for (std::size_t n = 1; n <= i.blocking_count; ++n) i.blocking_threads.emplace_back([&i, n] { i.run_blocking(n); });
}

Runtime::~Runtime() { shutdown(); }

asio::any_io_executor Runtime::executor() const { return impl_->context.get_executor(); }

std::size_t Runtime::async_threads() const { return impl_->async_count; }

bool Runtime::in_async_thread() const { return async_thread_of == impl_.get(); }

void Runtime::spawn(asio::awaitable<void> task) {
  const Impl* i = impl_.get();
  asio::co_spawn(impl_->context, std::move(task), [i](std::exception_ptr error) {
    if (error) i->report(describe(error));
  });
}

void Runtime::shutdown() {
  auto& i = *impl_;
  // Checked before call_once, since the thread would otherwise wait to join itself.
  if (async_thread_of == &i || blocking_thread_of == &i) {
    throw std::logic_error("the async runtime cannot be shut down from one of its own threads");
  }
  std::call_once(i.shutdown_once, [&i] {
    std::list<std::shared_ptr<BlockState>> blocked;
    {
      std::lock_guard lock(i.mutex);
      // Under the same lock as block_on's check, so each waiter is either in the list taken here
      // or refused with RuntimeStopped.
      i.stopped = true;
      blocked.swap(i.blocked);
    }
    i.work.reset();
    i.context.stop();
    for (auto& t : i.async_threads) t.join();
    // Stopped after the async threads are joined; jobs it drops unrun post their completions to
    // the stopped context, where they wait unrun.
    i.pool.stop();
    for (auto& t : i.blocking_threads) t.join();
    // Settled last; a task that finished before the stop has already settled as finished, and that
    // is kept.
    for (auto& state : blocked) state->settle(BlockState::Phase::stopped);
  });
}

void Runtime::block_on_erased(asio::awaitable<void> task) {
  auto& i = *impl_;
  // Only async threads are refused: the task may need that very thread to make progress.
  if (async_thread_of == &i) throw std::logic_error("block_on called on one of the runtime's async threads");
  auto state = std::make_shared<BlockState>();
  std::list<std::shared_ptr<BlockState>>::iterator entry;
  {
    std::lock_guard lock(i.mutex);
    if (i.stopped) throw RuntimeStopped();
    entry = i.blocked.insert(i.blocked.end(), state);
  }
  // If the context stops before the task ends, the completion never runs, and shutdown or its
  // destructor settles the state as stopped.
  asio::co_spawn(i.context, std::move(task), BlockCompletion(state));
  const auto phase = state->wait();
  {
    std::lock_guard lock(i.mutex);
    // After a shutdown the entry belongs to the list that shutdown took away.
    if (!i.stopped) i.blocked.erase(entry);
  }
  // Stopped is checked first, because a stopped state carries no error.
  if (phase == BlockState::Phase::stopped) throw RuntimeStopped();
  if (state->error) std::rethrow_exception(state->error);
}

asio::awaitable<bool> Runtime::run_blocking(void (*call)(void*), void* context) {
  // `call` and `context` point into the awaiting coroutine's frame, which stays suspended until
  // the job completes, whether it ran or not.
  return asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [pool = impl_->pool.get_executor()](auto handler, void (*c)(void*), void* ctx) {
        asio::post(pool, BlockingJob<decltype(handler)>(std::move(handler), c, ctx));
      },
      asio::use_awaitable, call, context);
}

asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration) {
  // A cancelled wait ends with operation_aborted, thrown as a system_error by use_awaitable.
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace detail {

asio::awaitable<void> on_strand_erased(asio::awaitable<void> work) {
  // A new strand for each call, built over the caller's executor.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // Shared, because a posted emit can run after this coroutine has returned.
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::cancellation_slot outer = (co_await asio::this_coro::cancellation_state).slot();
  if (outer.is_connected()) {
    outer.assign([strand, signal](asio::cancellation_type type) {
      asio::post(strand, [signal, type] { signal->emit(type); });
    });
  }
  // The error is kept so the outer slot is cleared on both paths before it is rethrown.
  std::exception_ptr failed;
  try {
    auto spawned =
        asio::co_spawn(strand, std::move(work), asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
    co_await std::move(spawned);
  } catch (...) {
    failed = std::current_exception();
  }
  // The outer slot must not keep a handler that refers to this strand and signal once the work is
  // over.
  if (outer.is_connected()) outer.clear();
  if (failed) std::rethrow_exception(failed);
}

// Both contestants run on one strand, so that the cancellation the race emits never runs
// concurrently with the losing operation's own completion.
asio::awaitable<bool> race_timer(asio::awaitable<void> op, std::chrono::steady_clock::duration limit) {
  std::optional<bool> finished;
  // on_strand_erased rethrows any failure, so `finished` is always set when it is read.
  co_await on_strand_erased(store_into(race_on_strand(std::move(op), limit), finished));
  co_return *finished;
}

}  // namespace detail

}  // namespace runtime
