// The fake forge's side of one connection: reading each request, recording it, and writing the
// answer the forge chose, over a plain or TLS stream alike.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "support/fake_forge_parts.hpp"
#include "support/fake_forge_stream.hpp"

namespace test_support {

namespace fake_forge_detail {

namespace beast_http = boost::beast::http;

// A request parser that keeps the header fields exactly in the order they came (Beast's own
// message groups fields of one name together).
class RecordingParser : public beast_http::basic_parser<true> {
 public:
  ForgeRequest request;

 private:
  void on_request_impl(beast_http::verb, boost::beast::string_view method, boost::beast::string_view target, int,
                       boost::beast::error_code&) override {
    request.method = std::string(method);
    const std::string_view whole(target.data(), target.size());
    const auto question = whole.find('?');
    request.path = std::string(whole.substr(0, question));
    if (question != std::string_view::npos) request.query = std::string(whole.substr(question + 1));
    request.query_parameters = parse_query(request.query);
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(beast_http::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code&) override {
    request.headers.emplace_back(lower(std::string_view(name.data(), name.size())), std::string(value));
  }
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override {
    request.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::beast::error_code&) override {
    request.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(boost::beast::error_code&) override {}
};

}  // namespace fake_forge_detail

// The status line and headers of an answer written by hand, with the whole body's length.
std::string FakeForge::State::head_of(const ForgeAnswer& answer) {
  namespace d = fake_forge_detail;
  std::string head = fmt::format(
      "HTTP/1.1 {} {}\r\n", answer.status,
      std::string_view(d::beast_http::obsolete_reason(static_cast<d::beast_http::status>(answer.status))));
  for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
  head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n\r\n";
  return head;
}

boost::asio::awaitable<void> FakeForge::State::exchange(fake_forge_detail::AnyStream& stream) {
  namespace d = fake_forge_detail;
  namespace asio = boost::asio;
  boost::beast::flat_buffer buffer;
  for (;;) {
    d::RecordingParser parser;
    parser.body_limit(std::uint64_t{256} * 1024 * 1024);
    boost::system::error_code ec;
    co_await d::beast_http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    const bool keep_alive = parser.keep_alive();
    ForgeRequest request = std::move(parser.request);

    ForgeAnswer answer;
    std::function<void(const ForgeRequest&)> observe;
    {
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
    if (answer.stall_in_body || answer.cut_body) {
      const std::string head = head_of(answer) + answer.body.substr(0, answer.body.size() / 2);
      co_await asio::async_write(stream, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
      if (answer.cut_body) {
        stream.close();
        co_return;
      }
      asio::steady_timer never(stream.get_executor(), std::chrono::hours(1));
      co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    if (answer.drip) {
      const std::string head = head_of(answer);
      co_await asio::async_write(stream, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
      const std::size_t step = std::max<std::size_t>(1, answer.drip->bytes);
      for (std::size_t at = 0; !ec && at < answer.body.size(); at += step) {
        asio::steady_timer pause(stream.get_executor(), answer.drip->every);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_await asio::async_write(stream, asio::buffer(answer.body.data() + at, std::min(step, answer.body.size() - at)),
                                   asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec || !keep_alive) co_return;
      continue;
    }
    d::beast_http::response<d::beast_http::string_body> response;
    response.version(11);
    response.result(static_cast<unsigned>(answer.status));
    for (const auto& [name, value] : answer.headers) response.insert(name, value);
    response.body() = answer.body;
    response.keep_alive(keep_alive);
    if (answer.status / 100 == 1 || answer.status == 204 || answer.status == 304)
      response.content_length(answer.body.size());  // sent as given: a fault a test may want
    else
      response.prepare_payload();
    co_await d::beast_http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !keep_alive) co_return;
  }
}

}  // namespace test_support
