/*
 * Tests the local sign-in callback server and its query parsing. Each fixture test starts a
 * CallbackServer on a port that FakeForge reports as closed and plays the browser with the
 * raw-socket helpers. It compares the exact HTTP bytes sent back against pages built here, then
 * reads what the server delivered through a blocking wait on a small runtime. Other cases cover
 * refused requests, port contention, timeouts, the stop flag, the listener's lifetime and a pasted
 * code sent through a CallbackSender. The last two tests check params_of_query and percent_decode
 * on literal strings.
 */
#include "agent/quota/callback.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent/quota/callback_browser.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_forge.hpp"

namespace agent::quota::callback {
namespace agent_quota_callback_test {
namespace {

using namespace std::chrono_literals;
using namespace testing_browser;

// The pages exactly as the browser receives them.
std::string page(std::string_view title, std::string_view message) {
  // The page must match the server's output byte for byte, so any change to the server's template
  // has to be made here too. The title appears twice, once in <title> and once in <h1>.
  return std::string("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>") + std::string(title) +
         "</title><style>body{font-family:-apple-system,system-ui,sans-serif;display:grid;place-items:center;"
         "min-height:100vh;margin:0;background:#f5f5f7;color:#1d1d1f}main{text-align:center;padding:2rem}"
         "h1{font-size:1.25rem;font-weight:600}p{color:#6e6e73}</style></head><body><main><h1>" +
         std::string(title) + "</h1><p>" + std::string(message) +
         "</p></main><script>setTimeout(()=>window.close(),1500)</script></body></html>";
}
// Content-Length is the body's size in bytes. Connection: close tells the client that the server
// closes the socket after the body, which is what lets Browser::answer return.
std::string wire(std::string_view status_line, const std::string& body) {
  return std::string(status_line) +
         "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}
// Only these four answers are expected: the success and cancelled pages both come with status 200,
// unknown paths get 404, and malformed or unfinished requests get 400.
const std::string signed_in =
    wire("HTTP/1.1 200 OK", page("Signed in", "You can close this tab and return to Vantrel."));
const std::string cancelled =
    wire("HTTP/1.1 200 OK", page("Sign-in cancelled", "The provider reported an error. You can close this tab."));
const std::string not_found = wire("HTTP/1.1 404 Not Found", page("Not found", "This address is not used by Vantrel."));
const std::string bad_request =
    wire("HTTP/1.1 400 Bad Request", page("Bad request", "The request was not understood."));

// Whether the port can be bound: nothing listens on it any more.
bool port_free(std::uint16_t port) {
  // SO_REUSEADDR lets the bind succeed over sockets left in TIME_WAIT by earlier connections. So a
  // failed bind means a listener still holds the port.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in address = loopback(port);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// The port is checked every 10 ms; the function answers false once the limit has passed and the
// port is still held.
bool port_freed_within(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!port_free(port)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class CallbackServerTest : public testing::Test {
 protected:
  CallbackServer start(std::string path, CallbackTimings timings = {}) {
    auto server = CallbackServer::start(port, std::move(path), timings);
    // The server's error text becomes the exception message, so a failed start reports its reason
    // in the test output.
    if (!server) throw std::runtime_error(server.error());
    return std::move(*server);
  }
  std::optional<CallbackParams> wait(const CallbackServer& server, std::chrono::milliseconds timeout = 5s) {
    // The awaitable is run to completion on the fixture's runtime. nullopt means that neither a
    // callback nor a sent code arrived before the timeout or the stop.
    return runtime.block_on(server.wait(timeout));
  }

  runtime::Runtime runtime{{.async_threads = 2, .blocking_threads = 1}};
  std::uint16_t port = test_support::FakeForge::closed_port();
};

TEST_F(CallbackServerTest, DeliversTheFirstCallbackOnItsPathThenFreesThePort) {
  CallbackServer server = start("/callback");
  // In the code, %2B decodes to '+', while the '+' in the state decodes to a space, which gives
  // "a+b" and "x y".
  EXPECT_EQ(browse(port, get("/callback?code=a%2Bb&state=x+y")), signed_in);
  // The listener ends with the callback; what it delivered is still there for a later wait.
  EXPECT_TRUE(port_freed_within(port, 2s));
  // This wait comes after the port has been freed, so the delivered parameters must outlive the
  // listener.
  EXPECT_EQ(wait(server), (CallbackParams{.code = "a+b", .state = "x y"}));
}

TEST_F(CallbackServerTest, AnErrorInTheRedirectGetsTheCancelledPageAndIsDelivered) {
  CallbackServer server = start("/auth/callback");
  // When both are present, error_description becomes the delivered error text rather than error.
  // The redirect still counts as delivered, with its code and state kept.
  EXPECT_EQ(browse(port, get("/auth/callback?code=c&state=s&error=access_denied&error_description=User%20cancelled")),
            cancelled);
  EXPECT_EQ(wait(server), (CallbackParams{.code = "c", .state = "s", .error = "User cancelled"}));
}

TEST_F(CallbackServerTest, ACodeThatDoesNotDecodeIsLeftOutOfAStillSuccessfulCallback) {
  CallbackServer server = start("/callback");
  // %zz is not a valid escape, so the code pair is dropped, but the answer is still the signed-in
  // page.
  EXPECT_EQ(browse(port, get("/callback?code=%zz&state=s")), signed_in);
  EXPECT_EQ(wait(server), (CallbackParams{.state = "s"}));
}

TEST_F(CallbackServerTest, RefusedRequestsLeaveItListening) {
  // The 300 ms request timeout bounds how long an unfinished head is waited for. Both the head
  // that never ends and the silent browser below depend on it.
  CallbackServer server = start("/callback", {.request_timeout = 300ms});
  struct Case {
    const char* what;
    std::string request;
    const std::string& answer;
  };
  const Case cases[] = {
      {"a POST", "POST /callback?code=x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", bad_request},
      {"a GET in lower case", "get /callback?code=x HTTP/1.1\r\n\r\n", bad_request},
      {"no request line", "hello\r\n\r\n", bad_request},
      {"a head over 8 KiB", get("/callback?code=" + std::string(9 * 1024, 'a')), bad_request},
      {"a head in two pieces that never ends", "GET /callback?code=x HTTP/1.1\r\n", bad_request},
      {"an extra path segment", get("/callback/more?code=x"), not_found},
      {"the path in another letter case", get("/Callback?code=x"), not_found},
      {"another path", get("/favicon.ico"), not_found},
  };
  // Each case opens a connection of its own and gets a 400 or 404 answer. The real callback at the
  // end shows that none of these ended the listener.
  for (const Case& c : cases) EXPECT_EQ(browse(port, c.request), c.answer) << c.what;

  // A browser that connects and says nothing gets its answer once the request time is up.
  Browser silent(port);
  // The silent browser gets the 400 page only after the 300 ms request time has run out, not at
  // once.
  EXPECT_EQ(silent.answer(), bad_request);

  EXPECT_EQ(browse(port, get("/callback?code=real&state=s")), signed_in);
  EXPECT_EQ(wait(server), (CallbackParams{.code = "real", .state = "s"}));
}

TEST_F(CallbackServerTest, AHeadSentInPiecesIsReadWhole) {
  CallbackServer server = start("/callback");
  Browser client(port);
  // The head arrives in three sends 50 ms apart and is split inside the code value itself. The
  // server has to keep reading until the blank line before it parses, or it would see "sl" instead
  // of "slow".
  client.send("GET /callback?code=sl");
  std::this_thread::sleep_for(50ms);
  client.send("ow&state=s HTTP/1.1\r\nHost: local");
  std::this_thread::sleep_for(50ms);
  client.send("host\r\n\r\n");
  EXPECT_EQ(client.answer(), signed_in);
  EXPECT_EQ(wait(server), (CallbackParams{.code = "slow", .state = "s"}));
}

TEST_F(CallbackServerTest, APortHeldByAnotherListenerIsBusy) {
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in address = loopback(port);
  // Bound without SO_REUSEADDR and listening, this socket keeps the server's own bind from
  // succeeding.
  ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  const auto begin = std::chrono::steady_clock::now();
  auto server = CallbackServer::start(port, "/callback", {.bind_patience = 300ms});
  // start keeps retrying the bind for the whole bind_patience before it gives up, so the failure
  // takes at least 300 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms);
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error(),
            "Port " + std::to_string(port) + " is busy. Close the other program that uses it, then try again.");
  ::close(holder);
}

TEST_F(CallbackServerTest, ASecondStartGetsThePortOnlyOnceTheFirstServerIsGone) {
  auto first = std::make_optional(start("/callback"));
  // While the first server holds the port, a start with 200 ms of patience fails.
  EXPECT_FALSE(CallbackServer::start(port, "/callback", {.bind_patience = 200ms}));

  // A start with the default patience keeps retrying on another thread. Dropping the first server
  // 150 ms later releases the port within that patience.
  auto second = std::async(std::launch::async, [this] { return CallbackServer::start(port, "/callback"); });
  std::this_thread::sleep_for(150ms);
  first.reset();
  auto started = second.get();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(browse(port, get("/callback?code=two")), signed_in);
  EXPECT_EQ(wait(*started), (CallbackParams{.code = "two"}));
}

TEST_F(CallbackServerTest, WaitEndsAtItsTimeOutOrWhenStopped) {
  CallbackServer server = start("/callback");
  const auto begin = std::chrono::steady_clock::now();
  // No browser connects, so the wait returns nullopt at its 200 ms timeout.
  EXPECT_EQ(wait(server, 200ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 200ms);

  // The stop flag ends a long wait at once, and the listener too, even in the middle of a request.
  Browser silent(port);
  // This browser connects and sends nothing, so the listener is in the middle of a request when
  // the flag is set.
  ASSERT_TRUE(silent.connected());
  std::thread stopper([flag = server.stop_flag()] {
    std::this_thread::sleep_for(100ms);
    flag.set();
  });
  const auto waited = std::chrono::steady_clock::now();
  // The 60 s wait ends within 3 s because the flag is set at about 100 ms.
  EXPECT_EQ(wait(server, 60s), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - waited, 3s);
  stopper.join();
  EXPECT_TRUE(port_freed_within(port, 1s));
  EXPECT_TRUE(server.stop_flag().is_set());
}

TEST_F(CallbackServerTest, TheListenerEndsAfterItsLifetime) {
  // The 200 ms lifetime closes the listener by itself. Right after start the port is still held,
  // and once it is freed, connections are refused.
  CallbackServer server = start("/callback", {.lifetime = 200ms});
  EXPECT_FALSE(port_free(port));
  EXPECT_TRUE(port_freed_within(port, 2s));
  EXPECT_FALSE(Browser(port).connected());
  // The listener's lifetime running out does not set the stop flag.
  EXPECT_FALSE(server.stop_flag().is_set());
}

TEST_F(CallbackServerTest, APastedCodeReachesTheWaitUntilTheServerIsGone) {
  auto server = std::make_optional(start("/callback"));
  const CallbackSender sender = server->sender();
  // The sender delivers without any HTTP. The code is passed on whole, '#' included, and manual
  // marks it as pasted.
  EXPECT_TRUE(sender.send({.code = "pasted#state", .manual = true}));
  EXPECT_EQ(wait(*server), (CallbackParams{.code = "pasted#state", .manual = true}));
  server.reset();
  EXPECT_TRUE(port_free(port));  // dropping joins the listener
  // Once the server is gone, send answers false.
  EXPECT_FALSE(sender.send({.code = "late", .manual = true}));
}

TEST(CallbackQuery, ParametersOfAQuery) {
  struct Case {
    const char* query;
    CallbackParams expected;
  };
  // For a repeated key, the last value that decodes wins. Keys are percent-decoded too, so co%64e
  // becomes code, but they are matched by exact case, so STATE is ignored. error_description wins
  // over error in either order. A key without '=' gets an empty value, and only the first '='
  // splits a pair.
  const Case cases[] = {
      {"code=a%2Bb&state=x+y", {.code = "a+b", .state = "x y"}},
      {"", {}},
      {"&&code=c&&", {.code = "c"}},
      {"code", {.code = ""}},
      {"code=a=b", {.code = "a=b"}},
      {"code=first&code=second", {.code = "second"}},
      {"code=%zz&state=s", {.state = "s"}},      // a pair that does not decode is skipped
      {"code=good&code=%zz", {.code = "good"}},  // and replaces nothing
      {"co%64e=named&state=%E2%9C%93", {.code = "named", .state = "\u2713"}},
      {"error=access_denied", {.error = "access_denied"}},
      {"error_description=User%20cancelled&error=access_denied", {.error = "User cancelled"}},
      {"error=e&code=c", {.code = "c", .error = "e"}},
      {"other=1&STATE=s", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(params_of_query(c.query), c.expected) << c.query;
}

TEST(CallbackQuery, PercentDecoding) {
  struct Case {
    const char* component;
    std::optional<std::string> expected;
  };
  // '+' becomes a space, and hex digits may be in either case. A '%' without two hex digits after
  // it fails. The decoded bytes must be valid UTF-8, so a lone 0xFF or a cut-short 0xC3 fails,
  // while %00 gives a NUL byte.
  const Case cases[] = {
      {"a+b%20c", "a b c"},
      {"%2b%2B", "++"},
      {"%C3%A9t%c3%a9", "\u00e9t\u00e9"},
      {"100%", std::nullopt},
      {"%4", std::nullopt},
      {"%g0", std::nullopt},
      {"%FF", std::nullopt},  // not UTF-8
      {"%C3", std::nullopt},  // a character cut short
      {"%00", std::string(1, '\0')},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_decode(c.component), c.expected) << c.component;
}

}  // namespace
}  // namespace agent_quota_callback_test
}  // namespace agent::quota::callback
