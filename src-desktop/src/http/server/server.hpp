#pragma once

// The one HTTP/1.1 server layer of the application's servers (the links server, the remote-access
// server): it serves a listening socket, one task per connection, and hands each request to one
// handler as plain values. Beast stays in server.cpp.
//
// The bounds hold for every client, signed in or not: a request head must arrive within
// `header_time` and fit in `header_bytes`; a kept connection may sit idle for `idle` before its next
// request; every response must be written within `write_time`; beyond `max_connections` plain
// connections a new one is closed at once. A target that is not in origin form ("/path?query") is
// answered 400. A request whose body the handler did not read is answered and its connection then
// closes (the unread bytes could not be told from the next request).
//
// Shutdown: once `stop` turns true the listener closes, idle connections close, busy ones finish
// their request and close, and after `shutdown_grace` whatever is left is cut. A connection that a
// handler detached (a WebSocket upgrade) no longer belongs to the server and is not waited for.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/sync.hpp"

namespace http::server {

struct Field {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;  // as sent: "GET", "POST", ...
  std::string target;  // as sent, in origin form
  std::string path;    // the target without its query
  unsigned version = 11;
  std::vector<Field> headers;  // in arrival order

  // The first header named `name` (ASCII case-insensitive), or null.
  const std::string* header(std::string_view name) const;
};

struct Response {
  unsigned status = 200;
  std::vector<Field> headers;
  std::string body;  // empty: none
};

enum class BodyError {
  too_large,  // over the limit (by its declared length or as read)
  malformed,  // not a body HTTP can read
  gone,       // the client went away or was too slow
};

struct Detached;

// One request on its connection, as the handler sees it.
class Exchange {
 public:
  struct Impl;
  explicit Exchange(Impl& impl) : impl_(&impl) {}

  const Request& request() const;
  // Reads the request's body, at most `limit` bytes. Once only.
  boost::asio::awaitable<std::expected<std::string, BodyError>> read_body(std::size_t limit);
  // Takes the connection from the server: nothing is written for this request and the socket is
  // the caller's (see detached.hpp). Null when it was taken already.
  std::unique_ptr<Detached> detach();

 private:
  Impl* impl_;
};

using Handler = std::function<boost::asio::awaitable<Response>(Exchange&)>;

struct Limits {
  std::chrono::milliseconds header_time = std::chrono::seconds(10);
  std::size_t header_bytes = 8 * 1024;
  std::chrono::milliseconds body_time = std::chrono::seconds(10);
  std::chrono::milliseconds idle = std::chrono::seconds(60);
  std::chrono::milliseconds write_time = std::chrono::seconds(10);
  std::size_t max_connections = 256;  // 0: no bound
  std::chrono::milliseconds shutdown_grace = std::chrono::seconds(5);
  // Pause after an accept that failed for want of descriptors or memory, or an aborted connection.
  std::chrono::milliseconds accept_pause = std::chrono::milliseconds(100);
};

// Binds a TCP listening socket (SO_REUSEADDR, close-on-exec) to a literal address and port and puts
// it in non-blocking mode. The descriptor, or errno with the step that failed.
struct BindError {
  enum class Step { bind, non_blocking } step;
  int error = 0;
};
std::expected<int, BindError> bind_listener(std::string_view address, std::uint16_t port);
// The port a bound socket listens on.
std::optional<std::uint16_t> local_port(int fd);

// Serves the listening socket `fd` (adopted: closed when serving ends) until `stop` turns true and
// every plain connection has ended. Fails when the socket cannot be adopted or accepting fails for
// good.
boost::asio::awaitable<std::expected<void, std::string>> serve(int fd, Handler handler, Limits limits,
                                                               runtime::Watch<bool> stop);

}  // namespace http::server
