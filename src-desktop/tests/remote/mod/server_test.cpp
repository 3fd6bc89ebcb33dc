// The remote server over real sockets on 127.0.0.1: the guard in front of every route, the session
// routes, the WebSocket upgrade and its end, and the bounds that hold for clients that never sign in.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#include "remote/mod/remote_fixture.hpp"
#include "support/ws_client.hpp"

namespace remote_mod_server_test {

using namespace remote_mod_remote_fixture;

// Headers the guard leaves off its 403 answers and that every other answer in these tests is
// expected to carry.
const std::vector<std::string> security_headers = {"Cache-Control", "X-Content-Type-Options", "Referrer-Policy",
                                                   "X-Frame-Options"};

class Served : public ::testing::Test {
 protected:
  // Each test gets a fresh application and a controller on its own free port, built with these
  // limits, and keeps the token from the start answer.
  explicit Served(http::server::Limits limits = {}) : remote(remote::RemoteOptions{.limits = limits}) {
    started = start_on_free_port(remote, test_app.app());
    token = started.answer.token;
  }
  // wind_down runs in the destructor body, before any member is destroyed, so the controller's
  // sessions end while test_app and its runtime still exist.
  ~Served() override { wind_down(remote); }

  HttpReply ask(RequestText request) { return roundtrip(started.port, request); }
  RequestText get(std::string target) { return RequestText{.target = std::move(target), .host = started.host}; }
  // Each call signs in anew, so two calls give two separate sessions with distinct cookies.
  std::string cookie() {
    auto signed_in = sign_in(started.port, started.host, started.origin, token);
    if (!signed_in) throw std::runtime_error("no sign-in");
    return *signed_in;
  }
  // The browser's socket opened with this cookie (open or refused: see status()).
  std::unique_ptr<WsClient> opening(const std::string& with_cookie) {
    return std::make_unique<WsClient>(started.port, remote_socket(started.host, started.origin, with_cookie));
  }
  // An open socket, or null.
  std::unique_ptr<WsClient> socket(const std::string& with_cookie) {
    auto client = opening(with_cookie);
    if (!client->open()) return nullptr;
    return client;
  }

  // Declared before remote, so the application is built first and destroyed last.
  TestApp test_app;
  remote::RemoteAccess remote;
  Started started;
  std::string token;
};

TEST_F(Served, TheGuardAnswersBeforeAnyRoute) {
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::optional<std::string> host;  // default: the allowed one
    std::optional<std::string> origin;
    unsigned status;
  };
  const std::string good = started.origin;
  const std::vector<Case> cases = {
      {"GET session, no origin needed", "GET", "/api/session", {}, {}, 200},
      {"GET session with its query", "GET", "/api/session?x=1", {}, {}, 200},
      {"POST without origin", "POST", "/api/session", {}, {}, 403},
      {"DELETE without origin", "DELETE", "/api/session", {}, {}, 403},
      {"HEAD is not GET", "HEAD", "/api/session", {}, {}, 403},
      {"HEAD with origin: not listed", "HEAD", "/api/session", {}, good, 405},
      {"PUT with origin: not listed", "PUT", "/api/session", {}, good, 405},
      {"GET ws without origin", "GET", "/api/ws", {}, {}, 403},
      {"wrong host", "GET", "/api/session", "evil.test", {}, 403},
      {"host in upper case", "GET", "/api/session", "127.0.0.1:" + std::to_string(started.port), {}, 200},
      {"origin in upper case", "DELETE", "/api/session", {}, "HTTP://127.0.0.1:" + std::to_string(started.port), 403},
      {"origin of another port", "DELETE", "/api/session", {}, "http://127.0.0.1:1", 403},
      {"trailing slash goes to the fallback", "GET", "/api/session/", {}, {}, 404},
      {"upper-case path goes to the fallback (its top page)", "GET", "/API/SESSION", {}, {}, 200},
      {"render without a session", "GET", "/api/render/thread-1/page-2", {}, {}, 401},
      {"render with a missing segment", "GET", "/api/render/thread-1", {}, {}, 404},
      {"render by POST", "POST", "/api/render/a/b", {}, good, 405},
      {"any other path, any method", "PATCH", "/remote/", {}, good, 200},
  };
  for (const auto& c : cases) {
    // Host defaults to the allowed value; Origin is sent only when a case gives one.
    RequestText request{.method = c.method, .target = c.target, .host = c.host.value_or(started.host)};
    if (c.origin) request.headers.emplace_back("Origin", *c.origin);
    const auto reply = ask(request);
    EXPECT_EQ(reply.status, c.status) << c.name;
    for (const auto& name : security_headers)
      EXPECT_EQ(reply.header(name) != nullptr, c.status != 403) << c.name << ": " << name;
    if (c.status == 403) {
      EXPECT_EQ(reply.body, "") << c.name;
    } else {
      EXPECT_EQ(*reply.header("X-Frame-Options"), "DENY") << c.name;
      EXPECT_EQ(*reply.header("Cache-Control"), "no-store") << c.name;
    }
    if (c.status == 405) {
      ASSERT_NE(reply.header("Allow"), nullptr) << c.name;
      EXPECT_EQ(reply.body, "") << c.name;
    }
  }
  // A PUT with a good Origin shows the methods the session route accepts.
  const auto put = ask(RequestText{.method = "PUT", .target = "/api/session", .host = started.host,
                                   .headers = {{"Origin", started.origin}}});
  EXPECT_EQ(*put.header("Allow"), "GET,POST,DELETE");
}

TEST_F(Served, ATargetNotInOriginFormIs400) {
  // A target in absolute form, with the scheme and host in the request line, is refused with 400.
  const auto reply = ask(RequestText{.target = "http://" + started.host + "/api/session", .host = started.host});
  EXPECT_EQ(reply.status, 400u);
}

TEST_F(Served, SigningInAndOut) {
  const auto before = ask(get("/api/session"));
  // Before sign-in the session answers unauthenticated, with protocol 1 and no cookie.
  EXPECT_EQ(before.body, R"({"authenticated":false,"protocol":1})");
  EXPECT_EQ(*before.header("Content-Type"), "application/json");
  EXPECT_EQ(before.header("Set-Cookie"), nullptr);

  const auto login = ask(RequestText{.method = "POST", .target = "/api/session", .host = started.host,
                                     .headers = {{"Origin", started.origin}, {"Content-Type", "application/json"}},
                                     .body = "{\"token\":\"" + token + "\"}"});
  ASSERT_EQ(login.status, 200u);
  EXPECT_EQ(login.body, R"({"authenticated":true})");
  const auto* set = login.header("Set-Cookie");
  ASSERT_NE(set, nullptr);
  // The cookie is scoped to /api, hidden from scripts, same-site only, and lasts 86400 s, which is
  // 24 hours.
  EXPECT_TRUE(set->ends_with("; Path=/api; HttpOnly; SameSite=Strict; Max-Age=86400")) << *set;
  // The "name=value" pair before the first ';' is what a browser would send back.
  const auto key_pair = set->substr(0, set->find(';'));

  auto with_cookie = get("/api/session");
  with_cookie.headers.emplace_back("Cookie", key_pair);
  EXPECT_EQ(ask(with_cookie).body, R"({"authenticated":true,"protocol":1})");

  const auto logout = ask(RequestText{.method = "DELETE", .target = "/api/session", .host = started.host,
                                      .headers = {{"Origin", started.origin}, {"Cookie", key_pair}}});
  EXPECT_EQ(logout.status, 204u);
  // Logout overwrites the cookie with an empty value and Max-Age=0, and the old key then reads as
  // signed out.
  EXPECT_EQ(*logout.header("Set-Cookie"), "torva_remote=; Path=/api; HttpOnly; SameSite=Strict; Max-Age=0");
  EXPECT_EQ(ask(with_cookie).body, R"({"authenticated":false,"protocol":1})");
}

TEST_F(Served, RefusedBodiesAreNotCountedAsAttempts) {
  struct Case {
    std::string name;
    std::string content_type;
    std::string body;
    unsigned status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"not JSON by type", "text/plain", "{\"token\":\"x\"}", 415, "Expected request with `Content-Type: application/json`"},
      {"4,097 bytes", "application/json", std::string(4097, ' '), 413, "Failed to buffer the request body"},
      {"not JSON", "application/json", "{\"token\":", 400, "Failed to parse the request body as JSON: "},
      {"another key", "application/json", "{\"token\":\"x\",\"extra\":1}", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"a repeated key", "application/json", "{\"token\":\"x\",\"token\":\"x\"}", 422,
       "Failed to deserialize the JSON body into the target type: "},
  };
  // Five rounds of five cases make 25 refusals. Had any of them counted as a sign-in attempt, the
  // limit would be reached before the 19 wrong tokens and the right one, which make 20 counted
  // attempts.
  for (int round = 0; round < 5; ++round) {
    for (const auto& c : cases) {
      const auto reply = ask(RequestText{.method = "POST", .target = "/api/session", .host = started.host,
                                         .headers = {{"Origin", started.origin}, {"Content-Type", c.content_type}},
                                         .body = c.body});
      EXPECT_EQ(reply.status, c.status) << c.name;
      EXPECT_TRUE(reply.body.starts_with(c.text)) << c.name << ": " << reply.body;
      EXPECT_NE(reply.header("X-Frame-Options"), nullptr) << c.name;
    }
  }
  // 25 refusals later, 19 wrong tokens and the right one still reach the token check.
  for (int i = 0; i < 19; ++i) {
    const auto wrong = ask(RequestText{.method = "POST", .target = "/api/session", .host = started.host,
                                       .headers = {{"Origin", started.origin}, {"Content-Type", "application/json"}},
                                       .body = R"({"token":"wrong"})"});
    EXPECT_EQ(wrong.status, 401u);
  }
  EXPECT_TRUE(sign_in(started.port, started.host, started.origin, token).has_value());
  EXPECT_FALSE(sign_in(started.port, started.host, started.origin, token).has_value());  // the 21st: 429
}

TEST_F(Served, TheSocketOpensOnlyForALiveSession) {
  const std::string key_pair = cookie();
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
  };
  // A fixed key is enough here, because every case except the last two is refused before the
  // handshake completes.
  const std::string upgrade_key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::vector<std::pair<std::string, std::string>> handshake = {
      {"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"}, {"Sec-WebSocket-Key", upgrade_key}};
  // Builds Origin first, then the handshake headers without the one named by drop, then the
  // extras.
  auto with = [&](std::vector<std::pair<std::string, std::string>> extra, std::string_view drop = "") {
    std::vector<std::pair<std::string, std::string>> out{{"Origin", started.origin}};
    for (const auto& header : handshake)
      if (header.first != drop) out.push_back(header);
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  };
  // Header faults give 400 and cookie faults 401. A cookie one character short, or a well-formed
  // 64-character key that no session owns, also gives 401. Without Origin the answer is 403, even
  // with a valid cookie.
  const std::vector<Case> cases = {
      {"no Upgrade header, even with a session", with({{"Cookie", key_pair}}, "Upgrade"), 400},
      {"no key", with({{"Cookie", key_pair}}, "Sec-WebSocket-Key"), 400},
      {"no cookie", with({}), 401},
      {"a cookie of 63 characters", with({{"Cookie", key_pair.substr(0, key_pair.size() - 1)}}), 401},
      {"a key that names no session", with({{"Cookie", "torva_remote=" + std::string(64, 'f')}}), 401},
      {"no origin", {{"Cookie", key_pair}}, 403},
  };
  for (const auto& c : cases) {
    const auto reply = ask(RequestText{.target = "/api/ws", .host = started.host, .headers = c.headers});
    EXPECT_EQ(reply.status, c.status) << c.name;
  }

  auto client = opening(key_pair);
  // 101 means the upgrade succeeded. The upgrade answer still carries the security headers and
  // picks no subprotocol. The first message is the ready notice.
  ASSERT_EQ(client->status(), 101u);
  for (const auto& name : security_headers) EXPECT_TRUE(client->header(name).has_value()) << name;
  EXPECT_FALSE(client->header("Sec-WebSocket-Protocol").has_value());
  EXPECT_EQ(client->next_text(), R"({"protocol":1,"type":"ready"})");
}

TEST_F(Served, TheSessionEndsOnWhatItCannotTake) {
  const std::string key_pair = cookie();
  struct Case {
    std::string name;
    std::function<void(WsClient&)> send;
  };
  const std::vector<Case> cases = {
      {"a binary frame", [](WsClient& client) { (void)client.send_binary("xxx"); }},
      {"a message past 16 MiB", [](WsClient& client) { (void)client.send_text(std::string(16 * 1024 * 1024 + 1, 'x')); }},
      {"a close frame", [](WsClient& client) { (void)client.close(); }},
  };
  // Each case opens its own socket from the same session and waits for the ready message before
  // probing.
  for (const auto& c : cases) {
    auto client = socket(key_pair);
    ASSERT_TRUE(client) << c.name;
    ASSERT_TRUE(client->next_text().has_value()) << c.name;
    // A ping and a text frame are taken without a word.
    ASSERT_TRUE(client->ping()) << c.name;
    ASSERT_TRUE(client->send_text(R"({"id":1,"command":"remote_probe"})")) << c.name;
    // No close within 300 ms shows that the ping and the command were accepted; only then is the
    // case's frame sent.
    EXPECT_FALSE(client->closed_within(300ms)) << c.name;
    c.send(*client);
    EXPECT_TRUE(client->closed_within(20s)) << c.name;
  }
}

// 32 sockets from one session use up every permit, so the 33rd upgrade is answered 429.
TEST_F(Served, AtMostThirtyTwoSocketsAtOnce) {
  const std::string key_pair = cookie();
  std::vector<std::unique_ptr<WsClient>> open;
  for (int i = 0; i < 32; ++i) {
    auto client = socket(key_pair);
    ASSERT_TRUE(client) << i;
    open.push_back(std::move(client));
  }
  EXPECT_EQ(opening(key_pair)->status(), 429u);
  // A socket that ends gives its permit back.
  open.pop_back();
  bool opened = false;
  // Retries for up to 100 × 50 ms, because the permit may come back only after the server has seen
  // the socket end.
  for (int attempt = 0; attempt < 100 && !opened; ++attempt) {
    opened = socket(key_pair) != nullptr;
    if (!opened) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(opened);
}

TEST_F(Served, RotationClosesSocketsAndRetiresTheTokenAndCookies) {
  const std::string key_pair = cookie();
  auto client = socket(key_pair);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->next_text().has_value());
  // Rotation closes the open socket, refuses the old token and old cookie (401 on upgrade), and
  // accepts the new token from its answer.
  const auto rotated = remote.rotate();
  ASSERT_TRUE(rotated.has_value());
  EXPECT_TRUE(client->closed_within(10s));
  EXPECT_FALSE(sign_in(started.port, started.host, started.origin, token).has_value());
  EXPECT_EQ(opening(key_pair)->status(), 401u);
  EXPECT_TRUE(sign_in(started.port, started.host, started.origin, rotated->token).has_value());
}

TEST_F(Served, ALogoutClosesOnlyThatSessionsSockets) {
  const std::string mine = cookie();
  const std::string theirs = cookie();
  auto my_socket = socket(mine);
  auto their_socket = socket(theirs);
  ASSERT_TRUE(my_socket && their_socket);
  ASSERT_TRUE(my_socket->next_text() && their_socket->next_text());
  // The DELETE carries only the first session's cookie.
  ask(RequestText{.method = "DELETE", .target = "/api/session", .host = started.host,
                  .headers = {{"Origin", started.origin}, {"Cookie", mine}}});
  EXPECT_TRUE(my_socket->closed_within(10s));
  // The other session's socket must stay open for 500 ms.
  EXPECT_FALSE(their_socket->closed_within(500ms));
}

TEST_F(Served, StoppingClosesSocketsAndTheListener) {
  const std::string key_pair = cookie();
  auto client = socket(key_pair);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->next_text().has_value());
  remote.stop();
  EXPECT_TRUE(client->closed_within(10s));
  // The listener closes soon after: a connection is refused or ends unanswered.
  bool refused = false;
  // An answer with status 0 or a failed connection counts as refused; retries for about 5 s in 50
  // ms steps.
  for (int attempt = 0; attempt < 100 && !refused; ++attempt) {
    try {
      refused = roundtrip(started.port, get("/api/session")).status == 0;
    } catch (const std::runtime_error&) {
      refused = true;
    }
    if (!refused) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(refused);
}

TEST_F(Served, ABodyTheRouteNeverReadsEndsTheConnectionAfterItsAnswer) {
  auto fd = connect_to(started.port);
  auto request = get("/api/session");
  request.body = "hello";
  // Two requests are sent at once, the first with a body that the session route does not read.
  // Only the first is answered, then the server closes the connection.
  ASSERT_TRUE(send_all(fd.get(), request.text() + get("/api/session").text()));
  EXPECT_EQ(read_reply(fd.get()).status, 200u);
  EXPECT_TRUE(closes_within(fd.get(), 5s));

  // Without a body the connection is kept for the next request.
  auto kept = connect_to(started.port);
  ASSERT_TRUE(send_all(kept.get(), get("/api/session").text() + get("/api/session").text()));
  // carry keeps bytes read past the first reply, so the second reply is parsed from them.
  std::string carry;
  EXPECT_EQ(read_reply(kept.get(), &carry).status, 200u);
  EXPECT_EQ(read_reply(kept.get(), &carry).status, 200u);
}

TEST_F(Served, Beyond256ConnectionsNewOnesCloseAtOnce) {
  // 255 silent connections (each has 10 s for its head) and a 256th that is answered, so all were
  // taken in before the next one arrives.
  std::vector<Socket> held;
  // The 255 held connections plus last make 256. The answer on last shows that all 256 were
  // accepted, so extra is the 257th.
  for (int i = 0; i < 255; ++i) held.push_back(connect_to(started.port));
  auto last = connect_to(started.port);
  ASSERT_TRUE(send_all(last.get(), get("/api/session").text()));
  ASSERT_EQ(read_reply(last.get()).status, 200u);
  auto extra = connect_to(started.port);
  EXPECT_TRUE(closes_within(extra.get(), 3s));
  // Once some go, new connections are served again.
  held.clear();
  bool served = false;
  for (int attempt = 0; attempt < 100 && !served; ++attempt) {
    served = roundtrip(started.port, get("/api/session")).status == 200;
    if (!served) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(served);
}

class Bounded : public Served {
 protected:
  // The whole request head must arrive within 300 ms.
  Bounded() : Served(http::server::Limits{.header_time = 300ms}) {}
};

TEST_F(Bounded, ASlowHeadIsCut) {
  const auto started_at = std::chrono::steady_clock::now();
  auto slow = connect_to(started.port);
  // The head lacks its final blank line, so it never completes.
  ASSERT_TRUE(send_all(slow.get(), "GET /api/session HTTP/1.1\r\nHost: " + started.host + "\r\n"));
  EXPECT_TRUE(closes_within(slow.get(), 10s));
  // Closing in under 8 s shows the 300 ms limit cut the connection.
  EXPECT_LT(std::chrono::steady_clock::now() - started_at, 8s);
  // Meanwhile a whole request is answered, and a head past 8 KiB is refused.
  EXPECT_EQ(roundtrip(started.port, get("/api/session")).status, 200u);
  auto big = get("/api/session");
  // A 9 KiB header makes the head larger than 8 KiB, which is answered with 400.
  big.headers.emplace_back("X-Filler", std::string(9 * 1024, 'x'));
  EXPECT_EQ(roundtrip(started.port, big).status, 400u);
}

}  // namespace remote_mod_server_test
