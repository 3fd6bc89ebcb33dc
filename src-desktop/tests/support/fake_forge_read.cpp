// Reading one request of a fake forge connection, with its header fields in the order they came.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>

#include "support/fake_forge_parts.hpp"
#include "support/fake_forge_stream.hpp"

namespace test_support::fake_forge_detail {

namespace beast_http = boost::beast::http;

namespace {

// A request parser that keeps the header fields exactly in the order they came (Beast's own
// message groups fields of one name together).
class RecordingParser : public beast_http::basic_parser<true> {
 public:
  // Filled in while the parser runs, one callback at a time; it is complete once async_read
  // finishes without an error.
  ForgeRequest request;

 private:
  // Splits the target at the first '?': "/search?q=a&page=2" gives path "/search", query
  // "q=a&page=2", and the decoded pairs. Without a '?' the query stays empty and no parameters are
  // recorded.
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
    // Field names are lowercased and values kept as sent, and repeated fields stay as separate
    // entries. ForgeRequest::header therefore needs lower-case names.
    request.headers.emplace_back(lower(std::string_view(name.data(), name.size())), std::string(value));
  }
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
  // Returning the full size tells the parser all of this piece was consumed; pieces are appended
  // so that a body arriving in several reads is joined.
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override {
    request.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  // Chunked bodies are joined the same way, with chunk framing left out.
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::beast::error_code&) override {
    request.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(boost::beast::error_code&) override {}
};

}  // namespace

asio::awaitable<std::optional<ReadRequest>> read_request(AnyStream& stream, boost::beast::flat_buffer& buffer) {
  RecordingParser parser;
  // Raises the body limit to 256 MiB, so large request bodies are read whole rather than ending
  // the read with an error.
  parser.body_limit(std::uint64_t{256} * 1024 * 1024);
  boost::system::error_code ec;
  // `buffer` belongs to the caller and keeps any bytes read past this request, so the next call on
  // the same connection starts with them.
  co_await beast_http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  // Any failure, including the client closing the connection, yields no request; the caller takes
  // that as the end of the connection.
  if (ec) co_return std::nullopt;
  co_return ReadRequest{std::move(parser.request), parser.keep_alive()};
}

}  // namespace test_support::fake_forge_detail
