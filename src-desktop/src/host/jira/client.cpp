/*
 * Builds the authenticated GET requests for a Jira site's REST API and turns their answers into
 * JSON or a JiraError. A caller makes the address with api_address, wraps it with request for the
 * account's kind and credentials, then hands it to send_json. send_json sets the method and the
 * remaining headers, sends through the shared HTTP client, and maps the outcome: 404 and 401 to
 * their own kinds, other non-2xx statuses to http_error's text, an unparseable body to unreadable.
 */
#include "host/jira/client.hpp"

#include <boost/beast/core/detail/base64.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "base/text.hpp"
#include "http/client.hpp"
#include "model/json/codec.hpp"

namespace host::jira {

namespace {

std::string base64(std::string_view bytes) {
  namespace b64 = boost::beast::detail::base64;
  // encoded_size is an upper bound for the output, and encode returns the count it actually wrote,
  // so the string is cut to that count.
  std::string out(b64::encoded_size(bytes.size()), '\0');
  out.resize(b64::encode(out.data(), bytes.data(), bytes.size()));
  return out;
}

}  // namespace

std::string api_address(std::string_view base_url, model::JiraKind kind, std::string_view path) {
  return fmt::format("{}/rest/api/{}/{}", base_url, kind == model::JiraKind::cloud ? 3 : 2, path);
}

http::Request request(model::JiraKind kind, const Credentials& credentials, std::string address) {
  http::Request out;
  out.url = std::move(address);
  if (kind == model::JiraKind::cloud) {
    // Cloud takes Basic with "<email>:<token>". Without an e-mail the user part is empty, so the
    // encoded text is ":<token>".
    out.headers.emplace_back("Authorization",
                             "Basic " + base64(credentials.email.value_or("") + ":" + credentials.token));
  } else {
    out.headers.emplace_back("Authorization", "Bearer " + credentials.token);
  }
  return out;
}

// Prefers the first entry of "errorMessages", then "message". For status 403 and body
// {"errorMessages":["No permission"]} the text is "<host> returned HTTP 403: No permission". A
// blank message or a body that is not JSON drops the colon part.
std::string http_error(std::string_view host, long status, std::string_view body) {
  std::string message;
  boost::system::error_code error;
  const auto parsed = boost::json::parse(body, error);
  if (!error && parsed.is_object()) {
    const auto& object = parsed.as_object();
    const auto* messages = object.if_contains("errorMessages");
    const auto* first = (messages != nullptr && messages->is_array() && !messages->as_array().empty())
                            ? &messages->as_array().front()
                            : nullptr;
    if (first != nullptr && first->is_string()) {
      message = first->as_string();
    } else if (const auto* text = object.if_contains("message"); text != nullptr && text->is_string()) {
      message = text->as_string();
    }
  }
  if (base::trim(message).empty()) return fmt::format("{} returned HTTP {}.", host, status);
  return fmt::format("{} returned HTTP {}: {}", host, status, message);
}

std::expected<boost::json::value, JiraError> send_json(const http::Client& client, http::Request request,
                                                       std::string_view host, std::string_view what) {
  // The method is set here whatever the caller put in the request, so every call is a GET.
  request.method = http::Method::get;
  request.headers.emplace_back("User-Agent", "vantrel/0.1");
  request.headers.emplace_back("Accept", "application/json");
  // 404 and 401 are answered without their bodies.
  request.read_body = [](long status) { return status != 404 && status != 401; };
  const auto answer = client.send(request);
  if (!answer) {
    // A failed send can still carry a status (404 or 401 without a body). Every other send failure
    // reads as the site being unreachable.
    if (answer.error().status == 404) return std::unexpected(JiraError::not_found(std::string(what)));
    if (answer.error().status == 401) return std::unexpected(JiraError::token_refused(std::string(host)));
    return std::unexpected(JiraError::unreachable(std::string(host)));
  }
  if (answer->status == 404) return std::unexpected(JiraError::not_found(std::string(what)));
  if (answer->status == 401) return std::unexpected(JiraError::token_refused(std::string(host)));
  // Any status outside 200 to 299 other than 404 and 401 keeps the site's own text through
  // http_error.
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected(JiraError::status(http_error(host, answer->status, answer->body)));
  auto parsed = json::parse(answer->body);
  if (!parsed) return std::unexpected(JiraError::unreadable(std::string(host), parsed.error().message));
  return std::move(*parsed);
}

}  // namespace host::jira
