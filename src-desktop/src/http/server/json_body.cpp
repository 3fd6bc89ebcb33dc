/*
 * Checks a request's declared content type, reads its body within a limit and checks that the text
 * parses as JSON, turning each refusal into a ready answer. The body comes back as text rather
 * than a parsed value, so the caller can do its own typed read and answer 422 through
 * `unprocessable`.
 */
#include "http/server/json_body.hpp"

#include "base/text.hpp"
#include "model/json/codec.hpp"

namespace http::server {

bool json_content_type(const Request& request) {
  const auto* value = request.header("Content-Type");
  if (value == nullptr) return false;
  const std::string_view text = *value;
  // Only the media type before any ';' counts: "Application/Problem+JSON; charset=utf-8" becomes
  // "application/problem+json" and passes by the suffix test.
  const std::string type = base::lower_ascii(base::trim_ascii(text.substr(0, text.find(';'))));
  if (type == "application/json") return true;
  return type.starts_with("application/") && type.ends_with("+json");
}

Response plain(unsigned status, std::string text) {
  return Response{.status = status, .headers = {{"Content-Type", "text/plain; charset=utf-8"}}, .body = std::move(text)};
}

Response unprocessable(std::string_view detail) {
  return plain(422, std::string(unprocessable_text) + ": " + std::string(detail));
}

boost::asio::awaitable<std::expected<std::string, Response>> read_json(Exchange& exchange, std::size_t limit) {
  if (!json_content_type(exchange.request())) co_return std::unexpected(plain(415, std::string(not_json_type_text)));
  auto body = co_await exchange.read_body(limit);
  if (!body) {
    switch (body.error()) {
      case BodyError::too_large:
        co_return std::unexpected(plain(413, std::string(too_large_text) + ": length limit exceeded"));
      case BodyError::malformed:
        co_return std::unexpected(Response{.status = 400});
      case BodyError::gone:
        // A status of 0 makes the connection loop close without writing any answer.
        co_return std::unexpected(Response{.status = 0});
    }
  }
  // The parse only validates; the parsed value is dropped.
  if (auto parsed = json::parse(*body); !parsed)
    co_return std::unexpected(plain(400, std::string(not_json_text) + ": " + parsed.error().message));
  co_return std::move(*body);
}

}  // namespace http::server
