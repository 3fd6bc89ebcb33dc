// What needs the network around a browser's pages: its page list over HTTP, and whether a page's
// local server still accepts connections.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include "agent/browser/views.hpp"
#include "http/client.hpp"
#include "runtime/runtime.hpp"

namespace agent::browser_view {

namespace asio = boost::asio;
using asio::awaitable;
using Page = model::BrowserPage;

namespace {

// Passed as the page-list request's timeout, so a browser that does not answer in time gives no
// list, the same as one that failed.
constexpr auto list_timeout = std::chrono::seconds(3);

// Runs on a blocking thread. A failed request, a status outside 200–299 or a body that is not JSON
// gives none; a JSON body that is not an array gives an empty list through `parse_pages`.
std::optional<std::vector<Page>> fetch_pages(std::uint16_t port) {
  const http::Request request{.url = "http://127.0.0.1:" + std::to_string(port) + "/json/list",
                              .timeout = list_timeout};
  auto answer = http::Client().send(request);
  if (!answer || answer->status < 200 || answer->status > 299) return std::nullopt;
  boost::system::error_code ec;
  const boost::json::value list = boost::json::parse(answer->body, ec);
  if (ec) return std::nullopt;
  return parse_pages(list);
}

// True only when the connect finishes without error; the socket is closed again when the coroutine
// returns.
awaitable<bool> connects(asio::ip::tcp::endpoint endpoint) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  auto [error] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  co_return !error;
}

}  // namespace

// The HTTP fetch blocks, so it goes to the runtime's blocking pool. A failed job and an empty
// fetch both turn into `view_unavailable`.
awaitable<std::expected<std::vector<Page>, ViewError>> pages(runtime::Runtime& runtime, std::uint16_t port) {
  auto fetching = runtime.spawn_blocking([port] { return fetch_pages(port); });
  auto fetched = co_await std::move(fetching);
  if (!fetched || !*fetched) co_return std::unexpected(ViewError::of(ViewError::Kind::view_unavailable));
  co_return std::move(**fetched);
}

// Tries the addresses in order and stops at the first that connects. Each attempt gets its own
// `patience`, so two addresses can take up to twice that. Text that is not an IP is skipped, and
// an empty list gives false.
awaitable<bool> accepts_connections(std::vector<LocalAddress> addresses, std::chrono::milliseconds patience) {
  for (const LocalAddress& address : addresses) {
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(address.ip, ec);
    if (ec) continue;
    auto connecting = connects(asio::ip::tcp::endpoint(ip, address.port));
    auto connected = co_await runtime::timeout(std::move(connecting), patience);
    if (connected && *connected) co_return true;
  }
  co_return false;
}

}  // namespace agent::browser_view
