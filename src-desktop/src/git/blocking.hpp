#pragma once

// File-system work of git operations (metadata, link targets, whole files of a worktree) runs off
// the async runtime's threads, on a small pool of the git layer: git operations are called without
// a handle to the runtime, and a slow disk must not stall every other task.

#include <algorithm>
#include <cstddef>
#include <exception>
#include <expected>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "git/concurrent.hpp"
#include "runtime/runtime.hpp"

namespace git::blocking {

// Created at first use, with a fixed number of threads.
boost::asio::thread_pool& pool();

// Runs `fn` on the pool and resumes the caller on its own executor with the result. An exception
// of `fn` gives TaskFailed.
template <class F>
boost::asio::awaitable<std::expected<std::invoke_result_t<F&>, runtime::TaskFailed>> run(F fn) {
  using R = std::invoke_result_t<F&>;
  auto on_pool = [fn = std::move(fn)]() mutable -> boost::asio::awaitable<std::expected<R, runtime::TaskFailed>> {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        co_return std::expected<void, runtime::TaskFailed>{};
      } else {
        co_return fn();
      }
    } catch (const std::exception& e) {
      co_return std::unexpected(runtime::TaskFailed{e.what()});
    } catch (...) {
      co_return std::unexpected(runtime::TaskFailed{"unknown exception"});
    }
  };
  co_return co_await boost::asio::co_spawn(pool().get_executor(), std::move(on_pool), boost::asio::use_awaitable);
}

inline constexpr std::size_t in_flight = 16;

// Runs `fn(item)` for every item on the pool, at most `in_flight` at a time (the items are cut into
// that many runs, each worked through in order), and answers the results in the items' order: empty
// where `fn` threw. `items` must stay valid until it ends.
template <class Item, class Fn>
boost::asio::awaitable<std::vector<std::optional<std::invoke_result_t<Fn&, const Item&>>>> map(
    const std::vector<Item>& items, Fn fn) {
  using R = std::invoke_result_t<Fn&, const Item&>;
  using Run = std::vector<std::optional<R>>;
  const std::size_t runs = std::min(in_flight, items.size());
  std::vector<boost::asio::awaitable<Run>> tasks;
  for (std::size_t s = 0; s < runs; ++s) {
    const std::size_t begin = items.size() * s / runs;
    const std::size_t end = items.size() * (s + 1) / runs;
    tasks.push_back(
        [](const std::vector<Item>& items, Fn fn, std::size_t begin, std::size_t end) -> boost::asio::awaitable<Run> {
          auto done = co_await blocking::run([&] {
            Run out;
            out.reserve(end - begin);
            for (std::size_t i = begin; i < end; ++i) {
              try {
                out.emplace_back(fn(items[i]));
              } catch (...) {
                out.emplace_back();
              }
            }
            return out;
          });
          co_return done ? std::move(*done) : Run(end - begin);
        }(items, fn, begin, end));
  }
  auto done = co_await concurrent::all(std::move(tasks));
  std::vector<std::optional<R>> results(items.size());
  for (std::size_t s = 0; s < runs; ++s) {
    if (!done[s]) continue;
    const std::size_t begin = items.size() * s / runs;
    for (std::size_t k = 0; k < done[s]->size(); ++k) results[begin + k] = std::move((*done[s])[k]);
  }
  co_return results;
}

}  // namespace git::blocking
