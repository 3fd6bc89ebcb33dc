// The fake forge's server: an HTTP or HTTPS server on 127.0.0.1 with its own thread, which accepts
// connections and hands each, past the TLS handshake, to the exchange of requests and answers.

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/fake_forge_parts.hpp"
#include "support/fake_forge_stream.hpp"

namespace test_support {

void FakeForge::State::close_stream(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

void FakeForge::State::close_stream(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream) {
  close_stream(stream.next_layer());
}

boost::asio::awaitable<void> FakeForge::State::serve(boost::asio::ip::tcp::socket socket) {
  try {
    if (!tls) {
      fake_forge_detail::AnyStream plain(socket, [&socket] { close_stream(socket); });
      co_await exchange(plain);
      co_return;
    }
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(std::move(socket), *tls);
    boost::system::error_code ec;
    co_await stream.async_handshake(boost::asio::ssl::stream_base::server,
                                    boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return;  // a client that does not trust the test CA, or a plain-HTTP client
    fake_forge_detail::AnyStream secure(stream, [&stream] { close_stream(stream); });
    co_await exchange(secure);
  } catch (const std::exception&) {
    // A broken exchange ends its connection, never the test.
  }
}

boost::asio::awaitable<void> FakeForge::State::accept_loop() {
  for (;;) {
    boost::system::error_code ec;
    auto socket = co_await acceptor.async_accept(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return;
    // An answer goes out in several writes (header, body): without this, Nagle's algorithm and
    // the client's delayed acknowledgement hold every second write for 40 ms.
    socket.set_option(boost::asio::ip::tcp::no_delay(true), ec);
    {
      std::lock_guard lock(mutex);
      ++connections;
    }
    boost::asio::co_spawn(io, serve(std::move(socket)), boost::asio::detached);
  }
}

void FakeForge::State::start() {
  using boost::asio::ip::tcp;
  tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol());
  acceptor.bind(endpoint);
  acceptor.listen();
  port = acceptor.local_endpoint().port();
  boost::asio::co_spawn(io, accept_loop(), boost::asio::detached);
  thread = std::thread([this] { io.run(); });
}

}  // namespace test_support

