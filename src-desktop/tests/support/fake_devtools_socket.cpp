/*
 * Runs the two loops each open connection needs. read_texts hands every text message to its
 * callback and reports at the end whether the client sent a close. write_outbox sends queued items
 * in order, one at a time. Closing the outbox when reading ends is what stops the writer.
 */
#include "support/fake_devtools_socket.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace test_support::devtools {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

// async_read appends to the buffer, so it is emptied after each message. Binary messages are
// skipped.
awaitable<void> read_texts(std::shared_ptr<Session> session, std::function<void(std::string)> on_text,
                           std::function<void(bool close_received)> on_end) {
  beast::flat_buffer message;
  bool close_received = false;
  for (;;) {
    auto [error, size] = co_await session->ws.async_read(message, use_tuple);
    if (error) {
      // Only websocket::error::closed counts as a close from the client; any other error reports
      // false.
      close_received = error == websocket::error::closed;
      break;
    }
    if (session->ws.got_text()) on_text(beast::buffers_to_string(message.data()));
    message.consume(message.size());
  }
  on_end(close_received);
  // Closing the channel makes write_outbox's pending receive fail, which ends it.
  session->outbox.close();
}

awaitable<void> write_outbox(std::shared_ptr<Session> session) {
  auto& ws = session->ws;
  for (;;) {
    auto [error, item] = co_await session->outbox.async_receive(use_tuple);
    if (error) co_return;
    boost::system::error_code failed;
    switch (item.out.kind) {
      case DevtoolsOut::Kind::text:
      case DevtoolsOut::Kind::binary: {
        ws.text(item.out.kind == DevtoolsOut::Kind::text);
        auto [e, n] = co_await ws.async_write(asio::buffer(item.out.bytes), use_tuple);
        failed = e;
        break;
      }
      case DevtoolsOut::Kind::raw: {
        auto [e, n] = co_await asio::async_write(ws.next_layer(), asio::buffer(item.out.bytes), use_tuple);
        failed = e;
        break;
      }
      case DevtoolsOut::Kind::close: {
        auto [e] = co_await ws.async_close(websocket::close_code::normal, use_tuple);
        failed = e;
        break;
      }
      // Socket errors are ignored and failed stays clear, so the loop keeps taking items, and any
      // later write fails on the closed socket.
      case DevtoolsOut::Kind::drop: {
        boost::system::error_code ignored;
        ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        ws.next_layer().close(ignored);
        break;
      }
    }
    // Set even on failure, so a sender waiting on the promise is released.
    if (item.written) item.written->set_value();
    if (failed) co_return;
  }
}

}  // namespace test_support::devtools
