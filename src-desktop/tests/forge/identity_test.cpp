/*
 * Tests how a forge account's identity is read: first the parsers for GitHub's GraphQL viewer,
 * GitHub's user e-mail and GitLab's user record, then forge::identity end to end against a fake
 * forge over HTTPS. The parser tests feed parsed JSON and compare either the login or the error
 * text. The wire tests route canned answers on the fake forge and then inspect the requests it
 * recorded. On GitHub the viewer query runs first, and the REST user record is asked only after it
 * succeeds; GitLab is asked once for its user record. Each TEST_F builds a fresh fixture, so
 * routes and recorded requests never carry over between tests.
 */
#include <string>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "forge/accounts.hpp"
#include "http/client.hpp"
#include "support/fake_forge.hpp"

namespace forge_identity_test {

namespace {

using forge::Identity;

// boost::json::parse throws on malformed text. Every answer fed here is well-formed JSON,
// including the top-level arrays, so a case fails through its expected value rather than through
// an exception.
boost::json::value parsed(std::string_view text) { return boost::json::parse(text); }

// The answer's reading as one line: the login and e-mail, or the error's text.
std::string shown(const std::expected<Identity, forge::ForgeError>& identity) {
  if (!identity) return identity.error().message();
  // A missing e-mail prints as (none). So "gl (none)" means the username was read but no address
  // was accepted, which keeps it apart from an error message.
  return identity->login + " " + identity->email.value_or("(none)");
}

// Only a JSON string at data.viewer.login yields a login. A number, a null viewer, null data or a
// top-level array all give the same no-viewer-login text, naming whatever host was passed in.
TEST(ForgeIdentity, ReadsTheGithubViewer) {
  struct Case {
    std::string answer;
    std::string login;
  };
  const Case cases[] = {
      {R"({"data":{"viewer":{"login":"octo"}}})", "octo"},
      {R"({"data":{"viewer":{"login":7}}})", "Could not read the ghe.test response: no viewer login"},
      {R"({"data":{"viewer":null}})", "Could not read the ghe.test response: no viewer login"},
      {R"({"data":null})", "Could not read the ghe.test response: no viewer login"},
      {R"([1])", "Could not read the ghe.test response: no viewer login"},
  };
  for (const Case& c : cases) {
    // The function takes no client, so nothing is requested. The host argument only shapes the
    // error text.
    auto login = forge::read_viewer_login(parsed(c.answer), "ghe.test");
    // The login or the message goes into one column so a single table covers both outcomes. The
    // answer text is streamed to name the failing case.
    EXPECT_EQ(login ? *login : login.error().message(), c.login) << c.answer;
  }
}

// Surrounding spaces are trimmed from the address. public_email is never consulted on GitHub: a
// null email gives nullopt even when public_email holds an address.
TEST(ForgeIdentity, ReadsTheGithubEmail) {
  EXPECT_EQ(forge::read_github_email(parsed(R"({"email":" o@x.y "})")), "o@x.y");
  EXPECT_EQ(forge::read_github_email(parsed(R"({"email":null,"public_email":"p@x.y"})")), std::nullopt);
}

// email is taken when it is accepted as an address. A value that is not accepted, as "no address"
// here, falls back to public_email. With neither present, the username still comes back with
// (none). A missing, null or non-object username gives the no-username error.
TEST(ForgeIdentity, ReadsTheGitlabUser) {
  struct Case {
    std::string answer;
    std::string identity;
  };
  const Case cases[] = {
      {R"({"username":"gl","email":"a@x.y","public_email":"p@x.y"})", "gl a@x.y"},
      {R"({"username":"gl","email":"no address","public_email":"p@x.y"})", "gl p@x.y"},
      {R"({"username":"gl"})", "gl (none)"},
      {R"({"name":"gl"})", "Could not read the gl.test response: no username"},
      {R"({"username":null})", "Could not read the gl.test response: no username"},
      {R"(["gl"])", "Could not read the gl.test response: no username"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(shown(forge::read_gitlab_user(parsed(c.answer), "gl.test")), c.identity) << c.answer;
}

// forge::identity must reject a token before opening any connection, for both forge kinds. One
// token carries a CR LF followed by a second header line; the other carries escaped high bytes.
// The empty request log at the end shows nothing reached the server.
TEST(ForgeIdentity, UnsendableTokenIsRefusedBeforeAnyRequest) {
  test_support::FakeForge server;
  forge::Settings settings;
  // ghe.test points at the live fake server, so a token that slipped through would show up in
  // requests() instead of failing on name lookup.
  settings.origins["ghe.test"] = server.origin();
  const http::Client client;
  for (const model::ForgeKind kind : {model::ForgeKind::github, model::ForgeKind::gitlab}) {
    for (const std::string token : {"ok\r\nX-Injected: 1", "t\xc3\xb6k"}) {
      auto identity = forge::identity(client, settings, "ghe.test", token, kind);
      EXPECT_EQ(shown(identity), "The token is not valid.");
    }
  }
  EXPECT_TRUE(server.requests().empty());
}

// ---- Against the fake forge over HTTPS ----

using test_support::json_answer;

// Fixture whose client trusts the fake forge's CA and routes the test host names to it. Requests
// therefore carry the real Host header while landing on the local server.
class ForgeIdentityWire : public testing::Test {
 protected:
  // github.test is marked as the public web host and api.github.test as its API host. ghe.test is
  // named in neither setting, and it is asked under /api/graphql and /api/v3/user instead.
  ForgeIdentityWire() {
    settings_.github_web_host = "github.test";
    settings_.github_api_host = "api.github.test";
  }

  // The default token tok-1 is what GithubViewerThenItsEmail expects to see in the Bearer header.
  std::expected<Identity, forge::ForgeError> ask(std::string_view host, model::ForgeKind kind,
                                                 std::string_view token = "tok-1") {
    return forge::identity(client_, settings_, host, token, kind);
  }

  // The certificate covers all four names, but connect_to below routes only three. github.test is
  // never contacted itself, because its calls go to api.github.test.
  test_support::FakeForge forge_{test_support::Tls{{"ghe.test", "github.test", "api.github.test", "gitlab.test"}}};
  // client_ is declared after forge_ so that forge_ is already constructed when its CA file and
  // connect_to entries are read here. Reordering the members would read an unbuilt object.
  http::Client client_{
      http::ClientOptions{.extra_ca_file = forge_.ca_file(),
                          .connect_to = {forge_.connect_to("ghe.test"), forge_.connect_to("api.github.test"),
                                         forge_.connect_to("gitlab.test")}}};
  forge::Settings settings_;
};

// Exactly two requests, in order: the GraphQL viewer POST, then the REST user GET. Both carry the
// same bearer token, user agent and Host.
TEST_F(ForgeIdentityWire, GithubViewerThenItsEmail) {
  forge_.route({.method = "POST",
                .path = "/api/graphql",
                .answers = {json_answer(200, R"({"data":{"viewer":{"login":"octo"}}})")}});
  forge_.route({.path = "/api/v3/user", .answers = {json_answer(200, R"({"login":"octo","email":"octo@ghe.test"})")}});
  EXPECT_EQ(shown(ask("ghe.test", model::ForgeKind::github)), "octo octo@ghe.test");

  const auto requests = forge_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  // The body is compared as parsed JSON, so key order and spacing do not matter. variables must be
  // present as an empty object.
  EXPECT_EQ(boost::json::parse(requests[0].body), parsed(R"({"query":"query { viewer { login } }","variables":{}})"));
  EXPECT_EQ(requests[1].path, "/api/v3/user");
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("authorization"), "Bearer tok-1");
    EXPECT_EQ(request.header("user-agent"), "vantrel/0.1");
    EXPECT_EQ(request.header("host"), "ghe.test");
  }
}

// For the public host the paths lose the /api prefix (/graphql and /user), and every request's
// Host is the API host rather than the web host.
TEST_F(ForgeIdentityWire, PublicGithubIsAskedAtItsApiHost) {
  forge_.route(
      {.method = "POST", .path = "/graphql", .answers = {json_answer(200, R"({"data":{"viewer":{"login":"pub"}}})")}});
  forge_.route({.path = "/user", .answers = {json_answer(200, R"({"email":null})")}});
  EXPECT_EQ(shown(ask("github.test", model::ForgeKind::github)), "pub (none)");
  for (const auto& request : forge_.requests()) EXPECT_EQ(request.header("host"), "api.github.test");
}

// The e-mail read is best effort. A 401, a 403, an HTML page or a JSON array all leave the login
// standing with (none) instead of failing the identity.
TEST_F(ForgeIdentityWire, GithubEmailThatCannotBeHadIsLeftOut) {
  forge_.route({.method = "POST",
                .path = "/api/graphql",
                .answers = {json_answer(200, R"({"data":{"viewer":{"login":"octo"}}})")}});
  for (const auto& answer : {json_answer(401, "{}"), json_answer(403, R"({"message":"no scope"})"),
                             test_support::html_page(200), json_answer(200, "[]")}) {
    forge_.route({.path = "/api/v3/user", .answers = {answer}});
    // The status is streamed so a failing round can be told apart from the others.
    EXPECT_EQ(shown(ask("ghe.test", model::ForgeKind::github)), "octo (none)") << answer.status;
  }
}

// When the viewer query fails, its failure is the result. A 401 becomes the re-add message,
// errors[0].message is shown after the host, a null viewer is a read error, and a non-JSON 502
// reports its status.
TEST_F(ForgeIdentityWire, GithubFailuresAreTheForgesWords) {
  struct Case {
    test_support::ForgeAnswer answer;
    std::string text;
  };
  const Case cases[] = {
      {json_answer(401, R"({"message":"Bad credentials"})"),
       "The token for ghe.test was refused. Add the account again."},
      {json_answer(200, R"({"errors":[{"message":"Something broke"}],"data":null})"), "ghe.test: Something broke"},
      {json_answer(200, R"({"data":{"viewer":null}})"), "Could not read the ghe.test response: no viewer login"},
      {test_support::html_page(502), "ghe.test returned HTTP 502."},
  };
  for (const Case& c : cases) {
    // Clearing the log lets each round count only its own requests, which the size check below
    // relies on.
    forge_.clear_requests();
    forge_.route({.method = "POST", .path = "/api/graphql", .answers = {c.answer}});
    EXPECT_EQ(shown(ask("ghe.test", model::ForgeKind::github)), c.text);
    // Nothing more is asked once the viewer failed.
    EXPECT_EQ(forge_.requests().size(), 1u);
  }
}

// GitLab sends the token in private-token with no authorization header. public_email is used when
// email is absent.
TEST_F(ForgeIdentityWire, GitlabUserRecord) {
  forge_.route({.path = "/api/v4/user", .answers = {json_answer(200, R"({"username":"gl","public_email":"gl@x.y"})")}});
  EXPECT_EQ(shown(ask("gitlab.test", model::ForgeKind::gitlab, "glpat-1")), "gl gl@x.y");
  const auto requests = forge_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("private-token"), "glpat-1");
  EXPECT_FALSE(requests[0].has_header("authorization"));

  // A 401 on the user record gives the refused-token text, while a 200 without username gives the
  // read error instead.
  forge_.route({.path = "/api/v4/user", .answers = {json_answer(401, "{}")}});
  EXPECT_EQ(shown(ask("gitlab.test", model::ForgeKind::gitlab)),
            "The token for gitlab.test was refused. Add the account again.");
  forge_.route({.path = "/api/v4/user", .answers = {json_answer(200, R"({"id":1})")}});
  EXPECT_EQ(shown(ask("gitlab.test", model::ForgeKind::gitlab)),
            "Could not read the gitlab.test response: no username");
}

}  // namespace

}  // namespace forge_identity_test
