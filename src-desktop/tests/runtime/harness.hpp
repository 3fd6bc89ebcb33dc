#pragma once

// Helpers for driving tasks on a real runtime with deterministic hand-offs instead of sleeps.

#include "runtime/runtime.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <utility>

namespace runtime_test {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;

inline Strand make_strand(runtime::Runtime& rt) { return asio::make_strand(rt.executor()); }

// Returns once every handler posted to `strand` before the call has run.
inline void drain(const Strand& strand) { asio::post(strand, asio::use_future).get(); }

// Starts `task` on `strand` and returns once the task has reached its first suspension (for a
// lock wait: once it is queued). The task must go straight to that wait. The future joins the
// task and rethrows what it threw. `slot` lets the test cancel the task (see cancel_on).
inline std::future<void> start_until_suspended(const Strand& strand, asio::awaitable<void> task,
                                               asio::cancellation_slot slot = {}) {
  std::promise<void> entered;
  auto started = entered.get_future();
  auto done = asio::co_spawn(
      strand,
      [](asio::awaitable<void> t, std::promise<void>& e) -> asio::awaitable<void> {
        e.set_value();
        co_await std::move(t);
      }(std::move(task), entered),
      asio::bind_cancellation_slot(slot, asio::use_future));
  started.wait();
  // The rest of the handler that started the task, up to its suspension, runs before this.
  drain(strand);
  return done;
}

// Runs `fn` on `strand` (where a task's cancellation must be emitted) and waits for it.
template <class F>
void run_on(const Strand& strand, F fn) {
  std::promise<void> ran;
  asio::post(strand, [&] {
    fn();
    ran.set_value();
  });
  ran.get_future().wait();
}

// Emits a terminal cancellation to a task started on `strand` with `signal.slot()`.
inline void cancel_on(const Strand& strand, asio::cancellation_signal& signal) {
  run_on(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
}

// Starts `task` on `executor` without waiting for anything.
inline std::future<void> start(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  return asio::co_spawn(executor, std::move(task), asio::use_future);
}

// Joins a task started above, rethrowing what it threw. A task that has not finished after ten
// seconds is stuck on a lost wake-up or a lock never given back: the test run stops there rather
// than hang (the task still refers to the test's locals, so the test cannot go on without it).
template <class T>
T join(std::future<T>& f) {
  if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    std::fputs("runtime test: a task did not finish within 10 seconds\n", stderr);
    std::abort();
  }
  return f.get();
}

// True when the future's task has already finished.
template <class T>
bool finished(std::future<T>& f) {
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace runtime_test
