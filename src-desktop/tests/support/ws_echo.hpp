#pragma once

// A WebSocket echo server on 127.0.0.1: every message comes back on its socket as it came, text as
// text and binary as binary; pings are answered with pongs and a close with a close. Tests use it
// as the known-good peer of the test client, and benchmarks as the baseline a real server's rate
// is compared with.
//
//   test_support::WsEcho echo({.read_limit = 16 * 1024 * 1024});
//   test_support::WsClient client(echo.port(), {.origin = "http://a.test"});
//   EXPECT_EQ(echo.requests().at(0).header("Origin"), "http://a.test");
//
// A message over `read_limit` closes its socket with the code 1009, as a server with that limit
// does. With `refuse_status` set, every opening request is answered with that status instead (and
// the body "refused"), then its connection closes. Each opening request is recorded before it is
// answered. Its Boost.Beast code is compiled once, in the test-support library vantrel_ws_peers.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

struct WsEchoOptions {
  std::size_t read_limit = 0;  // the largest message taken; 0: no limit
  unsigned refuse_status = 0;  // answer every opening request with this status; 0: accept
  unsigned threads = 1;        // I/O threads serving the connections
};

// An opening request as the server received it.
struct WsRequestSeen {
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  // The first header of that name (in any case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

class WsEcho {
 public:
  explicit WsEcho(WsEchoOptions options = {});
  ~WsEcho();
  WsEcho(const WsEcho&) = delete;
  WsEcho& operator=(const WsEcho&) = delete;

  std::uint16_t port() const;
  // The opening requests received so far, in arrival order.
  std::vector<WsRequestSeen> requests() const;
  // Messages taken to be echoed so far, over all connections (a message is counted before its echo
  // is written).
  std::size_t echoed() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
