#pragma once

// The JSON body reader of the server layer and its refusals, each a plain-text answer, tested in
// this order: a content type that is not JSON (415), a body over the limit (413), text that is not
// JSON (400), JSON that is not the expected record (422, made by the caller's typed read through
// `unprocessable`). None of them reaches the handler's work.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/server/server.hpp"

namespace http::server {

inline constexpr std::string_view not_json_type_text = "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view too_large_text = "Failed to buffer the request body";
inline constexpr std::string_view not_json_text = "Failed to parse the request body as JSON";
inline constexpr std::string_view unprocessable_text = "Failed to deserialize the JSON body into the target type";

// "application/json" or "application/<anything>+json", parameters and letter case aside.
bool json_content_type(const Request& request);

// A plain-text answer.
Response plain(unsigned status, std::string text);
// 422 with the reader's detail.
Response unprocessable(std::string_view detail);

// The body as well-formed JSON text, or the refusal to answer. `gone` is a status of 0: nothing
// to answer.
boost::asio::awaitable<std::expected<std::string, Response>> read_json(Exchange& exchange, std::size_t limit);

}  // namespace http::server
