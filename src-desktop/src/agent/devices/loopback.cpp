#include "agent/devices/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "os/fd.hpp"

namespace agent::devices {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;

namespace {

// 64 KiB, so one piece handed to the sink holds at most this much.
constexpr std::size_t read_size = 64 * 1024;

}  // namespace

awaitable<std::expected<unsigned, DeviceError>> loopback_status(std::uint16_t port, std::string target,
                                                                std::chrono::milliseconds time_limit) {
  try {
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    // One deadline covers the connect, the write and the header read together; when it expires,
    // the pending operation throws system_error.
    stream.expires_after(time_limit);
    co_await stream.async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                  asio::use_awaitable);
    http::request<http::empty_body> request(http::verb::get, target, 11);
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    co_await http::async_write(stream, request, asio::use_awaitable);
    beast::flat_buffer buffer;
    // Only the head is read, and the connection closes when the stream leaves scope, so the body
    // is never drained.
    http::response_parser<http::empty_body> parser;
    co_await http::async_read_header(stream, buffer, parser, asio::use_awaitable);
    co_return parser.get().result_int();
  } catch (const boost::system::system_error&) {
    co_return std::unexpected(DeviceError::stream_failed);
  }
}

awaitable<std::expected<void, DeviceError>> loopback_stream(std::uint16_t port, std::string target,
                                                            std::chrono::milliseconds connect_limit,
                                                            std::chrono::milliseconds head_limit, StreamSink& sink) {
  try {
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    stream.expires_after(connect_limit);
    co_await stream.async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                  asio::use_awaitable);
    // The connect deadline is replaced here: the write and the header read share head_limit, and
    // afterwards expires_never lets the body run without end.
    stream.expires_after(head_limit);
    http::request<http::empty_body> request(http::verb::get, target, 11);
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    co_await http::async_write(stream, request, asio::use_awaitable);
    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    // Beast's default body limit would end a stream that runs for a long time.
    parser.body_limit(boost::none);
    co_await http::async_read_header(stream, buffer, parser, asio::use_awaitable);
    stream.expires_never();
    // Only 4xx and 5xx statuses are refused; any other status, 3xx included, is streamed.
    if (parser.get().result_int() >= 400) co_return std::unexpected(DeviceError::stream_failed);
    std::optional<std::string_view> type;
    if (const auto field = parser.get().find(http::field::content_type); field != parser.get().end())
      type.emplace(field->value().data(), field->value().size());
    auto headed = sink.head(type);
    // A refusal from the sink returns its own error before any body byte is read.
    if (!headed) co_return headed;

    // Reads take what the buffer has room for: room for large reads keeps a fast stream from being
    // read (and its reader woken) a few hundred bytes at a time.
    buffer.reserve(read_size);
    std::array<char, read_size> piece;
    while (!parser.is_done()) {
      // Each read aims the buffer_body at the whole piece again. Afterwards size holds the room
      // left, so the bytes taken are piece.size() minus size; for example 65536 - 61440 = 4096.
      parser.get().body().data = piece.data();
      parser.get().body().size = piece.size();
      // Whatever has arrived is handed on at once: a picture must not wait for a full buffer.
      auto [error, bytes] =
          co_await http::async_read_some(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      (void)bytes;
      // need_buffer only means the piece was filled; the loop hands it on and reads again.
      if (error && error != http::error::need_buffer) co_return std::unexpected(DeviceError::stream_failed);
      const std::size_t got = piece.size() - parser.get().body().size;
      if (got > 0) {
        auto taken = sink.piece(std::string_view(piece.data(), got));
        if (!taken) co_return taken;
      }
    }
    co_return std::expected<void, DeviceError>{};
  } catch (const boost::system::system_error&) {
    co_return std::unexpected(DeviceError::stream_failed);
  }
}

// Binds port 0 on loopback so the kernel picks a port, reads that port back with getsockname, and
// closes the socket when Fd leaves scope on return.
std::expected<std::uint16_t, DeviceError> free_loopback_port() {
  os::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return std::unexpected(DeviceError::unavailable);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return std::unexpected(DeviceError::unavailable);
  // sin_port is in network byte order.
  return ntohs(address.sin_port);
}

}  // namespace agent::devices
