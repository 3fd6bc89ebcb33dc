/*
 * Sends a forge request and reduces the client's result to an Answer, keeping the status, headers
 * and sent flag even from a failure, and parses a complete body as JSON.
 */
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
    // A failure keeps its status, so an answer whose transfer broke off still counts as answered.
    return {.status = failure.status, .headers = std::move(failure.headers), .body = std::nullopt, .sent = failure.sent};
  }
  return {.status = answer->status, .headers = std::move(answer->headers), .body = std::move(answer->body), .sent = true};
}

std::optional<boost::json::value> json_body(const Answer& answer) {
  if (!answer.body) return std::nullopt;
  return writes::parse_json(*answer.body);
}

}  // namespace forge::answers
