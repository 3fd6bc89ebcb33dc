#include "remote/mod/upgrade.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/text.hpp"
#include "http/server/detached.hpp"
#include "remote/auth/access.hpp"
#include "remote/auth/routes.hpp"
#include "remote/mod/server.hpp"
#include "remote/mod/session.hpp"
#include "remote/mod/socket.hpp"

namespace remote {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using asio::awaitable;

namespace {

constexpr auto handshake_limit = std::chrono::seconds(10);

Reply text_reply(unsigned status, std::string_view text) {
  return Reply{.status = status, .headers = {{"Content-Type", "text/plain; charset=utf-8"}}, .body = std::string(text)};
}

// Whether a comma-separated header value holds `token` (ASCII case-insensitive).
bool has_token(const std::string* value, std::string_view token) {
  if (value == nullptr) return false;
  std::string_view rest = *value;
  for (;;) {
    const auto comma = rest.find(',');
    if (base::equals_ascii_nocase(base::trim_ascii(rest.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

// The refusal of a request that is no WebSocket opening handshake, or nothing.
std::optional<Reply> handshake_refusal(const http::server::Request& request, const Headers& headers) {
  if (request.method != "GET") return text_reply(405, "A WebSocket opens with GET.");
  if (request.version != 11) return text_reply(400, "A WebSocket opens over HTTP/1.1.");
  if (!has_token(first_header(headers, "Connection"), "upgrade"))
    return text_reply(400, "The Connection header does not name upgrade.");
  const auto* upgrade = first_header(headers, "Upgrade");
  if (upgrade == nullptr || !base::equals_ascii_nocase(base::trim_ascii(*upgrade), "websocket"))
    return text_reply(400, "The Upgrade header does not name websocket.");
  const auto* version = first_header(headers, "Sec-WebSocket-Version");
  if (version == nullptr || base::trim_ascii(*version) != "13")
    return text_reply(400, "The Sec-WebSocket-Version header is not 13.");
  const auto* key = first_header(headers, "Sec-WebSocket-Key");
  if (key == nullptr || base::trim_ascii(*key).empty()) return text_reply(400, "The Sec-WebSocket-Key header is missing.");
  return std::nullopt;
}

// Answers the handshake with the 101 (carrying `extra`, the guard's headers) and runs the session;
// the permit goes back when the session (or a failed handshake) ends.
awaitable<void> open_socket(std::unique_ptr<http::server::Detached> detached, runtime::Semaphore::Permit permit,
                            Server server, std::string key, std::vector<Header> extra) {
  (void)permit;
  auto strand = asio::make_strand(detached->socket.get_executor());
  boost::system::error_code error;
  const auto local = detached->socket.local_endpoint(error);
  if (error) co_return;
  const auto protocol = local.protocol();
  asio::ip::tcp::socket socket(strand);
  socket.assign(protocol, detached->socket.release(), error);
  if (error) co_return;
  // Each answer goes out as one frame, at once: written in pieces, every piece after the first
  // waited for the browser's delayed acknowledgement, some 40 ms per answer of more than a page.
  socket.set_option(asio::ip::tcp::no_delay(true), error);
  auto opened = std::unique_ptr<Socket>(new Socket{websocket::stream<beast::tcp_stream>(std::move(socket))});
  auto& stream = opened->stream;
  stream.read_message_max(message_limit);
  stream.auto_fragment(false);
  stream.set_option(websocket::stream_base::decorator([extra](websocket::response_type& response) {
    for (const auto& header : extra) response.set(header.name, header.value);
  }));

  bhttp::request<bhttp::empty_body> request;
  request.method_string(detached->request.method);
  request.target(detached->request.target);
  request.version(detached->request.version);
  for (const auto& field : detached->request.headers) request.insert(field.name, field.value);
  beast::get_lowest_layer(stream).expires_after(handshake_limit);
  auto [accepted] = co_await stream.async_accept(request, asio::as_tuple(asio::use_awaitable));
  beast::get_lowest_layer(stream).expires_never();
  if (accepted) co_return;
  co_await serve_socket(std::move(server), std::move(key), std::move(opened));
}

}  // namespace

awaitable<Reply> upgrade(const Server& server, const Headers& headers, http::server::Exchange& exchange) {
  if (auto refused = handshake_refusal(exchange.request(), headers)) co_return std::move(*refused);
  const auto key = auth::Access::session_key(headers);
  if (!key || !server.access->valid(*key)) co_return bare(401);
  auto sockets = server.sockets;
  auto permit = sockets.try_acquire();
  if (!permit) co_return bare(429);

  // The guard has let this request through: its headers go on the 101 as on every answer.
  Reply switching = bare(101);
  auth::secure(switching);
  auto detached = exchange.detach();
  if (!detached) co_return bare(500);
  const auto executor = detached->socket.get_executor();
  asio::co_spawn(executor,
                 open_socket(std::move(detached), std::move(*permit), server, *key, std::move(switching.headers)),
                 asio::detached);
  co_return switching;
}

}  // namespace remote
