#pragma once

// Message channels between tasks: Asio's concurrent channel, safe to use from any thread.
//
//   runtime::Channel<Event> events(executor, 64);                 // bounded: send waits when full
//   runtime::Channel<Event> lines(executor, runtime::unbounded);  // try_send never fills up
//   co_await events.async_send({}, event, boost::asio::use_awaitable);
//   Event next = co_await events.async_receive(boost::asio::use_awaitable);
//
// Closing a channel (close(), or destroying it) DISCARDS the messages still buffered in it: a
// receiver never sees them. End a stream in band (a last "end" message that the receiver stops
// on), or let the receiver drain the channel before it is closed.
//
// This header pulls in a large part of Asio; include it only where channels are used.

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <limits>

namespace runtime {

template <class T>
using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

// Buffer size of an unbounded channel.
inline constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

}  // namespace runtime
