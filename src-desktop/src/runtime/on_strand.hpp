#pragma once

// Work that cancels parts of itself, run on a strand of its own.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/runtime.hpp"

namespace runtime {

namespace detail {

// The body of `on_strand`, for work without a value.
boost::asio::awaitable<void> on_strand_erased(boost::asio::awaitable<void> work);

}  // namespace detail

// Runs `work` on a strand of its own, made from the caller's executor, and waits for it; its value
// or exception is the caller's. Work that cancels parts of itself (a parallel group, the `&&` of
// awaitable_operators) must run on one strand, so that a cancellation never meets a part finishing
// on another thread.
// The caller's cancellation is forwarded by hand and emitted on that strand. Forwarded by co_spawn
// itself it would be queued for the strand while the work may already be ending, and could then
// reach the work's cancellation handler after the work had finished and freed it. Emitted on the
// strand, it runs either before the work ends or after its handler is gone, never in between.
template <class T>
boost::asio::awaitable<T> on_strand(boost::asio::awaitable<T> work) {
  if constexpr (std::is_void_v<T>) {
    co_await detail::on_strand_erased(std::move(work));
  } else {
    std::optional<T> out;
    co_await detail::on_strand_erased(detail::store_into(std::move(work), out));
    co_return std::move(*out);
  }
}

}  // namespace runtime
