// The fake forge's side of one connection: reading each request, recording it, and writing the
// answer the forge chose, over a plain or TLS stream alike. Beast's reader and writer are built in
// fake_forge_read.cpp and fake_forge_write.cpp.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "support/fake_forge_parts.hpp"
#include "support/fake_forge_stream.hpp"

namespace test_support {

namespace fake_forge_detail {

namespace beast_http = boost::beast::http;

}  // namespace fake_forge_detail

// The status line and headers of an answer written by hand, with the whole body's length.
std::string FakeForge::State::head_of(const ForgeAnswer& answer) {
  namespace d = fake_forge_detail;
  // The reason phrase comes from Beast's table for the numeric status, so 502 gives "HTTP/1.1 502
  // Bad Gateway".
  std::string head = fmt::format(
      "HTTP/1.1 {} {}\r\n", answer.status,
      std::string_view(d::beast_http::obsolete_reason(static_cast<d::beast_http::status>(answer.status))));
  for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
  // Content-Length is always the whole body's size, even when only half or pieces follow. For a
  // 10-byte body, cut_body sends 5 bytes under a promise of 10.
  head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n\r\n";
  return head;
}

boost::asio::awaitable<void> FakeForge::State::exchange(fake_forge_detail::AnyStream& stream) {
  namespace d = fake_forge_detail;
  namespace asio = boost::asio;
  // The buffer outlives each iteration, so bytes of a following request that arrive with the
  // current one are kept.
  boost::beast::flat_buffer buffer;
  for (;;) {
    std::optional<d::ReadRequest> read = co_await d::read_request(stream, buffer);
    if (!read) co_return;
    const bool keep_alive = read->keep_alive;
    ForgeRequest request = std::move(read->request);
    boost::system::error_code ec;

    ForgeAnswer answer;
    std::function<void(const ForgeRequest&)> observe;
    {
      // The observer is copied under the lock and called after it is released, so an observer can
      // call FakeForge methods that take this same non-recursive mutex without deadlocking.
      std::lock_guard lock(mutex);
      answer = choose(request);
      observe = observer;
    }
    if (observe) observe(request);
    if (answer.close_without_answer) {
      stream.close();
      co_return;
    }
    if (answer.delay.count() > 0) {
      asio::steady_timer timer(stream.get_executor(), answer.delay);
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // Both faults send the head plus the first half of the body; a 7-byte body sends 3 bytes.
    if (answer.stall_in_body || answer.cut_body) {
      const std::string head = head_of(answer) + answer.body.substr(0, answer.body.size() / 2);
      co_await asio::async_write(stream, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
      if (answer.cut_body) {
        stream.close();
        co_return;
      }
      // The hour-long wait keeps the connection open while nothing more is sent, and no further
      // request is read.
      asio::steady_timer never(stream.get_executor(), std::chrono::hours(1));
      co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    if (answer.drip) {
      const std::string head = head_of(answer);
      co_await asio::async_write(stream, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
      // The step is at least 1, so a drip of 0 bytes still advances.
      const std::size_t step = std::max<std::size_t>(1, answer.drip->bytes);
      // With a 5-byte body and a step of 2, it writes bytes 0–1, then 2–3, then 4, each after one
      // pause; the first error stops the loop.
      for (std::size_t at = 0; !ec && at < answer.body.size(); at += step) {
        asio::steady_timer pause(stream.get_executor(), answer.drip->every);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_await asio::async_write(stream, asio::buffer(answer.body.data() + at, std::min(step, answer.body.size() - at)),
                                   asio::redirect_error(asio::use_awaitable, ec));
      }
      // The connection stays open for the next request only when there was no error and the client
      // asked for keep-alive.
      if (ec || !keep_alive) co_return;
      continue;
    }
    const boost::system::error_code written = co_await d::write_answer(stream, answer, keep_alive);
    if (written || !keep_alive) co_return;
  }
}

}  // namespace test_support
