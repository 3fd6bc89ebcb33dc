// Opening a DevTools connection: the address, the WebSocket handshake, and the start of the
// connection's two tasks (tasks.cpp).

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>

#include "agent/cdp/cdp.hpp"
#include "agent/cdp/socket.hpp"
#include "agent/cdp/state.hpp"

namespace agent::cdp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::awaitable;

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

// Resolves, connects and shakes hands; the stream is then ready for the two tasks.
awaitable<std::expected<void, std::string>> handshake(Socket& socket, const Address& address, std::size_t limit) {
  asio::ip::tcp::resolver resolver(socket.get_executor());
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(address.host, address.port, use_tuple);
  if (resolve_error) co_return std::unexpected(resolve_error.message());
  // Each address in turn, as the resolver gave them; the last failure is the one reported.
  boost::system::error_code connect_error = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    boost::system::error_code ignored;
    socket.next_layer().close(ignored);
    auto [error] = co_await socket.next_layer().async_connect(entry.endpoint(), use_tuple);
    connect_error = error;
    if (!connect_error) break;
  }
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
