#pragma once

// Git reads and file-system work that run at the same time.

#include <cstddef>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/on_strand.hpp"

namespace git::concurrent {

// Runs `a` and `b` concurrently and answers both results. Both run on one strand of the caller's
// executor (runtime::on_strand), so that a cancellation of the caller reaches them from one thread
// at a time. Neither may throw: results (failures included) are values.
template <class A, class B>
boost::asio::awaitable<std::tuple<A, B>> both(boost::asio::awaitable<A> a, boost::asio::awaitable<B> b) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto together = [](boost::asio::awaitable<A> a,
                     boost::asio::awaitable<B> b) -> boost::asio::awaitable<std::tuple<A, B>> {
    co_return co_await (std::move(a) && std::move(b));
  };
  co_return co_await runtime::on_strand(together(std::move(a), std::move(b)));
}

namespace detail {

// The body of `all`, running on a strand: the group is launched from within the strand, so no task
// can finish (and no completion can resume this coroutine) before the launch has returned.
template <class T>
boost::asio::awaitable<std::vector<std::optional<T>>> all_on_strand(std::vector<boost::asio::awaitable<T>> tasks) {
  auto strand = co_await boost::asio::this_coro::executor;
  using Op = decltype(boost::asio::co_spawn(strand, std::move(tasks.front()), boost::asio::deferred));
  std::vector<Op> ops;
  ops.reserve(tasks.size());
  for (auto& task : tasks) ops.push_back(boost::asio::co_spawn(strand, std::move(task), boost::asio::deferred));
  auto [order, errors, values] = co_await boost::asio::experimental::make_parallel_group(std::move(ops))
                                     .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
  (void)order;
  std::vector<std::optional<T>> results(values.size());
  for (std::size_t i = 0; i < results.size(); ++i)
    if (!errors[i]) results[i] = std::move(values[i]);
  co_return results;
}

}  // namespace detail

// Runs every task at once (all started before the first result is awaited) and answers their
// results by position; a task that ended by an exception leaves its position empty. Cancelling the
// caller cancels the tasks still running. The tasks run on one strand of the caller's executor;
// what they wait for (child processes, permits, the blocking pool) overlaps freely.
template <class T>
boost::asio::awaitable<std::vector<std::optional<T>>> all(std::vector<boost::asio::awaitable<T>> tasks) {
  if (tasks.empty()) co_return std::vector<std::optional<T>>{};
  co_return co_await runtime::on_strand(detail::all_on_strand(std::move(tasks)));
}

}  // namespace git::concurrent
