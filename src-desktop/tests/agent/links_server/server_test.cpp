// The links server's frame over real sockets: who a bearer token names, the route table, the body
// checks in their order and their plain-text refusals, and what a broken or slow client gets.

#include <gtest/gtest.h>

#include <thread>

#include <boost/json/parse.hpp>

#include "agent/services/agent_services.hpp"
#include "links_fixture.hpp"

namespace agent_links_server_server_test {

namespace {

using namespace links_test;

// The exact JSON body of every 401 refusal. The token cases and the body-order cases compare
// against it whole.
const std::string invalid_token = R"({"error":"The session token is not valid."})";

// Each test starts with one stored link, pull request 7, under thread-1. So a good /list for
// thread-1 returns one entry and a /list for any other thread returns none.
class Frame : public LinksTest {
 protected:
  Frame() {
    // The static_cast does no check, so it relies on the fixture's links service being a
    // MemoryLinks. Seeding the store directly lets the route tests see data without first sending
    // POST /link.
    auto& memory = static_cast<MemoryLinks&>(*links);
    agent::model::ThreadPullRequest entry;
    entry.number = 7;
    entry.title = "Seven";
    entry.url = "https://github.com/o/r/pull/7";
    // block_on waits for the add to finish, so the entry exists before any test sends a request.
    block_on(memory.add("thread-1", {entry}));
  }

  // Each request is sent to the session's own port as one raw string, so header spelling and
  // spacing reach the server exactly as written.
  Response send(const Launched& session, std::string_view raw) { return roundtrip(session.port, raw); }
};

TEST_F(Frame, ABearerTokenNamesItsSessionAndNothingElseDoes) {
  const auto session = launch("thread-1", worktree.path());
  // The token is 64 characters, and the "same length" and "cut short" cases below are built from
  // that length.
  ASSERT_EQ(session.token.size(), 64u);

  struct Case {
    std::string_view name;
    std::string authorization;  // the whole header line, or none
    int status;
  };
  // Only the exact word "Bearer" followed by the whole token passes, with spaces and tabs around
  // the token trimmed. For example, the second case has four spaces before the token and " \t"
  // after it and still gets 200, while "bearer" in lower case gets 401.
  const Case cases[] = {
      {"the scheme word, one space, the token", "Authorization: Bearer " + session.token, 200},
      {"white space around the token", "Authorization: Bearer    " + session.token + " \t", 200},
      {"the scheme word in lower case", "Authorization: bearer " + session.token, 401},
      {"only the scheme word", "Authorization: Bearer", 401},
      {"the scheme word and spaces", "Authorization: Bearer    ", 401},
      {"another token of the same length", "Authorization: Bearer " + std::string(64, 'a'), 401},
      {"the token cut short", "Authorization: Bearer " + session.token.substr(0, 63), 401},
      {"no header", "", 401},
  };
  // With Connection: close each case gets its own connection, and the roundtrip ends when the
  // server closes it.
  for (const auto& c : cases) {
    std::string raw = "GET /list HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    // An empty authorization string sends the request with no Authorization header at all.
    if (!c.authorization.empty()) raw += c.authorization + "\r\n";
    raw += "\r\n";
    const auto got = send(session, raw);
    EXPECT_EQ(got.status, c.status) << c.name;
    // Every refusal carries the same JSON body and content type, whether the header is missing,
    // malformed or holds the wrong token.
    if (c.status == 401) {
      EXPECT_EQ(got.body, invalid_token) << c.name;
      EXPECT_EQ(got.header("content-type"), "application/json") << c.name;
    }
  }

  // A token in the query is no token.
  const auto queried = send(session, request("GET", "/list?token=" + session.token, std::nullopt));
  // A valid token in the query string is ignored, and the request is refused like one with no
  // header.
  EXPECT_EQ(queried.status, 401);
  EXPECT_EQ(queried.body, invalid_token);
}

TEST_F(Frame, ANewLaunchOfAThreadRetiresItsOldTokenAndEachTokenKeepsItsThread) {
  const auto first = launch("thread-1", worktree.path());
  const auto other = launch("thread-2", worktree.path());
  const auto second = launch("thread-1", worktree.path());
  // Both launches report the same URL. There is one shared server, and sessions are told apart
  // only by their tokens.
  EXPECT_EQ(first.url, second.url) << "one server for every session";
  EXPECT_NE(first.token, second.token);

  // After thread-1 is launched again, its first token gets 401 on the same server.
  EXPECT_EQ(send(second, request("GET", "/list", first.token)).status, 401);
  const auto own = send(second, request("GET", "/list", second.token));
  ASSERT_EQ(own.status, 200);
  // The new token still sees the seeded entry, so thread-1 keeps its links across a relaunch.
  EXPECT_EQ(boost::json::parse(own.body).at("pullRequests").as_array().size(), 1u);
  // Thread-2's token still works after thread-1's relaunch, so retiring a token touches only the
  // thread that was relaunched.
  const auto others = send(second, request("GET", "/list", other.token));
  ASSERT_EQ(others.status, 200);
  EXPECT_EQ(others.body, R"({"pullRequests":[]})") << "thread-2 has no links of its own";
}

TEST_F(Frame, PathsAreExactAndMethodsBelongToThem) {
  const auto session = launch("thread-1", worktree.path());
  struct Case {
    std::string_view method;
    std::string_view target;
    int status;
  };
  // Each case differs from a real route in one respect: a trailing slash, a bare /html, the root,
  // or a known path with another method. Unknown paths give 404, and known paths with the wrong
  // method give 405.
  for (const Case c : {Case{"POST", "/link/", 404}, Case{"GET", "/html", 404}, Case{"GET", "/", 404},
                       Case{"GET", "/link", 405}, Case{"POST", "/list", 405}, Case{"DELETE", "/device/close", 405}}) {
    const auto got = send(session, request(c.method, c.target, session.token));
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.target;
    // Routing refusals carry an empty body and no content type, unlike the token refusal with its
    // JSON body.
    EXPECT_EQ(got.body, "") << c.method << " " << c.target;
    EXPECT_FALSE(got.header("content-type")) << c.method << " " << c.target;
  }
}

TEST_F(Frame, BodiesAreCheckedBeforeTheTokenInTheFrameworkOrder) {
  const auto session = launch("thread-1", worktree.path());
  struct Case {
    std::string_view name;
    std::string_view target;
    std::string body;
    std::string_view content_type;
    std::optional<std::string> token;
    int status;
    std::string_view starts;
  };
  // The cases fix the check order: content type (415), then JSON parse (400), then shape (422),
  // then token (401). The second case has a bad token yet gets 400, so parsing comes before the
  // token check. The last case has a good body and a bad token and gets 401; its content type with
  // a charset parameter still counts as JSON.
  const Case cases[] = {
      {"JSON sent as plain text, with a valid token", "/link", R"({"url":"https://github.com/o/r/pull/7"})",
       "text/plain", session.token, 415, "Expected request with `Content-Type: application/json`"},
      {"not JSON, with a bad token", "/link", "{\"url\":", "application/json", "nope", 400,
       "Failed to parse the request body as JSON"},
      {"a missing key", "/link", R"({"title":"x"})", "application/json", session.token, 422,
       "Failed to deserialize the JSON body into the target type"},
      {"a key given twice", "/unlink", R"({"url":"a","url":"b"})", "application/json", session.token, 422,
       "Failed to deserialize the JSON body into the target type"},
      {"an array that is too long", "/device/open", R"(["id",true,3])", "application/json", session.token, 422,
       "Failed to deserialize the JSON body into the target type"},
      {"a capitalised appearance", "/html/preview", R"({"html":"<p>","appearance":"Dark"})", "application/json",
       session.token, 422, "Failed to deserialize the JSON body into the target type"},
      {"a null height", "/html/render", R"({"html":"<p>","title":"t","height":null})", "application/json",
       session.token, 422, "Failed to deserialize the JSON body into the target type"},
      {"a good body with a bad token", "/unlink", R"({"url":"x"})", "application/json; charset=utf-8", "nope", 401,
       invalid_token},
  };
  for (const auto& c : cases) {
    const auto got = send(session, request("POST", c.target, c.token, c.body, c.content_type));
    EXPECT_EQ(got.status, c.status) << c.name;
    // Only the start of the body is compared, because the framework's messages go on with details.
    EXPECT_TRUE(got.body.starts_with(c.starts)) << c.name << ": " << got.body;
  }

  // The shape's name is the body type's.
  const auto shaped = send(session, request("POST", "/link", session.token, "7"));
  EXPECT_NE(shaped.body.find("struct LinkBody"), std::string::npos) << shaped.body;
}

TEST_F(Frame, OnlyTheHtmlRoutesTakeFourMebibytes) {
  const auto session = launch("thread-1", worktree.path());
  // The body holds 3 × 1024 × 1024 = 3,145,728 x's plus the wrapping keys. That is under 4 MiB but
  // over the limit of the non-html routes.
  const std::string three_mib = R"({"html":")" + std::string(3 * 1024 * 1024, 'x') + R"(","title":"t","height":100})";
  // Accepted by the frame: the token is the next check.
  const auto html = send(session, request("POST", "/html/render", "nope", three_mib));
  // A 401 rather than 413 shows the size check let the body through.
  EXPECT_EQ(html.status, 401);
  const auto device = send(session, request("POST", "/device/open", "nope", three_mib));
  // The same body on /device/open gets 413 with the buffering message, so that route's limit is
  // below 3 MiB.
  EXPECT_EQ(device.status, 413);
  EXPECT_TRUE(device.body.starts_with("Failed to buffer the request body")) << device.body;

  // Over 4 MiB, also sent in chunks without a declared length.
  const std::string five_mib(5 * 1024 * 1024, ' ');
  // 5 MiB of spaces is over even the html limit, and the 413 comes before the body would be
  // parsed.
  EXPECT_EQ(send(session, request("POST", "/html/preview", session.token, five_mib)).status, 413);
  std::string chunked =
      "POST /link HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Each chunk is 0x100000 = 1,048,576 bytes, with "100000" as its hex size line. Three chunks
  // make 3 MiB with no Content-Length, so /link enforces its limit while streaming, not only from
  // a declared length.
  for (int i = 0; i < 3; ++i) chunked += "100000\r\n" + std::string(0x100000, ' ') + "\r\n";
  chunked += "0\r\n\r\n";
  EXPECT_EQ(send(session, chunked).status, 413);
}

TEST_F(Frame, BrokenAndSlowClientsAreLetGo) {
  // A 300 ms limit on reading a request, so the slow case below ends quickly.
  services({.request_read = 300ms});
  const auto session = launch("thread-1", worktree.path());

  // Bytes that form no request line get 400 with an empty body.
  const auto garbage = send(session, "\x01\x02 not http at all\r\n\r\n");
  EXPECT_EQ(garbage.status, 400);
  EXPECT_EQ(garbage.body, "");

  // Half a request head, then silence: the server closes without answering.
  const auto started = std::chrono::steady_clock::now();
  // The client would wait up to 5 s. The server's 300 ms limit must end the connection first, so
  // status 0 (no response read) must arrive in under 3 s.
  const auto slow = roundtrip(session.port, "GET /list HTTP/1.1\r\nHost: 127.0.0.1\r\n", 5s);
  EXPECT_EQ(slow.status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

  // Meanwhile and afterwards the server serves, and a kept connection serves twice.
  std::string twice = "GET /list HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + session.token + "\r\n\r\n";
  twice += request("GET", "/list", session.token);
  const std::string both = roundtrip_all(session.port, twice, 5s);
  EXPECT_TRUE(both.starts_with("HTTP/1.1 200")) << both;
  // Searching from position 1 skips the first status line, so a second "HTTP/1.1 200" proves two
  // responses came on one connection.
  EXPECT_NE(both.find("HTTP/1.1 200", 1), std::string::npos) << both;
  // A fresh connection is still served after the slow client was dropped.
  EXPECT_EQ(send(session, request("GET", "/list", session.token)).status, 200);
}

TEST_F(Frame, LaunchesAtTheSameMomentShareOneServer) {
  services();
  // Four launches on four threads race to start the server at the same moment.
  std::vector<Launched> launched(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < launched.size(); ++i)
    threads.emplace_back([&, i] {
      // Each thread sets the links service on the launcher itself before asking for a server.
      agents->launcher.set_thread_links(links);
      auto declared = runtime.block_on(agents->launcher.links_server("thread-" + std::to_string(i), worktree.path()));
      // If a launch fails, its url stays empty and the equality check below fails, because every
      // url must match the first.
      if (declared)
        for (const auto& [name, value] : declared->env)
          if (name == "VANTREL_LINKS_URL") launched[i].url = value;
    });
  for (auto& thread : threads) thread.join();
  // All four URLs being equal means only one server was started.
  for (const auto& one : launched) EXPECT_EQ(one.url, launched[0].url);
  EXPECT_TRUE(launched[0].url.starts_with("http://127.0.0.1:")) << launched[0].url;
}

TEST_F(Frame, TheServerStartsOnlyOnceItHasItsServices) {
  // This server is built from the runtime alone, with no services set up through the fixture.
  agent::links_server::LinksServer lone(runtime);
  // ensure returns this error string instead of starting a server.
  EXPECT_EQ(lone.ensure(links), std::unexpected(std::string("The links server is not available.")));
}

}  // namespace

}  // namespace agent_links_server_server_test
