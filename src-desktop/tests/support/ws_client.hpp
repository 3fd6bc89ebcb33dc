#pragma once

// A WebSocket client for tests of servers on 127.0.0.1, where the test chooses what a browser
// would not let it: the Host, Origin and Cookie of the opening request, what it sends and when,
// and whether it reads at all.
//
//   test_support::WsClient client(port, {.target = "/api/ws", .origin = "http://127.0.0.1:7788",
//                                        .cookie = "session=…"});
//   ASSERT_EQ(client.status(), 101u);            // or 401, 403, 429… with the answer's headers and body
//   client.send_text(R"({"id":"1","command":"remote_probe","args":null})");
//   auto frame = client.next();                   // nothing when none came within the patience
//   EXPECT_EQ(frame->kind, test_support::WsFrame::Kind::text);
//
// Every frame the client receives is queued in arrival order: messages, the pings and pongs seen
// while reading, and at the end either the peer's close (with its code and reason) or the end of
// the connection without one. `pause_reading` stops taking frames off the socket (the read in
// progress, if any, still takes one message), so a server's writes back up as they would for a
// browser that stopped reading; a client opened with `read_paused` never reads until resumed.
//
// Each client runs its own I/O thread; the calls may come from any one test thread at a time.
// Sends and closes return once written, or false when the connection failed or the patience ran
// out (the connection is then dropped). Its Boost.Beast code is compiled once, in the test-support
// library vantrel_ws_peers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

struct WsUpgrade {
  // The request target of the opening GET.
  std::string target = "/";
  // The Host header: nothing sends "127.0.0.1:<port>"; `omit_host` sends none at all.
  std::optional<std::string> host;
  bool omit_host = false;
  std::optional<std::string> origin;
  std::optional<std::string> cookie;
  // More headers, sent after those above in this order.
  std::vector<std::pair<std::string, std::string>> headers;
  // The largest message the client accepts (a larger one fails the connection with close code
  // 1009); 0: no limit, so that the server's own limits are what a test meets.
  std::size_t read_limit = 0;
  // Open without reading: nothing is taken off the socket until `resume_reading`.
  bool read_paused = false;
};

struct WsFrame {
  enum class Kind {
    text,
    binary,
    ping,   // seen while reading (the client answers it by itself)
    pong,   // the answer to a ping
    close,  // the peer's close message; the last frame
    end,    // the connection ended without a close message (payload: the error); the last frame
  };
  Kind kind = Kind::text;
  std::string payload;           // message, control payload, close reason or error text
  std::uint16_t close_code = 0;  // close: the code the peer sent, 0 for none
};

class WsClient {
 public:
  // Connects to 127.0.0.1:`port` and sends the opening request; returns once the answer came or
  // `patience` ran out (then `status()` is 0).
  explicit WsClient(std::uint16_t port, WsUpgrade upgrade = {},
                    std::chrono::milliseconds patience = std::chrono::seconds(10));
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // The answer to the opening request: 101 when the socket is open, 0 when no answer came.
  unsigned status() const;
  bool open() const { return status() == 101; }
  // A header of that answer (the first of that name, in any case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
  // The body of a refusal.
  const std::string& body() const;

  bool send_text(std::string_view message, std::chrono::milliseconds patience = std::chrono::seconds(30));
  bool send_binary(std::string_view message, std::chrono::milliseconds patience = std::chrono::seconds(30));
  bool ping(std::string_view payload = {}, std::chrono::milliseconds patience = std::chrono::seconds(10));
  // Sends a close message with `code` and waits for the closing handshake to end; the peer's close
  // then arrives among the frames.
  bool close(std::uint16_t code = 1000, std::chrono::milliseconds patience = std::chrono::seconds(10));

  // The next frame received, waiting up to `patience`; nothing when none came.
  std::optional<WsFrame> next(std::chrono::milliseconds patience = std::chrono::seconds(10));
  // The next message (text or binary), skipping pings and pongs; nothing when none came, or the
  // connection ended first (that last frame stays queued).
  std::optional<WsFrame> next_message(std::chrono::milliseconds patience = std::chrono::seconds(10));

  // The next text message; nothing when none came, a binary one came, or the connection ended.
  std::optional<std::string> next_text(std::chrono::milliseconds patience = std::chrono::seconds(10));
  // Whether the peer ends the connection (its close message or the end of the stream) within
  // `patience`; the frames before that are dropped.
  bool closed_within(std::chrono::milliseconds patience);

  void pause_reading();
  void resume_reading();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The opening of a remote browser's socket: "/api/ws" with the Host, Origin and session cookie.
WsUpgrade remote_socket(std::string host, std::string origin, std::string cookie);

}  // namespace test_support
