// The WebSocket test peers the remote server's tests rely on: the client against the echo server,
// over real sockets on 127.0.0.1.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/ws_client.hpp"
#include "support/ws_echo.hpp"

namespace remote_support_ws_peers_test {
namespace {

using namespace std::chrono_literals;
using test_support::WsClient;
using test_support::WsEcho;
using test_support::WsFrame;
using Kind = WsFrame::Kind;

// Sixteen mebibytes, used both as the echo server's read limit and as the size of the largest
// message that must still come back whole.
constexpr std::size_t mib16 = 16 * 1024 * 1024;

// All four messages are sent before any is read, so the echo has to return them in sending order
// with their kinds kept; the empty text and the 300 KiB text check both ends of the size range.
TEST(WsPeers, MessagesComeBackWithTheirKind) {
  WsEcho echo;
  WsClient client(echo.port());
  ASSERT_EQ(client.status(), 101u);
  EXPECT_TRUE(client.open());
  const std::string large(300 * 1024, 'x');
  // The length argument keeps the leading zero byte, which construction from the bare literal
  // would stop at, so the binary payload really is three bytes.
  const std::string bytes("\x00\xff\x01", 3);
  ASSERT_TRUE(client.send_text("hello"));
  ASSERT_TRUE(client.send_binary(bytes));
  ASSERT_TRUE(client.send_text(large));
  ASSERT_TRUE(client.send_text(""));
  const std::vector<std::pair<Kind, std::string>> expected = {
      {Kind::text, "hello"}, {Kind::binary, bytes}, {Kind::text, large}, {Kind::text, ""}};
  for (const auto& [kind, payload] : expected) {
    const auto frame = client.next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->kind, kind);
    EXPECT_EQ(frame->payload, payload);
  }
  // The echo counts data messages only, one per message sent above.
  EXPECT_EQ(echo.echoed(), 4u);
}

TEST(WsPeers, APingIsAnsweredWithItsPayload) {
  WsEcho echo;
  WsClient client(echo.port());
  ASSERT_TRUE(client.open());
  ASSERT_TRUE(client.ping("are you there"));
  const auto frame = client.next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->kind, Kind::pong);
  EXPECT_EQ(frame->payload, "are you there");
}

TEST(WsPeers, TheOpeningRequestCarriesTheChosenHeaders) {
  struct Case {
    const char* name;
    test_support::WsUpgrade upgrade;
    std::optional<std::string> host, origin, cookie, extra;
    unsigned status;
  };
  // The "defaults" host is a marker: the port is only known once the echo exists, so it is swapped
  // for the real one in the loop.
  const Case cases[] = {
      {"defaults", {}, "127.0.0.1:<port>", std::nullopt, std::nullopt, std::nullopt, 101},
      {"chosen",
       {.target = "/api/ws?x=1",
        .host = "10.0.0.5:7788",
        .origin = "http://10.0.0.5:7788",
        .cookie = "torva_remote=abc",
        .headers = {{"X-Extra", "1"}}},
       "10.0.0.5:7788",
       "http://10.0.0.5:7788",
       "torva_remote=abc",
       "1",
       101},
      // The echo server, like any HTTP/1.1 server, refuses an opening request without a Host.
      {"no_host", {.omit_host = true, .origin = "null"}, std::nullopt, "null", std::nullopt, std::nullopt, 400},
  };
  // A fresh echo per case, so requests() holds exactly the one opening request of that case.
  for (const Case& c : cases) {
    WsEcho echo;
    WsClient client(echo.port(), c.upgrade);
    // 101 is the switching-protocols status of an accepted upgrade; anything else means no socket.
    EXPECT_EQ(client.status(), c.status) << c.name;
    const auto seen = echo.requests();
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen[0].target, c.upgrade.target) << c.name;
    auto host = c.host;
    if (host == "127.0.0.1:<port>") host = "127.0.0.1:" + std::to_string(echo.port());
    EXPECT_EQ(seen[0].header("Host"), host) << c.name;
    EXPECT_EQ(seen[0].header("Origin"), c.origin) << c.name;
    EXPECT_EQ(seen[0].header("Cookie"), c.cookie) << c.name;
    EXPECT_EQ(seen[0].header("X-Extra"), c.extra) << c.name;
    EXPECT_EQ(seen[0].header("Upgrade"), "websocket") << c.name;
  }
}

TEST(WsPeers, ARefusalGivesItsStatusAndBodyAndNoSocket) {
  // With refuse_status set, the echo answers the opening request with that status and the body
  // "refused", whose seven bytes give the content-length checked below.
  WsEcho echo({.read_limit = 0, .refuse_status = 403, .threads = 1});
  WsClient client(echo.port(), {.target = "/api/ws"});
  EXPECT_EQ(client.status(), 403u);
  EXPECT_FALSE(client.open());
  EXPECT_EQ(client.body(), "refused");
  EXPECT_EQ(client.header("content-length"), "7");
  EXPECT_FALSE(client.send_text("x"));
}

// The echo is destroyed at the end of the block, so nothing listens on its port any more; the
// client reports status 0 instead of throwing.
TEST(WsPeers, NoServerIsStatusZero) {
  std::uint16_t port = 0;
  {
    WsEcho gone;
    port = gone.port();
  }
  WsClient client(port);
  EXPECT_EQ(client.status(), 0u);
  EXPECT_FALSE(client.open());
}

TEST(WsPeers, ACloseEndsWithThePeersClose) {
  WsEcho echo;
  WsClient client(echo.port());
  ASSERT_TRUE(client.open());
  // The code 4001 is chosen by the test; the echo's close must carry the same code back.
  ASSERT_TRUE(client.close(4001));
  const auto frame = client.next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->kind, Kind::close);
  EXPECT_EQ(frame->close_code, 4001u);
  // After the closing handshake the client sends nothing and receives nothing more.
  EXPECT_FALSE(client.send_text("after the close"));
  EXPECT_FALSE(client.next(200ms));
}

TEST(WsPeers, AServerLimitTakesItsSizeAndClosesOneByteMore) {
  WsEcho echo({.read_limit = mib16, .refuse_status = 0, .threads = 1});
  WsClient client(echo.port());
  ASSERT_TRUE(client.open());
  const std::string at_limit(mib16, 'a');
  ASSERT_TRUE(client.send_binary(at_limit));
  // Sixty seconds leaves room for sixteen mebibytes going out and coming back over the loopback.
  const auto back = client.next_message(60s);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->payload.size(), mib16);

  // The server may close before the client has written all of it: the write may fail then.
  (void)client.send_binary(std::string(mib16 + 1, 'b'));
  const auto last = client.next(60s);
  ASSERT_TRUE(last);
  ASSERT_TRUE(last->kind == Kind::close || last->kind == Kind::end) << last->payload.size();
  if (last->kind == Kind::close) {
    // 1009 is the WebSocket close code for a message too big to process.
    EXPECT_EQ(last->close_code, 1009u);
  }
  // Still one: the oversized message is never echoed.
  EXPECT_EQ(echo.echoed(), 1u);
}

TEST(WsPeers, AClientLimitEndsTheConnectionOnALargerMessage) {
  WsEcho echo;
  // The client's own read limit of ten bytes: the ten-character text fits, the eleven-character
  // one ends the connection without a close frame, seen as Kind::end.
  WsClient client(echo.port(), {.read_limit = 10});
  ASSERT_TRUE(client.open());
  ASSERT_TRUE(client.send_text("0123456789"));
  ASSERT_TRUE(client.send_text("0123456789a"));
  const auto fits = client.next();
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->payload, "0123456789");
  const auto last = client.next();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->kind, Kind::end);
}

TEST(WsPeers, APausedClientTakesNothingUntilResumed) {
  WsEcho echo;
  WsClient client(echo.port(), {.read_paused = true});
  ASSERT_TRUE(client.open());
  for (const char* text : {"one", "two", "three"}) ASSERT_TRUE(client.send_text(text));
  // While paused, nothing comes through within 300 ms even though all three echoes were sent.
  EXPECT_FALSE(client.next(300ms));
  client.resume_reading();
  for (const char* text : {"one", "two", "three"}) {
    const auto frame = client.next_message();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload, text);
  }

  // Paused again: at most the message of the read in progress comes through.
  client.pause_reading();
  for (const char* text : {"four", "five", "six"}) ASSERT_TRUE(client.send_text(text));
  std::vector<std::string> taken;
  while (auto frame = client.next(300ms)) taken.push_back(frame->payload);
  // A read already started when pause_reading was called may still deliver its one message.
  EXPECT_LE(taken.size(), 1u);
  client.resume_reading();
  while (taken.size() < 3) {
    const auto frame = client.next_message();
    ASSERT_TRUE(frame);
    taken.push_back(frame->payload);
  }
  // Whatever came before the pause and after the resume together keep the sending order.
  EXPECT_EQ(taken, (std::vector<std::string>{"four", "five", "six"}));
}

}  // namespace
}  // namespace remote_support_ws_peers_test
