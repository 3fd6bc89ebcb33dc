#include "remote/mod/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "remote/auth/access.hpp"
#include "remote/mod/server.hpp"
#include "remote/mod/socket.hpp"
#include "runtime/runtime.hpp"

namespace remote {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::awaitable;

namespace {

constexpr auto write_limit = std::chrono::seconds(10);
constexpr std::string_view ready_message = R"({"protocol":1,"type":"ready"})";

// Shared by the reader and the generation watcher, both on the socket's strand.
struct Shared {
  std::unique_ptr<Socket> socket;
  bool closing = false;
  boost::asio::cancellation_signal stop_watching;
};

awaitable<void> close(Shared& shared) {
  if (shared.closing) co_return;
  shared.closing = true;
  auto& stream = shared.socket->stream;
  beast::get_lowest_layer(stream).expires_after(write_limit);
  (void)co_await stream.async_close(websocket::close_reason{}, asio::as_tuple(asio::use_awaitable));
}

// Ends the session once the gate's generation moves and the key no longer names a session.
// `done` goes with the task's frame: the reader waits for it before the session ends.
awaitable<void> watch_generation(std::shared_ptr<Shared> shared, Server server, std::string key,
                                 runtime::Watch<std::uint64_t>::Receiver watcher, runtime::Oneshot<bool>::Sender done) {
  (void)done;
  for (;;) {
    if (!server.access->valid(key)) break;
    try {
      (void)co_await watcher.changed();
    } catch (const boost::system::system_error&) {
      co_return;  // the reader ended first
    }
  }
  co_await close(*shared);
}

// The loop itself, on the socket's strand.
awaitable<void> serve_on_strand(Server server, std::string key, std::shared_ptr<Shared> shared) {
  auto& stream = shared->socket->stream;
  const auto strand = stream.get_executor();
  auto watcher = server.access->watch();
  stream.text(true);
  beast::get_lowest_layer(stream).expires_after(write_limit);
  auto [written, bytes] =
      co_await stream.async_write(asio::buffer(ready_message.data(), ready_message.size()), asio::as_tuple(asio::use_awaitable));
  (void)bytes;
  beast::get_lowest_layer(stream).expires_never();
  if (written) co_return;

  auto [done, watcher_ended] = runtime::Oneshot<bool>::make();
  asio::co_spawn(strand, watch_generation(shared, server, key, std::move(watcher), std::move(done)),
                 asio::bind_cancellation_slot(shared->stop_watching.slot(), asio::detached));

  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [error, read] = co_await stream.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)read;
    if (error || shared->closing) break;
    // Calls arrive as text frames; a binary frame ends the session. Calls are answered by the
    // full session loop; until then a text frame only proves the session is still valid.
    if (!stream.got_text() || !server.access->valid(key)) break;
  }
  // A watcher still waiting for the generation gives up; one that is closing the socket finishes.
  if (!shared->closing) shared->stop_watching.emit(asio::cancellation_type::terminal);
  co_await close(*shared);
  (void)co_await watcher_ended.receive();
}

}  // namespace

awaitable<void> serve_socket(Server server, std::string key, std::unique_ptr<Socket> socket) {
  auto shared = std::make_shared<Shared>();
  shared->socket = std::move(socket);
  // Every operation on the stream runs on its strand, whoever awaits the session.
  const auto strand = shared->socket->stream.get_executor();
  co_await asio::co_spawn(strand, serve_on_strand(std::move(server), std::move(key), shared), asio::use_awaitable);
}

}  // namespace remote
