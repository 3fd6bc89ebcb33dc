#pragma once

// The client of the preview hub on this machine's loopback: plain HTTP/1.1 to 127.0.0.1, no proxy
// (neither configured nor from the environment), no redirects followed.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent/devices/errors.hpp"

namespace agent::devices {

// The status of GET `target` on the loopback port, the whole exchange within `time_limit`; the
// body is not read. stream_failed when there is no answer in time.
boost::asio::awaitable<std::expected<unsigned, DeviceError>> loopback_status(std::uint16_t port, std::string target,
                                                                             std::chrono::milliseconds time_limit);

// Where a streamed body goes: the response head's content type (absent: none sent) first, then each
// piece of the body as it arrives. An error from either ends the stream with that error.
struct StreamSink {
  std::function<std::expected<void, DeviceError>(std::optional<std::string_view> content_type)> head;
  std::function<std::expected<void, DeviceError>(std::string_view piece)> piece;
};

// GET `target` on the loopback port: connected within `connect_limit`, the response head within
// `head_limit`, then the body for as long as it lasts. Success at the end of the body;
// stream_failed when the request fails or the status is 400 or above.
boost::asio::awaitable<std::expected<void, DeviceError>> loopback_stream(std::uint16_t port, std::string target,
                                                                         std::chrono::milliseconds connect_limit,
                                                                         std::chrono::milliseconds head_limit,
                                                                         StreamSink& sink);

// A free port on 127.0.0.1, as the system hands one out to a listener that is closed again.
std::expected<std::uint16_t, DeviceError> free_loopback_port();

}  // namespace agent::devices
