// The shared HTTP server layer on a real loopback socket: routing with path parameters, 405 with
// Allow, and the shutdown (a request in progress finishes, idle connections close at once, a
// handler that overstays the grace has its connection cut).

#include "http/server/server.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "http/server/routes.hpp"
#include "runtime/runtime.hpp"
#include "support/raw_web_client.hpp"

namespace http_server_server_test {

using namespace test_support;
using boost::asio::awaitable;
using http::server::Exchange;
using http::server::Params;
using http::server::Response;

class Serving : public testing::Test {
 protected:
  // Binding to port 0 lets the kernel pick a free loopback port, which local_port reads back so
  // the client helpers know where to connect.
  void serve(http::server::Handler handler, http::server::Limits limits = {}) {
    auto bound = http::server::bind_listener("127.0.0.1", 0);
    ASSERT_TRUE(bound.has_value());
    port_ = *http::server::local_port(*bound);
    // The server coroutine runs on the runtime's threads, so the test thread stays free to act as
    // the client; the tests rely on the copied Watch still seeing stop_.set, and on the shared
    // flag being written by the coroutine.
    runtime_.spawn(run(*bound, std::move(handler), limits, stop_, ended_));
  }
  // The result of serve is dropped; the tests only observe that serve has returned, whether it
  // succeeded or failed, through the ended flag.
  static awaitable<void> run(int fd, http::server::Handler handler, http::server::Limits limits,
                             runtime::Watch<bool> stop, std::shared_ptr<std::atomic<bool>> ended) {
    (void)co_await http::server::serve(fd, std::move(handler), limits, stop);
    ended->store(true);
  }
  // Polls in 10 ms steps instead of blocking, so a server that never stops fails the expectation
  // after the limit instead of hanging the test.
  bool ended_within(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ended_->load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    return ended_->load();
  }
  // Leaves the method at RequestText's default, which the GET routes below accept.
  RequestText get(std::string target) { return RequestText{.target = std::move(target), .host = "127.0.0.1"}; }

  runtime::Runtime runtime_{runtime::RuntimeOptions{.async_threads = 2, .blocking_threads = 1}};
  runtime::Watch<bool> stop_{false};
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
  std::uint16_t port_ = 0;
};

Response text(std::string body) { return Response{.status = 200, .body = std::move(body)}; }

TEST_F(Serving, RoutesMatchWholeSegmentsAndNameTheirMethods) {
  auto routes = std::make_shared<http::server::Routes>();
  // params.at(0).second is the text bound to {id}, so "/items/42?x=1" answers "item 42" and the
  // query is not part of the match.
  routes->add("GET", "/items/{id}", [](Exchange&, const Params& params) -> awaitable<Response> {
    co_return text("item " + params.at(0).second);
  });
  routes->add("DELETE", "/items/{id}", [](Exchange&, const Params&) -> awaitable<Response> { co_return Response{.status = 204}; });
  routes->add("POST", "/echo", [](Exchange& exchange, const Params&) -> awaitable<Response> {
    // The limit of 8 bytes means the 8-byte body below is echoed, while the 9-byte one fails as
    // too_large and is mapped to 413.
    auto body = co_await exchange.read_body(8);
    if (!body) co_return Response{.status = body.error() == http::server::BodyError::too_large ? 413u : 400u};
    co_return text(*body);
  });
  // The handler holds the Routes through a shared_ptr copy, so the table stays alive for as long
  // as the server keeps the handler.
  serve([routes](Exchange& exchange) { return routes->dispatch(exchange); });

  struct Case {
    std::string name;
    RequestText request;
    unsigned status;
    std::string body;
    std::string allow;
  };
  // "/items/" fails because an empty segment binds no parameter, and "/items/4/2" fails because
  // {id} matches exactly one segment; a 405 lists the path's methods in the order they were added,
  // GET then DELETE, and HEAD gets no GET fallback.
  const std::vector<Case> cases = {
      {"a parameter", get("/items/42?x=1"), 200, "item 42", ""},
      {"an empty segment is no parameter", get("/items/"), 404, "", ""},
      {"one segment only", get("/items/4/2"), 404, "", ""},
      {"another method of the path", RequestText{.method = "PUT", .target = "/items/4", .host = "127.0.0.1"}, 405, "", "GET,DELETE"},
      {"HEAD is not GET", RequestText{.method = "HEAD", .target = "/items/4", .host = "127.0.0.1"}, 405, "", "GET,DELETE"},
      {"no such path", get("/nothing"), 404, "", ""},
      {"a body within the limit", RequestText{.method = "POST", .target = "/echo", .host = "127.0.0.1", .body = "12345678"}, 200, "12345678", ""},
      {"a body past the limit", RequestText{.method = "POST", .target = "/echo", .host = "127.0.0.1", .body = "123456789"}, 413, "", ""},
  };
  for (const auto& c : cases) {
    // Each case makes its own round trip, so one case's connection state cannot affect the next.
    const auto reply = roundtrip(port_, c.request);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
    const auto* allow = reply.header("Allow");
    // A missing Allow header compares as the empty string, so every non-405 case also asserts that
    // no Allow header was sent.
    EXPECT_EQ(allow ? *allow : "", c.allow) << c.name;
  }
}

TEST_F(Serving, AShutdownLetsTheRequestInProgressFinishAndClosesIdleConnections) {
  auto entered = std::make_shared<std::atomic<bool>>(false);
  serve([entered](Exchange& exchange) -> awaitable<Response> {
    if (exchange.request().path == "/slow") {
      entered->store(true);
      co_await runtime::sleep(500ms);
    }
    co_return text("done");
  });
  auto idle = connect_to(port_);
  ASSERT_TRUE(send_all(idle.get(), get("/").text()));
  std::string carry;
  ASSERT_EQ(read_reply(idle.get(), &carry).status, 200u);  // now kept, idle

  auto busy = connect_to(port_);
  ASSERT_TRUE(send_all(busy.get(), get("/slow").text()));
  while (!entered->load()) std::this_thread::sleep_for(5ms);
  stop_.set(true);
  // The idle connection must close while the slow handler still has most of its 500 ms left.
  EXPECT_TRUE(closes_within(idle.get(), 2s));
  const auto answered = read_reply(busy.get());
  EXPECT_EQ(answered.status, 200u);
  EXPECT_EQ(answered.body, "done");
  // The reply finished during shutdown says Connection: close, because no further request will be
  // read on that connection.
  EXPECT_EQ(*answered.header("Connection"), "close");
  // serve returns only after the in-progress reply is written, which is when ended flips.
  EXPECT_TRUE(ended_within(10s));
  // The listener is gone.
  EXPECT_THROW(connect_to(port_), std::runtime_error);
}

TEST_F(Serving, AKeptConnectionMayIdleOnlySoLong) {
  // With idle set to 200 ms, a kept connection that sends nothing more is closed by the server;
  // 150 ms is the lower bound checked below, which leaves slack for timer granularity.
  serve([](Exchange&) -> awaitable<Response> { co_return text("ok"); }, http::server::Limits{.idle = 200ms});
  auto kept = connect_to(port_);
  ASSERT_TRUE(send_all(kept.get(), get("/").text()));
  std::string carry;
  ASSERT_EQ(read_reply(kept.get(), &carry).status, 200u);
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_TRUE(closes_within(kept.get(), 5s));
  // The lower bound shows the connection stayed open for a while after the reply instead of being
  // closed at once.
  EXPECT_GE(std::chrono::steady_clock::now() - answered, 150ms);
}

TEST_F(Serving, AHandlerThatOverstaysTheGraceHasItsConnectionCut) {
  auto entered = std::make_shared<std::atomic<bool>>(false);
  // The handler sleeps 3 s against a 200 ms grace, so shutdown has to cut the connection instead
  // of waiting for it.
  serve(
      [entered](Exchange&) -> awaitable<Response> {
        entered->store(true);
        co_await runtime::sleep(3s);
        co_return text("late");
      },
      http::server::Limits{.shutdown_grace = 200ms});
  auto busy = connect_to(port_);
  ASSERT_TRUE(send_all(busy.get(), get("/").text()));
  while (!entered->load()) std::this_thread::sleep_for(5ms);
  const auto asked = std::chrono::steady_clock::now();
  stop_.set(true);
  // A status of 0 is what read_reply gives when the connection ends with no reply at all.
  EXPECT_EQ(read_reply(busy.get()).status, 0u);
  // Staying under 2500 ms, below the handler's 3 s sleep, shows the cut did not wait for the
  // handler to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2500ms);
  // serve still returns after cutting a connection.
  EXPECT_TRUE(ended_within(10s));
}

TEST(Serve, ASocketThatCannotBeAdoptedFailsTheServing) {
  runtime::Runtime runtime(runtime::RuntimeOptions{.async_threads = 1, .blocking_threads = 1});
  // Duplicating descriptor 0 gives a valid descriptor that is not a socket, so serve cannot adopt
  // it.
  const int not_a_socket = ::dup(0);
  ASSERT_GE(not_a_socket, 0);
  const runtime::Watch<bool> stop(false);
  // The handler and limits are left empty, since serve fails before any connection could use them.
  const auto served = runtime.block_on(http::server::serve(not_a_socket, {}, {}, stop));
  EXPECT_FALSE(served.has_value());
  // The descriptor was taken (and closed) all the same.
  EXPECT_EQ(::fcntl(not_a_socket, F_GETFD), -1);
}

TEST(Bind, RefusesWhatIsNoLiteralAddress) {
  // Only a literal IP is accepted: a host name, leading white space, an attached port and an empty
  // string are all refused.
  for (const std::string_view address : {"localhost", " 127.0.0.1", "127.0.0.1:80", ""}) {
    EXPECT_FALSE(http::server::bind_listener(address, 0).has_value()) << address;
  }
}

}  // namespace http_server_server_test
