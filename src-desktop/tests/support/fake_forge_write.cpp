// Writing one answer of the fake forge as an HTTP/1.1 response.

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "support/fake_forge_stream.hpp"

namespace test_support::fake_forge_detail {

namespace beast_http = boost::beast::http;

asio::awaitable<boost::system::error_code> write_answer(AnyStream& stream, const ForgeAnswer& answer, bool keep_alive) {
  beast_http::response<beast_http::string_body> response;
  response.version(11);
  response.result(static_cast<unsigned>(answer.status));
  for (const auto& [name, value] : answer.headers) response.insert(name, value);
  response.body() = answer.body;
  response.keep_alive(keep_alive);
  if (answer.status / 100 == 1 || answer.status == 204 || answer.status == 304)
    response.content_length(answer.body.size());  // sent as given: a fault a test may want
  else
    response.prepare_payload();
  boost::system::error_code ec;
  co_await beast_http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

}  // namespace test_support::fake_forge_detail
