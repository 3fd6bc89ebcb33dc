#pragma once

// How the quota service talks to the providers: one request at a time on the runtime's blocking
// pool (the HTTP client blocks its thread), and the rule for what may stand in a header.

#include <expected>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/client.hpp"

namespace runtime {
class Runtime;
}

namespace agent::quota::requests {

// Whether a text may be sent as a header value: no control character other than tab. A token or id
// that fails this is never sent; the request counts as one that could not be made.
bool header_value(std::string_view value);

// Sends `request` on `runtime`'s blocking pool; a pool that could not run it is a failed transfer.
boost::asio::awaitable<std::expected<http::Response, http::Error>> send(runtime::Runtime& runtime,
                                                                        const http::Client& client,
                                                                        http::Request request);

}  // namespace agent::quota::requests
