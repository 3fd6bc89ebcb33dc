#pragma once

// The async runtime: one multi-threaded io_context for every asynchronous command and background
// task, and a pool of threads for work that blocks (file system, synchronous library calls).
//
// Timings convention. Every service keeps all of its time-outs, delays and intervals in one record
// named after it, with the real values as defaults. The service takes the record when it is built;
// tests pass shrunken values instead of waiting, and a Clock (base/clock.hpp) where the service
// compares times:
//
//   struct QuotaTimings {
//     std::chrono::milliseconds refresh_interval = std::chrono::minutes(5);
//     std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
//   };
//   QuotaService(runtime::Runtime& runtime, const base::Clock& clock, QuotaTimings timings = {});
//
//   // in a test
//   QuotaService quota(runtime, clock, {.refresh_interval = 20ms, .request_timeout = 50ms});
//
// Races: `timeout()` below is the way to bound a wait. Boost 1.81's `||` from awaitable_operators
// waits for the first branch that *succeeds* (a branch that fails is ignored until the other one
// ends), and it emits cancellation from whichever thread completes first; on this multi-threaded
// runtime use it only with both branches on one strand.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace runtime {

// A task on the blocking pool that did not produce its result: it threw, or the pool stopped
// before it ran.
struct TaskFailed {
  std::string reason;
  std::string message() const { return "background task failed: " + reason; }
};

// Thrown by Runtime::block_on when the runtime has been shut down before the task finished.
class RuntimeStopped : public std::runtime_error {
 public:
  RuntimeStopped() : std::runtime_error("the async runtime has shut down") {}
};

struct RuntimeOptions {
  // Threads of the async runtime; 0 means the hardware threads, at least 2.
  std::size_t async_threads = 0;
  // Threads of the blocking pool; 0 means twice the hardware threads, at least 8.
  std::size_t blocking_threads = 0;
  // Receives the text of every exception that ends a spawned task (or escapes a handler); the
  // task ends, the runtime goes on. Unset: the text goes to standard error.
  std::function<void(std::string_view)> on_task_fault;
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  // Shuts down.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() const;
  std::size_t async_threads() const;
  // Whether the calling thread is one of this runtime's async threads.
  bool in_async_thread() const;

  // Starts a detached task. An exception that ends it is caught at its top and reported through
  // on_task_fault; it never ends the process. After shutdown() a spawned task never runs.
  void spawn(boost::asio::awaitable<void> task);

  // Runs `task` on the runtime and waits for it on the calling thread (start-up, exit, tests).
  // Returns its value or rethrows its exception; throws RuntimeStopped when the runtime shuts down
  // first, and std::logic_error when called on one of the runtime's async threads (it would tie
  // up the thread the task may need).
  template <class T>
  T block_on(boost::asio::awaitable<T> task);

  // Runs `fn` on the blocking pool and resumes the calling coroutine on its own executor with the
  // result. An exception thrown by `fn`, or a pool that stopped before running it, gives TaskFailed.
  // The wait cannot be cancelled: `fn` runs to its end once started.
  template <class F>
  boost::asio::awaitable<std::expected<std::invoke_result_t<F&>, TaskFailed>> spawn_blocking(F fn);

  // Stops the async threads and the blocking pool and joins them. Tasks still suspended stay
  // suspended (they are destroyed with the runtime); a waiting block_on throws RuntimeStopped.
  // Idempotent. Must not be called on one of the runtime's own threads.
  void shutdown();

 private:
  struct Impl;

  void block_on_erased(boost::asio::awaitable<void> task);
  // Runs call(context) on the blocking pool; false when the pool stopped before running it.
  boost::asio::awaitable<bool> run_blocking(void (*call)(void*), void* context);

  std::unique_ptr<Impl> impl_;
};

// Waits `duration` on the caller's executor (cancellable).
boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration);

namespace detail {

// Races `op` against a timer on a strand of the caller's executor; the loser is cancelled and
// awaited. True when `op` finished (even if the timer fired as well); false when the timer fired
// first and `op` ended by cancellation. An exception of `op` itself is rethrown, and so is the
// cancellation of the whole race.
boost::asio::awaitable<bool> race_timer(boost::asio::awaitable<void> op, std::chrono::steady_clock::duration limit);

template <class T>
boost::asio::awaitable<void> store_into(boost::asio::awaitable<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}

template <class T>
struct BlockingResult {
  std::optional<T> value;
  bool failed = false;
  std::string error;
};
template <>
struct BlockingResult<void> {
  bool failed = false;
  std::string error;
};

template <class F>
struct BlockingCall {
  using R = std::invoke_result_t<F&>;
  F* fn;
  BlockingResult<R>* result;

  static void run(void* context) noexcept {
    auto& call = *static_cast<BlockingCall*>(context);
    try {
      if constexpr (std::is_void_v<R>) {
        (*call.fn)();
      } else {
        call.result->value.emplace((*call.fn)());
      }
    } catch (const std::exception& e) {
      call.result->failed = true;
      call.result->error = e.what();
    } catch (...) {
      call.result->failed = true;
      call.result->error = "unknown exception";
    }
  }
};

}  // namespace detail

// Waits for `op` at most `limit`. Empty when the time ran out first (`op` is then cancelled and
// its partial work undone as its own cancellation rules say); `op`'s value when it finished, even
// if the timer fired at the same moment. Exceptions of `op` propagate.
template <class T>
boost::asio::awaitable<std::optional<T>> timeout(boost::asio::awaitable<T> op,
                                                 std::chrono::steady_clock::duration limit) {
  std::optional<T> out;
  co_await detail::race_timer(detail::store_into(std::move(op), out), limit);
  co_return out;
}

// For operations without a value: true when `op` finished within `limit`.
inline boost::asio::awaitable<bool> timeout(boost::asio::awaitable<void> op,
                                            std::chrono::steady_clock::duration limit) {
  return detail::race_timer(std::move(op), limit);
}

template <class T>
T Runtime::block_on(boost::asio::awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    block_on_erased(std::move(task));
  } else {
    std::optional<T> out;
    block_on_erased(detail::store_into(std::move(task), out));
    return std::move(*out);
  }
}

template <class F>
boost::asio::awaitable<std::expected<std::invoke_result_t<F&>, TaskFailed>> Runtime::spawn_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  detail::BlockingResult<R> result;
  detail::BlockingCall<F> call{&fn, &result};
  const bool ran = co_await run_blocking(&detail::BlockingCall<F>::run, &call);
  if (!ran) co_return std::unexpected(TaskFailed{"the blocking pool stopped before the task ran"});
  if (result.failed) co_return std::unexpected(TaskFailed{std::move(result.error)});
  if constexpr (std::is_void_v<R>) {
    co_return std::expected<void, TaskFailed>{};
  } else {
    co_return std::move(*result.value);
  }
}

}  // namespace runtime
