/*
 * Tests the plain HTTP client against local fake servers: non-2xx answers, the inclusive body cap,
 * the timeout, unfollowed redirects, how answer fields are named and ordered, and the error kinds
 * for unusable addresses and refused connections. FakeHttpServer records each request as one
 * "METHOD path accept=value" line, and the tests compare whole sequences of those lines. FakeForge
 * is used where a test scripts the exact next answer, including its fields, a stall inside the
 * body or a delay before anything is sent.
 */
#include "http/client.hpp"

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_forge.hpp"
#include "support/fake_http_server.hpp"

namespace http_client_test {

namespace {

using namespace std::chrono_literals;
using http::Error;
using test_support::FakeHttpServer;
using testing::ElementsAre;

class HttpClient : public testing::Test {
 protected:
  // A fresh server for each test, so its recorded requests start empty.
  FakeHttpServer server;
};

TEST_F(HttpClient, ReturnsStatusAndBodySendingTheHeaders) {
  // The path keeps its encoded slash, and the recorded request shows it was sent as given.
  server.route("/pkg%2Fname/latest", {.body = R"({"version":"1.2.3"})"});
  server.route("/missing", {.status = 404, .body = "gone"});
  server.route("/broken", {.status = 500, .body = ""});
  http::Client client({.timeout = 10s});

  auto ok = client.get(server.base() + "/pkg%2Fname/latest", {{"accept", "application/json"}});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"({"version":"1.2.3"})");
  // Error statuses are answers too; what they mean is the caller's business.
  auto missing = client.get(server.base() + "/missing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "gone");
  auto broken = client.get(server.base() + "/broken");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 500);

  EXPECT_THAT(server.requests(), ElementsAre("GET /pkg%2Fname/latest accept=application/json",
                                             "GET /missing accept=*/*", "GET /broken accept=*/*"));
}

// A body of exactly the cap (1000 bytes) is accepted and one byte more is TooLarge, so the cap is
// inclusive.
TEST_F(HttpClient, BodyCapIsInclusive) {
  server.route("/exact", {.body_bytes = 1000});
  server.route("/over", {.body_bytes = 1001});
  http::Client client({.timeout = 10s, .max_body_bytes = 1000});
  auto exact = client.get(server.base() + "/exact");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->body.size(), 1000u);
  auto over = client.get(server.base() + "/over");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, Error::Kind::TooLarge);
}

TEST_F(HttpClient, SlowAnswerTimesOut) {
  server.route("/slow", {.body = "late", .delay_seconds = 3});
  // The answer is delayed 3 s and the timeout is 300 ms; the 2 s bound shows the client gives up
  // near its timeout rather than waiting.
  http::Client client({.timeout = 300ms});
  const auto begin = std::chrono::steady_clock::now();
  auto slow = client.get(server.base() + "/slow");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, Error::Kind::TimedOut);
  EXPECT_EQ(slow.error().message(), "The server did not answer in time.");
}

TEST_F(HttpClient, RedirectIsNotFollowed) {
  server.route("/moved", {.status = 302, .body = "", .headers = {{"Location", "/target"}}});
  server.route("/target", {.body = "followed"});
  auto answer = http::Client({.timeout = 10s}).get(server.base() + "/moved");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 302);
  // Only the first request is recorded: the 302 comes back as the answer and /target is never
  // fetched.
  EXPECT_THAT(server.requests(), ElementsAre("GET /moved accept=*/*"));
}

// Field names come back lower-cased and values trimmed ("  3 " gives "3"); repeated fields stay
// separate entries in arrival order.
TEST(HttpClientHeaders, AnswerFieldsInLowerCaseAndOrder) {
  test_support::FakeForge server;
  server.answer_next({.status = 200,
                      .headers = {{"X-Next-Page", "  3 "}, {"Link", R"(<a>; rel="next")"}, {"LINK", "<b>"}, {"ETag", R"("x")"}},
                      .body = "[]"});
  auto answer = http::Client({.timeout = 10s}).get(server.origin() + "/any");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->body, "[]");
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& field : answer->headers)
    if (field.first != "content-length") fields.push_back(field);
  EXPECT_THAT(fields, ElementsAre(std::pair{"x-next-page", "3"}, std::pair{"link", R"(<a>; rel="next")"},
                                  std::pair{"link", "<b>"}, std::pair{"etag", R"("x")"}));
  // header() matches the lower-case name exactly and returns the first match, or nullptr; "Link"
  // in mixed case finds nothing.
  ASSERT_NE(answer->header("link"), nullptr);
  EXPECT_EQ(*answer->header("link"), R"(<a>; rel="next")");
  EXPECT_EQ(answer->header("Link"), nullptr);
  EXPECT_EQ(answer->header("retry-after"), nullptr);
}

TEST(HttpClientHeaders, FailureAfterTheStatusKeepsStatusAndFields) {
  test_support::FakeForge server;
  http::Client client({.timeout = 500ms});
  // The status and fields arrive, the body never ends.
  server.answer_next({.status = 403, .headers = {{"Retry-After", "60"}}, .body = std::string(100, ' '), .stall_in_body = true});
  auto cut = client.get(server.origin() + "/cut");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, Error::Kind::TimedOut);
  EXPECT_EQ(cut.error().status, 403);
  EXPECT_THAT(cut.error().headers, testing::Contains(std::pair<std::string, std::string>{"retry-after", "60"}));
  // Nothing arrives in time.
  server.answer_next({.status = 200, .body = "[]", .delay = 1500ms});
  auto late = client.get(server.origin() + "/late");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, Error::Kind::TimedOut);
  EXPECT_EQ(late.error().status, 0);
  EXPECT_TRUE(late.error().headers.empty());
}

TEST(HttpClientFailures, RefusedAddressesAndConnections) {
  http::Client client({.timeout = 5s});
  // Non-HTTP schemes and unparsable text are all InvalidUrl.
  for (const std::string url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "not a url"}) {
    auto answer = client.get(url);
    ASSERT_FALSE(answer) << url;
    EXPECT_EQ(answer.error().kind, Error::Kind::InvalidUrl) << url;
  }

  // A port that was just free: nothing listens there.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(s);
  auto refused = client.get("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Error::Kind::Connect);
}

}  // namespace

}  // namespace http_client_test
