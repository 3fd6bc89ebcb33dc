#pragma once

// A fake DevTools endpoint on 127.0.0.1: a WebSocket server that a test scripts, standing in for a
// browser where the test needs answers a browser never gives (wrong ids, malformed texts, invalid
// frames, a close in the middle of a call, more screencast frames than anyone takes).
//
//   test_support::FakeDevtools browser;
//   browser.script([](const boost::json::value& command) {        // runs for every received text
//     return std::vector{test_support::DevtoolsOut::text(test_support::devtools_result(command, "{}"))};
//   });
//   ... Cdp::open(browser.url(), ...) ...
//   browser.send({test_support::DevtoolsOut::text(R"({"method":"Page.loadEventFired","params":{}})")});
//   EXPECT_EQ(browser.wait_received(2)[1], R"({"id":2,"method":...})");
//
// Without a script every command with an "id" gets {"id":<id>,"result":{"method":<its method>}}.
// Every text received is recorded first, in arrival order (a text that is not JSON too: the script
// then sees JSON null). What the script answers and what `send` sends go out on one queue in order;
// `send` returns once its messages were written (or the connection failed). Sends go to the newest
// connection; the fake takes any number, one after another or at once.
//
// Its Boost.Beast server is compiled once, in tests/support/fake_devtools.cpp (the library
// vantrel_fake_devtools).

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// One thing the fake sends.
struct DevtoolsOut {
  enum class Kind {
    text,    // a text message
    binary,  // a binary message
    raw,     // bytes written to the socket as they are, beside the WebSocket framing
    close,   // a close message (the closing handshake)
    drop,    // the end of the TCP connection, without a close message
  };
  Kind kind = Kind::text;
  std::string bytes;

  static DevtoolsOut text(std::string message) { return {Kind::text, std::move(message)}; }
  static DevtoolsOut binary(std::string message) { return {Kind::binary, std::move(message)}; }
  static DevtoolsOut raw(std::string bytes) { return {Kind::raw, std::move(bytes)}; }
  static DevtoolsOut close() { return {Kind::close, {}}; }
  static DevtoolsOut drop() { return {Kind::drop, {}}; }
};

// The compact reply to `command` with its own "id" and `result_json` as the "result".
std::string devtools_result(const boost::json::value& command, std::string_view result_json);
// A text event {"method":…,"params":…}.
std::string devtools_event(std::string_view method, std::string_view params_json = "{}");

class FakeDevtools {
 public:
  using Script = std::function<std::vector<DevtoolsOut>(const boost::json::value& command)>;

  FakeDevtools();
  ~FakeDevtools();
  FakeDevtools(const FakeDevtools&) = delete;
  FakeDevtools& operator=(const FakeDevtools&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:{port}{path}".
  std::string url(std::string_view path = "/devtools/browser/fake") const;

  // Replaces the script; it runs on the fake's own thread.
  void script(Script script);
  // Answers every later handshake with this HTTP status instead of accepting it (0: accept).
  void refuse_handshakes(unsigned status);

  // Sends to the newest connection (waiting up to 10 s for one) and returns once it is written.
  void send(std::vector<DevtoolsOut> messages);

  // The texts received so far, in order.
  std::vector<std::string> received() const;
  // Waits up to 10 s until `count` texts have arrived; the texts so far.
  std::vector<std::string> wait_received(std::size_t count) const;
  // Waits up to `patience` for a close message from the client; whether one came.
  bool wait_close_received(std::chrono::milliseconds patience = std::chrono::seconds(10)) const;
  // WebSocket connections accepted so far.
  std::size_t connections() const;

  // A port on 127.0.0.1 where nothing listens.
  static std::uint16_t closed_port();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
