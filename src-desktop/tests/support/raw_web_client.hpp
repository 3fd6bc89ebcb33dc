#pragma once

// A blocking raw-socket client for tests of the application's own servers on 127.0.0.1: HTTP/1.1
// requests written byte for byte, so that tests can send what no library would: half a head, a
// body nobody reads, a target in absolute form. WebSockets: ws_client.hpp.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

using namespace std::chrono_literals;

// A socket descriptor, closed when dropped.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept;
  ~Socket();
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

struct HttpReply {
  unsigned status = 0;  // 0: the connection closed without an answer
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  const std::string* header(std::string_view name) const;
};

// A blocking client connection (10 s receive limit by default).
Socket connect_to(std::uint16_t port, std::chrono::milliseconds receive_limit = 10s);
bool send_all(int fd, std::string_view bytes);
// Reads one response (its body by Content-Length; without one, until the close). `rest`, when
// given, holds bytes read before (taken first) and receives the bytes read past the response.
HttpReply read_reply(int fd, std::string* rest = nullptr);
// Whether the server closes the connection within `limit` (reads and drops what comes).
bool closes_within(int fd, std::chrono::milliseconds limit);

// A request's text: the method, the target, "Host" first when given, the other headers, and the
// body with its length.
struct RequestText {
  std::string method = "GET";
  std::string target = "/";
  std::optional<std::string> host;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::string text() const;
};
HttpReply roundtrip(std::uint16_t port, const RequestText& request);

// Signs in with the token over `origin`: the cookie's "torva_remote=<key>" pair, or nothing.
std::optional<std::string> sign_in(std::uint16_t port, const std::string& host, const std::string& origin,
                                   const std::string& token);

}  // namespace test_support
