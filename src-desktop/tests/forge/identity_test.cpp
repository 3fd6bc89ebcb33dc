#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "forge/accounts.hpp"
#include "http/client.hpp"
#include "support/fake_forge.hpp"

namespace {

using forge::Identity;

boost::json::value parsed(std::string_view text) { return boost::json::parse(text); }

// The answer's reading as one line: the login and e-mail, or the error's text.
std::string shown(const std::expected<Identity, forge::ForgeError>& identity) {
  if (!identity) return identity.error().message();
  return identity->login + " " + identity->email.value_or("(none)");
}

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
    auto login = forge::read_viewer_login(parsed(c.answer), "ghe.test");
    EXPECT_EQ(login ? *login : login.error().message(), c.login) << c.answer;
  }
}

TEST(ForgeIdentity, ReadsTheGithubEmail) {
  EXPECT_EQ(forge::read_github_email(parsed(R"({"email":" o@x.y "})")), "o@x.y");
  EXPECT_EQ(forge::read_github_email(parsed(R"({"email":null,"public_email":"p@x.y"})")), std::nullopt);
}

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
  for (const Case& c : cases) EXPECT_EQ(shown(forge::read_gitlab_user(parsed(c.answer), "gl.test")), c.identity) << c.answer;
}

TEST(ForgeIdentity, UnsendableTokenIsRefusedBeforeAnyRequest) {
  test_support::FakeForge server;
  forge::Settings settings;
  settings.origins["ghe.test"] = server.origin();
  const http::Client client;
  for (const model::ForgeKind kind : {model::ForgeKind::github, model::ForgeKind::gitlab}) {
    for (const std::string token : {"ok\r\nX-Injected: 1", "", "t\xc3\xb6k"}) {
      auto identity = forge::identity(client, settings, "ghe.test", token, kind);
      EXPECT_EQ(shown(identity), "The token is not valid.");
    }
  }
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
