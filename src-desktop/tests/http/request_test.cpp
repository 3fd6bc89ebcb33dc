// The request form of the client over HTTPS: methods and bodies, per-request limits, whether a
// failed request left, routes to a local server under a forge's name, the extra trusted CA, reuse
// of connections and cancellation.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/client.hpp"
#include "support/fake_forge.hpp"

namespace http_request_test {

namespace {

using namespace std::chrono_literals;
using http::Error;
using http::Method;
using test_support::FakeForge;
using test_support::ForgeAnswer;

// client_for trusts the fake's CA and routes each given name to the fake, so URLs use forge names
// while connecting locally.
class HttpsRequest : public testing::Test {
 protected:
  http::Client client_for(std::vector<std::string> names = {"ghe.test"}) const {
    std::vector<std::string> routes;
    for (const auto& name : names) routes.push_back(forge.connect_to(name));
    return http::Client({.timeout = 10s, .extra_ca_file = forge.ca_file(), .connect_to = routes});
  }

  FakeForge forge{test_support::Tls{}};
};

TEST_F(HttpsRequest, MethodsSendTheirBodiesAsGiven) {
  struct Case {
    Method method;
    const char* wire;
    std::string body;
    http::Headers headers;
    const char* content_type;  // as recorded; "" for none
  };
  // Bodies must arrive unchanged, a Content-Type only when the caller gives one, and a DELETE may
  // carry a body.
  const std::vector<Case> cases = {
      {Method::get, "GET", "", {}, ""},
      {Method::post, "POST", R"({"query":"q"})", {{"Content-Type", "application/json"}}, "application/json"},
      {Method::post, "POST", "", {}, ""},
      {Method::put, "PUT", R"({"merge_method":"squash"})", {{"Content-Type", "application/json"}}, "application/json"},
      {Method::patch, "PATCH", R"({"state":"closed"})", {{"Content-Type", "application/json"}}, "application/json"},
      {Method::del, "DELETE", "", {}, ""},
      {Method::del, "DELETE", "raw bytes", {}, ""},
  };
  const http::Client client = client_for();
  for (const auto& c : cases) {
    // Cleared for each case, so exactly one recorded request belongs to it.
    forge.clear_requests();
    auto answer = client.send({.method = c.method,
                               .url = "https://ghe.test/api/v3/repos/o/r",
                               .headers = c.headers,
                               .body = c.body});
    ASSERT_TRUE(answer) << c.wire << ": " << answer.error().message();
    const auto requests = forge.requests();
    ASSERT_EQ(requests.size(), 1u) << c.wire;
    const auto& seen = requests.front();
    EXPECT_EQ(seen.method, c.wire);
    EXPECT_EQ(seen.path, "/api/v3/repos/o/r");
    EXPECT_EQ(seen.body, c.body) << c.wire;
    EXPECT_EQ(seen.header("host"), "ghe.test");
    EXPECT_EQ(seen.header("content-type"), c.content_type) << c.wire;
    EXPECT_FALSE(seen.has_header("expect")) << c.wire;
    // Content-Length is checked except for GET and a DELETE without a body; a POST with an empty
    // body must send 0.
    if (c.method != Method::get && !(c.method == Method::del && c.body.empty())) {
      EXPECT_EQ(seen.header("content-length"), std::to_string(c.body.size())) << c.wire;
    }
  }
}

TEST_F(HttpsRequest, LargeBodyGoesWithoutWaitingForContinue) {
  // 3 MiB; with no Expect header the whole body goes at once, within the 5 s timeout.
  const std::string big(3 * 1024 * 1024, 'b');
  auto answer = client_for().send({.method = Method::post,
                                   .url = "https://ghe.test/upload",
                                   .headers = {{"Content-Type", "application/octet-stream"}},
                                   .body = big,
                                   .timeout = 5s});
  ASSERT_TRUE(answer) << answer.error().message();
  ASSERT_EQ(forge.requests().size(), 1u);
  EXPECT_EQ(forge.requests().front().body.size(), big.size());
}

TEST_F(HttpsRequest, HeaderWithLineBreakIsRefusedBeforeAnything) {
  // CR LF, a bare LF and an embedded NUL (the string is built with length 3 so the NUL is kept)
  // are all refused.
  for (const std::string& bad : std::vector<std::string>{"x\r\nX-Injected: 1", "x\ny", std::string("x\0y", 3)}) {
    auto answer = client_for().send({.url = "https://ghe.test/", .headers = {{"Authorization", "Bearer " + bad}}});
    ASSERT_FALSE(answer);
    EXPECT_FALSE(answer.error().sent);
    EXPECT_EQ(answer.error().message(), "The request failed: a header field holds a line break.");
  }
  // No request and no connection: the check happens before connecting.
  EXPECT_TRUE(forge.requests().empty());
  EXPECT_EQ(forge.connections(), 0u);
}

// A 1000-byte body: cap 1000 fits; cap 999 without truncation is TooLarge after the request left,
// with status 200; with truncation the body is cut to the cap, and truncated is set only when
// bytes were dropped (cap 1000 drops none).
TEST_F(HttpsRequest, PerRequestBodyCapAndTruncation) {
  const std::string body(1000, 'z');
  forge.route({.path = "/body", .answers = {{.status = 200, .body = body}}});
  const http::Client client = client_for();
  struct Case {
    std::size_t cap;
    bool truncate;
    std::optional<std::size_t> size;  // none: TooLarge
    bool truncated;
  };
  for (const Case c : {Case{1000, false, 1000, false}, Case{999, false, std::nullopt, false},
                       Case{1000, true, 1000, false}, Case{999, true, 999, true}, Case{1, true, 1, true}}) {
    auto answer = client.send({.url = "https://ghe.test/body", .max_body_bytes = c.cap, .truncate = c.truncate});
    if (!c.size) {
      ASSERT_FALSE(answer) << c.cap;
      EXPECT_EQ(answer.error().kind, Error::Kind::TooLarge);
      EXPECT_EQ(answer.error().status, 200);
      EXPECT_TRUE(answer.error().sent);
      continue;
    }
    ASSERT_TRUE(answer) << c.cap << ": " << answer.error().message();
    EXPECT_EQ(answer->body, body.substr(0, *c.size)) << c.cap;
    EXPECT_EQ(answer->truncated, c.truncated) << c.cap;
  }
}

TEST_F(HttpsRequest, TruncationNeverHoldsMoreThanTheCap) {
  // A body far larger than the cap, sent slowly: reading stops at the cap without waiting for the
  // rest.
  ForgeAnswer endless = test_support::oversize_json(64 * 1024 * 1024);
  // 64 MiB at 4096 bytes every 10 ms would take minutes; the 3 s bound shows reading stops once 10
  // bytes are in.
  endless.drip = test_support::Drip{.bytes = 4096, .every = 10ms};
  forge.answer_next(endless);
  const auto begin = std::chrono::steady_clock::now();
  auto answer = client_for().send({.url = "https://ghe.test/big", .max_body_bytes = 10, .truncate = true});
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
  EXPECT_EQ(answer->body, R"(["xxxxxxxx)");
  EXPECT_TRUE(answer->truncated);
}

TEST_F(HttpsRequest, PerRequestTimeoutOverridesTheClient) {
  forge.answer_next({.status = 200, .body = "late", .delay = 3s});
  const auto begin = std::chrono::steady_clock::now();
  // The request's 300 ms overrides the client's 10 s.
  auto answer = client_for().send({.url = "https://ghe.test/slow", .timeout = 300ms});
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2500ms);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, Error::Kind::TimedOut);
  EXPECT_TRUE(answer.error().sent);  // the server has the request
  EXPECT_EQ(forge.requests().size(), 1u);
}

// Whether a failed request may have reached the server decides between "failed" and "outcome
// unknown" for a write: only failures before the request was written say it did not.
TEST_F(HttpsRequest, FailureTellsWhetherTheRequestLeft) {
  // client routes both names and trusts the CA; untrusting lacks the CA, so the certificate check
  // fails; other.test is routed to the fake whose certificate does not name it.
  const http::Client client = client_for({"ghe.test", "other.test"});
  const http::Client untrusting({.timeout = 10s, .connect_to = {forge.connect_to("ghe.test")}});
  const std::string refused =
      "https://127.0.0.1:" + std::to_string(FakeForge::closed_port()) + "/api/v3/repos/o/r/merges";

  struct Case {
    const char* name;
    const http::Client* client;
    std::string url;
    std::optional<ForgeAnswer> answer;
    Error::Kind kind;
    bool sent;
  };
  // Failures up to the TLS handshake give Connect, sent false and no recorded request; failures
  // after the request was written give Transfer, sent true and one recorded request.
  const std::vector<Case> cases = {
      {"refused port", &client, refused, std::nullopt, Error::Kind::Connect, false},
      {"unknown name", &client, "https://nowhere.invalid/x", std::nullopt, Error::Kind::Connect, false},
      {"untrusted certificate", &untrusting, "https://ghe.test/x", std::nullopt, Error::Kind::Connect, false},
      {"name not in the certificate", &client, "https://other.test/x", std::nullopt, Error::Kind::Connect, false},
      {"closed after the request", &client, "https://ghe.test/x", ForgeAnswer{.close_without_answer = true},
       Error::Kind::Transfer, true},
      {"body cut off", &client, "https://ghe.test/x", ForgeAnswer{.body = std::string(100, 'c'), .cut_body = true},
       Error::Kind::Transfer, true},
  };
  for (const auto& c : cases) {
    forge.clear_requests();
    // Only the cases that reach the server need a scripted answer.
    if (c.answer) forge.answer_next(*c.answer);
    auto answer = c.client->send({.method = Method::post,
                                  .url = c.url,
                                  .headers = {{"Content-Type", "application/json"}},
                                  .body = "{}",
                                  .timeout = 5s});
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error().kind, c.kind) << c.name << ": " << answer.error().message();
    EXPECT_EQ(answer.error().sent, c.sent) << c.name;
    EXPECT_EQ(forge.requests().size(), c.sent ? 1u : 0u) << c.name;
  }
}

// A server on 127.0.0.1 that reads one request and answers these bytes, whatever they are.
class RawServer {
 public:
  // Listens on a free loopback port with a backlog of one; the thread accepts once, reads once and
  // sends the fixed bytes.
  explicit RawServer(std::string answer) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 1);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, answer = std::move(answer)] {
      const int peer = ::accept(listener_, nullptr, nullptr);
      // accept fails when the destructor shuts the listener down before any client came, and the
      // thread then ends.
      if (peer < 0) return;
      char buffer[4096];
      (void)::recv(peer, buffer, sizeof buffer, 0);
      (void)::send(peer, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(peer);
    });
  }
  ~RawServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  int listener_ = -1;
  unsigned short port_ = 0;
  std::thread thread_;
};

TEST(HttpAnswer, NotHttpIsABadAnswerOfARequestThatLeft) {
  // A banner that is not an HTTP status line: the request was written, so sent is true and the
  // kind is BadAnswer.
  RawServer server("SSH-2.0-OpenSSH_9.2\r\n\r\n");
  auto answer = http::Client({.timeout = 5s}).get(server.url());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, Error::Kind::BadAnswer) << answer.error().detail;
  EXPECT_TRUE(answer.error().sent);
  EXPECT_EQ(answer.error().message(), "The server's answer could not be read.");
  // A scheme the client does not speak is still an address that cannot be used.
  auto ftp = http::Client({.timeout = 5s}).get("ftp://127.0.0.1/x");
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().kind, Error::Kind::InvalidUrl);
  EXPECT_FALSE(ftp.error().sent);
}

// The connection goes to the local fake, yet the Host header and certificate check use
// gitlab.test.
TEST_F(HttpsRequest, RouteKeepsTheNameForHostAndCertificate) {
  forge.route({.path = "/api/v4/user", .answers = {test_support::json_answer(200, R"({"username":"ann"})")}});
  auto answer = client_for({"gitlab.test"}).get("https://gitlab.test/api/v4/user");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->body, R"({"username":"ann"})");
  ASSERT_EQ(forge.requests().size(), 1u);
  EXPECT_EQ(forge.requests().front().header("host"), "gitlab.test");

  // A client without the route looks the name up and finds nothing.
  auto unrouted = http::Client({.timeout = 5s, .extra_ca_file = forge.ca_file()}).get("https://gitlab.test/api/v4/user");
  ASSERT_FALSE(unrouted);
  EXPECT_FALSE(unrouted.error().sent);
}

// A missing CA file does not stop the client from being built; the handshake fails with Connect
// and no request is recorded.
TEST_F(HttpsRequest, UnreadableExtraCertificatesLeaveTheSystemStore) {
  // The test CA is not in the system's store, so the fake stays untrusted; the client still runs.
  const http::Client client({.timeout = 5s,
                             .extra_ca_file = "/nonexistent/ca.pem",
                             .connect_to = {forge.connect_to("ghe.test")}});
  auto answer = client.get("https://ghe.test/x");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, Error::Kind::Connect);
  EXPECT_TRUE(forge.requests().empty());
}

// GETs share one connection; a plain POST opens its own; the copy reuses the idle one; repeatable
// POSTs reuse it like GETs. Requests: 3 GET + 1 POST + 1 GET = 5, connections reach 3 only with
// the final plain POST.
TEST_F(HttpsRequest, ReadsReuseAConnectionAndWritesOpenTheirOwn) {
  forge.route({.path = "/r", .answers = {{.status = 200, .body = "read"}}});
  forge.route({.method = "POST", .path = "/w", .answers = {{.status = 201, .body = "written"}}});
  const http::Client client = client_for();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.get("https://ghe.test/r"));
  EXPECT_EQ(forge.connections(), 1u);
  ASSERT_TRUE(client.send({.method = Method::post, .url = "https://ghe.test/w", .body = "{}"}));
  EXPECT_EQ(forge.connections(), 2u);
  // A copy of the client shares the idle connections.
  const http::Client copy = client;
  ASSERT_TRUE(copy.get("https://ghe.test/r"));
  EXPECT_EQ(forge.connections(), 2u);
  EXPECT_EQ(forge.requests().size(), 5u);
  // A query sent with a body reads only: it goes out on the kept connection like a GET.
  forge.route({.method = "POST", .path = "/graphql", .answers = {{.status = 200, .body = "{}"}}});
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(client.send({.method = Method::post, .url = "https://ghe.test/graphql", .body = "{}", .repeatable = true}));
  EXPECT_EQ(forge.connections(), 2u);
  ASSERT_TRUE(client.send({.method = Method::post, .url = "https://ghe.test/w", .body = "{}"}));
  EXPECT_EQ(forge.connections(), 3u);
}

TEST_F(HttpsRequest, BodyLeftUnreadWhenTheCallerSaysSo) {
  // 300 bytes at one byte every 20 ms take 6 s, far beyond the 3 s bound below.
  ForgeAnswer refused{.status = 401, .headers = {{"WWW-Authenticate", "Bearer"}}, .body = std::string(300, 'u')};
  refused.drip = test_support::Drip{.bytes = 1, .every = 20ms};
  forge.answer_next(refused);
  forge.answer_next({.status = 200, .body = "kept"});
  const http::Client client = client_for();
  std::vector<long> asked;
  // read_body is asked with the status before any body is read; false leaves the body empty while
  // status and fields are kept.
  const auto only_success = [&asked](long status) {
    asked.push_back(status);
    return status / 100 == 2;
  };
  const auto begin = std::chrono::steady_clock::now();
  auto unread = client.send({.url = "https://ghe.test/a", .read_body = only_success});
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);  // the 6 s body is not waited for
  ASSERT_TRUE(unread) << unread.error().message();
  EXPECT_EQ(unread->status, 401);
  EXPECT_EQ(unread->body, "");
  ASSERT_NE(unread->header("www-authenticate"), nullptr);
  auto read = client.send({.url = "https://ghe.test/b", .read_body = only_success});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->body, "kept");
  // Called once per request, with 401 then 200.
  EXPECT_THAT(asked, testing::ElementsAre(401, 200));
}

TEST_F(HttpsRequest, CancelStopsTheTransfer) {
  // 100000 bytes at one byte every 50 ms; cancel is set from another thread after 300 ms, and the
  // 20 s timeout shows cancellation, not the timeout, ended the transfer.
  forge.answer_next({.status = 200, .body = std::string(100000, 'd'), .drip = test_support::Drip{1, 50ms}});
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(300ms);
    cancel->store(true);
  });
  const auto begin = std::chrono::steady_clock::now();
  auto answer = client_for().send({.url = "https://ghe.test/slow", .timeout = 20s, .cancel = cancel});
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "The request failed: the request was cancelled.");
  EXPECT_TRUE(answer.error().sent);
}

}  // namespace

}  // namespace http_request_test
