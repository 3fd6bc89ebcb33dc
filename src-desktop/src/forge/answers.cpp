#include "forge/answers.hpp"

#include <boost/json/value.hpp>

#include "base/text.hpp"
#include "forge/transport.hpp"
#include "forge/writes.hpp"

namespace forge::answers {

Answer send(const http::Client& client, http::Request request) {
  if (!request.max_body_bytes) request.max_body_bytes = max_text_bytes;
  auto answer = client.send(request);
  if (!answer) {
    http::Error& failure = answer.error();
    return {.status = failure.status, .headers = std::move(failure.headers), .body = std::nullopt, .sent = failure.sent};
  }
  return {.status = answer->status, .headers = std::move(answer->headers), .body = std::move(answer->body), .sent = true};
}

std::optional<boost::json::value> json_body(const Answer& answer) {
  if (!answer.body) return std::nullopt;
  return writes::parse_json(*answer.body);
}

std::optional<std::uint64_t> unsigned_integer(const boost::json::value* value) {
  if (value == nullptr) return std::nullopt;
  if (const auto* number = value->if_uint64()) return *number;
  if (const auto* number = value->if_int64(); number != nullptr && *number >= 0)
    return static_cast<std::uint64_t>(*number);
  return std::nullopt;
}

}  // namespace forge::answers
