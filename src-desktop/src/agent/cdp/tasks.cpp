// The reader and writer tasks of a DevTools connection.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "agent/cdp/socket.hpp"
#include "agent/cdp/state.hpp"

namespace agent::cdp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::awaitable;

namespace {

// Wrapping the awaitable in as_tuple makes a failed socket operation return its error in the tuple
// instead of throwing, so each loop below can end on it with a plain break.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

// Sends each queued command as one text frame, in queue order. The loop ends when the queue yields
// nothing because every sender is gone, or when a write fails. It then closes the queue so later
// sends find it shut, and closes the socket with a normal close code; an error from that close is
// ignored.
awaitable<void> write_commands(std::shared_ptr<Socket> socket, runtime::QueueReceiver<std::string> queue) {
  for (;;) {
    std::optional<std::string> text = co_await queue.receive();
    if (!text) break;
    socket->text(true);
    auto [error, written] = co_await socket->async_write(asio::buffer(*text), use_tuple);
    if (error) break;
  }
  queue.close();
  co_await socket->async_close(websocket::close_code::normal, use_tuple);
}

// Reads whole messages until a read fails, the sink refuses more, or an exception escapes.
// Non-text messages are skipped. However the loop ends, fail_waiting runs last, so pending callers
// and every later call get the closed error.
awaitable<void> read_messages(std::shared_ptr<Socket> socket, std::optional<Events> sink,
                              std::shared_ptr<PendingTable> pending) {
  try {
    beast::flat_buffer buffer;
    buffer.reserve(socket_buffer_bytes);
    for (;;) {
      auto [error, size] = co_await socket->async_read(buffer, use_tuple);
      if (error) break;
      if (socket->got_text()) {
        // The view points into the buffer and is valid only until the consume below, so
        // take_incoming must finish with it before returning.
        const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
        if (!take_incoming(*pending, sink, text)) break;
      }
      // Emptying the buffer after each message keeps its reserved capacity for the next read.
      buffer.consume(buffer.size());
    }
  } catch (const std::exception&) {
    // Out of memory for a message: the reader ends as on a read failure.
  }
  fail_waiting(*pending);
}

}  // namespace agent::cdp
