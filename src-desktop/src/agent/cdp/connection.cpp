// The socket side of a DevTools connection: opening the WebSocket, and the reader and writer tasks.
//
// One Beast stream serves both tasks. Beast allows one read and one write (or close) in flight at
// once when every operation runs on one strand, so both tasks run on a strand made for the
// connection; each holds the stream, which goes when both have ended.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>

#include "agent/cdp/cdp.hpp"
#include "agent/cdp/state.hpp"

namespace agent::cdp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::awaitable;
using Socket = websocket::stream<beast::tcp_stream>;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

Error connect_failed(std::string_view why) {
  return {Error::Kind::connect_failed, "The browser connection failed: " + std::string(why)};
}

struct Address {
  std::string host;       // for the resolver: an IPv6 address without its brackets
  std::string port;
  std::string authority;  // for the Host header
  std::string target;     // path and query
};

std::expected<Address, std::string> parse_address(std::string_view url) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected("invalid address: " + parsed.error().message());
  if (parsed->scheme_id() != boost::urls::scheme::ws) return std::unexpected("not a ws:// address");
  Address address{.host = parsed->host_address(),
                  .port = parsed->has_port() ? std::string(parsed->port()) : std::string("80"),
                  .authority = std::string(parsed->encoded_host_and_port()),
                  .target = std::string(parsed->encoded_target())};
  if (address.host.empty()) return std::unexpected("the address names no host");
  if (address.target.empty()) address.target = "/";
  return address;
}

// Sends the queued texts in order, one message each; on the drop of the last handle or a failed
// send, closes the queue (later commands fail at once) and starts the closing handshake.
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

// Delivers replies and events until the browser closes, the socket fails, a message is too large
// or the sink is full; then fails every call still waiting.
awaitable<void> read_messages(std::shared_ptr<Socket> socket, std::optional<Events> sink,
                              std::shared_ptr<PendingTable> pending) {
  try {
    beast::flat_buffer buffer;
    buffer.reserve(socket_buffer_bytes);
    for (;;) {
      auto [error, size] = co_await socket->async_read(buffer, use_tuple);
      if (error) break;
      if (socket->got_text()) {
        const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
        if (!take_incoming(*pending, sink, text)) break;
      }
      buffer.consume(buffer.size());
    }
  } catch (const std::exception&) {
    // Out of memory for a message: the reader ends as on a read failure.
  }
  fail_waiting(*pending);
}

// Resolves, connects and shakes hands; the stream is then ready for the two tasks.
awaitable<std::expected<void, std::string>> handshake(Socket& socket, const Address& address, std::size_t limit) {
  asio::ip::tcp::resolver resolver(socket.get_executor());
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(address.host, address.port, use_tuple);
  if (resolve_error) co_return std::unexpected(resolve_error.message());
  auto [connect_error, endpoint] = co_await beast::get_lowest_layer(socket).async_connect(endpoints, use_tuple);
  if (connect_error) co_return std::unexpected(connect_error.message());

  socket.read_message_max(limit);
  socket.write_buffer_bytes(socket_buffer_bytes);
  // One frame per command, as the browser's own server reads them most simply.
  socket.auto_fragment(false);
  websocket::response_type response;
  auto [handshake_error] = co_await socket.async_handshake(response, address.authority, address.target, use_tuple);
  if (handshake_error) co_return std::unexpected(handshake_error.message());
  // From here on the stream's own time limits bound the closing handshake only: a browser that
  // never answers the close does not keep the writer forever.
  socket.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  co_return std::expected<void, std::string>{};
}

}  // namespace

awaitable<std::expected<std::shared_ptr<Cdp>, Error>> Cdp::open(std::string url, std::optional<Events> sink,
                                                                Timings timings) {
  const std::expected<Address, std::string> address = parse_address(url);
  if (!address) co_return std::unexpected(connect_failed(address.error()));
  const std::size_t limit = sink && sink->frames_only() ? frames_message_limit : message_limit;

  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto socket = std::make_shared<Socket>(strand);
  std::expected<void, std::string> shaken;
  try {
    shaken = co_await handshake(*socket, *address, limit);
  } catch (const std::exception& e) {
    shaken = std::unexpected(std::string(e.what()));
  }
  if (!shaken) co_return std::unexpected(connect_failed(shaken.error()));

  auto state = std::make_shared<State>();
  auto [outgoing, queue] = runtime::make_queue<std::string>();
  state->outgoing = std::move(outgoing);
  state->pending = std::make_shared<PendingTable>();
  state->timings = timings;
  asio::co_spawn(strand, write_commands(socket, std::move(queue)), asio::detached);
  asio::co_spawn(strand, read_messages(std::move(socket), std::move(sink), state->pending), asio::detached);
  co_return std::make_shared<Cdp>(std::move(state));
}

}  // namespace agent::cdp
