#pragma once

// File-system work of git operations (metadata, link targets, whole files of a worktree) runs off
// the async runtime's threads, on the application runtime's blocking pool: a slow disk must not
// stall every other task. Git operations are called without a handle to the runtime, so the
// runtime is handed to the layer once (start-up does it before the first command; tests hand in
// their own) and the layer owns no threads of its own.
//
// Lifetime: the runtime handed in must outlive the lease that `use` returns, and no git work may be
// starting when the lease goes (start-up drops it after the runtime's threads have stopped). Work
// asked for while no lease is held fails as runtime::TaskFailed; it never runs on the caller's
// thread.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "git/concurrent.hpp"
#include "runtime/runtime.hpp"

namespace git::blocking {

// Keeps the runtime handed to `use` serving the git layer until it is dropped. When leases
// overlap, the newest one still held serves.
class [[nodiscard]] Lease {
 public:
  Lease() = default;
  explicit Lease(runtime::Runtime& runtime);
  Lease(Lease&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

 private:
  std::uint64_t id_ = 0;  // 0: holds nothing
};

// Hands `runtime`'s blocking pool to the git layer.
Lease use(runtime::Runtime& runtime);

// The runtime that serves the layer now, or null.
runtime::Runtime* current();

// "no blocking pool was handed to the git layer".
runtime::TaskFailed no_pool();

// Runs `fn` on the pool and resumes the caller on its own executor with the result. An exception
// of `fn`, or no pool to run it on, gives TaskFailed.
template <class F>
boost::asio::awaitable<std::expected<std::invoke_result_t<F&>, runtime::TaskFailed>> run(F fn) {
  runtime::Runtime* serving = current();
  if (serving == nullptr) co_return std::unexpected(no_pool());
  auto done = co_await serving->spawn_blocking(std::move(fn));
  co_return done;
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
