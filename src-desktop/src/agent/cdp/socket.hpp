#pragma once

// The WebSocket under a DevTools connection and the two tasks that use it, shared by the opening
// (connection.cpp) and the tasks (tasks.cpp), which are compiled apart: each Beast operation is
// costly to compile.
//
// One Beast stream serves both tasks. Beast allows one read and one write (or close) in flight at
// once when every operation runs on one strand, so both tasks run on a strand made for the
// connection; each holds the stream, which goes when both have ended.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "agent/cdp/state.hpp"

namespace agent::cdp {

// A plain socket below, and no compression: the browser offers none, and leaving it out at compile
// time keeps the stream's operations small.
using Socket = boost::beast::websocket::stream<boost::asio::ip::tcp::socket, false>;

// Sends the queued texts in order, one message each; on the drop of the last handle or a failed
// send, closes the queue (later commands fail at once) and starts the closing handshake.
boost::asio::awaitable<void> write_commands(std::shared_ptr<Socket> socket, runtime::QueueReceiver<std::string> queue);

// Delivers replies and events until the browser closes, the socket fails, a message is too large
// or the sink is full; then fails every call still waiting.
boost::asio::awaitable<void> read_messages(std::shared_ptr<Socket> socket, std::optional<Events> sink,
                                           std::shared_ptr<PendingTable> pending);

}  // namespace agent::cdp
