/*
 * Performs the server side of the opening handshake. It reads the HTTP upgrade request itself,
 * then answers a nonzero refuse_status with a plain HTTP response whose body is "refused", or else
 * accepts the WebSocket with that same request. A false result means the request could not be
 * read, was refused, or failed to upgrade.
 */
#include "support/fake_devtools_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace test_support::devtools {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;

awaitable<bool> accept_websocket(Session& session, unsigned refuse_status) {
  constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  auto [read_error, read] = co_await http::async_read(session.ws.next_layer(), buffer, request, use_tuple);
  if (read_error) co_return false;
  // The write's error is ignored; either way the caller gets false.
  if (refuse_status != 0) {
    http::response<http::string_body> response(static_cast<http::status>(refuse_status), request.version());
    response.body() = "refused";
    response.prepare_payload();
    co_await http::async_write(session.ws.next_layer(), response, use_tuple);
    co_return false;
  }
  session.ws.read_message_max(0);  // no limit: the client's own limits are under test
  session.ws.auto_fragment(false);
  auto [accept_error] = co_await session.ws.async_accept(request, use_tuple);
  co_return !accept_error;
}

}  // namespace test_support::devtools
