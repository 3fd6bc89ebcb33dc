#include "support/ws_echo.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>

#include "base/text.hpp"

namespace test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

std::optional<std::string> WsRequestSeen::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (base::equals_ascii_nocase(n, name)) return v;
  return std::nullopt;
}

struct WsEcho::Impl {
  explicit Impl(WsEchoOptions o) : options(o) {}

  WsEchoOptions options;
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::vector<std::thread> threads;

  mutable std::mutex mutex;
  std::vector<WsRequestSeen> requests;  // under `mutex`
  std::atomic<std::size_t> echoed{0};

  awaitable<void> accept_loop();
  awaitable<void> serve(tcp::socket socket);
};

awaitable<void> WsEcho::Impl::accept_loop() {
  for (;;) {
    // Each connection on a strand of its own, so that several threads may serve them.
    auto [error, socket] = co_await acceptor.async_accept(asio::make_strand(io), use_tuple);
    if (error == asio::error::operation_aborted) co_return;
    if (error) continue;
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve(std::move(socket)), asio::detached);
  }
}

awaitable<void> WsEcho::Impl::serve(tcp::socket socket) {
  socket.set_option(tcp::no_delay(true));
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  auto [read_error, read] = co_await http::async_read(socket, buffer, request, use_tuple);
  if (read_error) co_return;
  WsRequestSeen seen{std::string(request.target()), {}};
  for (const auto& field : request) seen.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  {
    std::lock_guard lock(mutex);
    requests.push_back(std::move(seen));
  }
  if (options.refuse_status != 0) {
    http::response<http::string_body> refusal(static_cast<http::status>(options.refuse_status), request.version());
    refusal.body() = "refused";
    refusal.keep_alive(false);
    refusal.prepare_payload();
    co_await http::async_write(socket, refusal, use_tuple);
    co_return;
  }

  websocket::stream<tcp::socket> ws(std::move(socket));
  ws.read_message_max(options.read_limit);
  ws.auto_fragment(false);
  auto [accept_error] = co_await ws.async_accept(request, use_tuple);
  if (accept_error) co_return;
  beast::flat_buffer message;
  for (;;) {
    message.clear();
    // A message over the limit fails the read after the stream has sent its close (1009).
    auto [error, size] = co_await ws.async_read(message, use_tuple);
    if (error) co_return;
    // Counted before the echo goes out, so that a client holding the echo sees it counted.
    echoed.fetch_add(1, std::memory_order_relaxed);
    ws.text(ws.got_text());
    auto [write_error, written] = co_await ws.async_write(message.data(), use_tuple);
    if (write_error) co_return;
  }
}

WsEcho::WsEcho(WsEchoOptions options) : impl_(std::make_unique<Impl>(options)) {
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  const unsigned count = options.threads == 0 ? 1 : options.threads;
  for (unsigned i = 0; i < count; ++i) impl_->threads.emplace_back([io = &impl_->io] { io->run(); });
}

WsEcho::~WsEcho() {
  impl_->io.stop();
  for (auto& thread : impl_->threads) thread.join();
}

std::uint16_t WsEcho::port() const { return impl_->acceptor.local_endpoint().port(); }

std::vector<WsRequestSeen> WsEcho::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t WsEcho::echoed() const { return impl_->echoed.load(std::memory_order_relaxed); }

}  // namespace test_support
