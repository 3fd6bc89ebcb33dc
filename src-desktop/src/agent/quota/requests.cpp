/*
 * Runs each provider request on the runtime's blocking pool and awaits it, turning a pool that
 * could not run the work into a failed transfer, and checks whether a text may stand as a header
 * value.
 */
#include "agent/quota/requests.hpp"

#include <utility>

#include "runtime/runtime.hpp"

namespace agent::quota::requests {

bool header_value(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // A newline (0x0a) or DEL (0x7f) is refused; a tab (0x09) and every byte from 0x80 up pass.
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return false;
  }
  return true;
}

boost::asio::awaitable<std::expected<http::Response, http::Error>> send(runtime::Runtime& runtime,
                                                                        const http::Client& client,
                                                                        http::Request request) {
  auto running = runtime.spawn_blocking([&client, &request] { return client.send(request); });
  auto done = co_await std::move(running);
  if (!done) co_return std::unexpected(http::Error{.kind = http::Error::Kind::Transfer, .detail = done.error().reason});
  co_return std::move(*done);
}

}  // namespace agent::quota::requests
