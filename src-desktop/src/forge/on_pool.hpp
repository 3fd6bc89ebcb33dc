#pragma once

// Blocking forge requests run on the runtime's blocking pool for a caller that may be dropped.
//
// runtime::Runtime::spawn_blocking keeps its caller waiting until the function has run, since the
// function lives in the caller's frame. A load that sends several requests, some side by side,
// must instead let go when its command is dropped (cancelled, or its task destroyed): what has not
// started must not start, and nothing must keep waiting. So here the function moves into a job of
// its own, and the caller waits for the job's result on a oneshot:
// - a caller already cancelled starts nothing;
// - a job the pool has not started when its caller goes does not run;
// - a job that runs when its caller goes runs to its end on the pool (a blocking request cannot
//   be stopped) and its result is dropped. Everything the function uses must therefore be its
//   own: copies and shared pointers, never the caller's locals.
// Jobs run on the pool's threads only: no thread is started for them.

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "git/concurrent.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace forge {

namespace pool_detail {

using Wanted = std::shared_ptr<std::atomic<bool>>;

// Clears `wanted` when the waiting caller goes, however it goes.
struct Unwanted {
  Wanted wanted;
  ~Unwanted() { wanted->store(false); }
};

template <class F>
using Result = std::invoke_result_t<F&>;

// The job: runs `fn` on the pool unless its caller has gone, and sends the result. A function that
// threw, or a pool that stopped first, closes the oneshot unsent.
template <class F>
boost::asio::awaitable<void> job(runtime::Runtime& runtime, F fn, Wanted wanted,
                                 typename runtime::Oneshot<Result<F>>::Sender sender) {
  auto guarded = [&fn, &wanted]() -> std::optional<Result<F>> {
    if (!wanted->load()) return std::nullopt;
    return fn();
  };
  auto running = runtime.spawn_blocking(std::move(guarded));
  auto done = co_await std::move(running);
  if (done && *done) sender.send(std::move(**done));
}

}  // namespace pool_detail

// `fn()` on `runtime`'s blocking pool, as described above. Throws operation_aborted when the caller
// was cancelled before or while waiting, and std::runtime_error when `fn` threw or the pool stopped
// before running it.
template <class F>
boost::asio::awaitable<pool_detail::Result<F>> on_pool(runtime::Runtime& runtime, F fn) {
  const auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none)
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  auto wanted = std::make_shared<std::atomic<bool>>(true);
  auto [sender, receiver] = runtime::make_oneshot<pool_detail::Result<F>>();
  runtime.spawn(pool_detail::job(runtime, std::move(fn), wanted, std::move(sender)));
  const pool_detail::Unwanted unwanted{wanted};
  auto receiving = receiver.receive();
  auto received = co_await std::move(receiving);
  if (!received) throw std::runtime_error("a forge request on the blocking pool failed or never ran");
  co_return std::move(*received);
}

// One load of several side by side, done once its slot is filled.
struct Filled {};

// Awaits `load` into `slot`.
template <class T>
boost::asio::awaitable<Filled> fill(std::optional<T>& slot, boost::asio::awaitable<T> load) {
  auto value = co_await std::move(load);
  slot.emplace(std::move(value));
  co_return Filled{};
}

// Runs the loads side by side (git::concurrent::all: one strand, cancelled with the caller) and
// returns once all have ended. Throws operation_aborted when the caller was cancelled meanwhile,
// and std::runtime_error when a load ended by an exception (its slot is then empty).
inline boost::asio::awaitable<void> side_by_side(std::vector<boost::asio::awaitable<Filled>> loads) {
  auto ended = co_await git::concurrent::all(std::move(loads));
  const auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none)
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  for (const auto& one : ended) {
    if (!one) throw std::runtime_error("a forge load side by side with others failed");
  }
}

}  // namespace forge
