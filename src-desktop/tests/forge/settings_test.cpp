// The service addresses of network.json: host names by role, extra certificates, connection
// routes; a file that cannot be used leaves every default.

#include "forge/settings.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "forge/fifo_feeder.hpp"
#include "forge/transport.hpp"
#include "http/client.hpp"
#include "os/temp_dir.hpp"
#include "support/fake_forge.hpp"

namespace forge_settings_test {

namespace {

using forge::Network;

TEST(NetworkFile, AbsentGivesTheDefaults) {
  os_test::TempDir dir;
  EXPECT_EQ(forge::load_network(dir.path()), Network{});
  EXPECT_EQ(forge::load_network({}), Network{});
  const forge::Settings defaults;
  EXPECT_THAT(defaults.direct_picture_hosts(),
              testing::ElementsAre("github.com", "gitlab.com", "www.gravatar.com", "secure.gravatar.com",
                                   "avatars.githubusercontent.com"));
}

TEST(NetworkFile, ReadsRolesCertificatesAndRoutes) {
  auto network = forge::parse_network(R"({
    "hosts": {"githubWeb": "github.test", "githubApi": "api.github.test", "gitlab": "gitlab.test",
              "avatarWeb": "www.avatars.test", "avatarSecure": "secure.avatars.test",
              "githubAvatars": "avatars.github.test"},
    "extraCaFile": "certs/../ca.pem",
    "connectTo": {"ghe.test:443": "127.0.0.1:8443", "gitlab.test:443": "[::1]:9443", "api.github.test:443": "localhost:7443"}
  })", "/home/u/.config/app");
  ASSERT_TRUE(network) << network.error();
  const auto& s = network->forges;
  EXPECT_EQ(s.github_web_host, "github.test");
  EXPECT_EQ(s.github_api_host, "api.github.test");
  EXPECT_THAT(s.direct_picture_hosts(), testing::ElementsAre("github.test", "gitlab.test", "www.avatars.test",
                                                             "secure.avatars.test", "avatars.github.test"));
  EXPECT_EQ(network->extra_ca_file, "/home/u/.config/app/ca.pem");
  EXPECT_THAT(network->connect_to, testing::ElementsAre("api.github.test:443:localhost:7443",
                                                        "ghe.test:443:127.0.0.1:8443", "gitlab.test:443:[::1]:9443"));

  // A role left out keeps its default; an absolute certificate file stays as it is.
  auto partial = forge::parse_network(R"({"hosts": {"gitlab": "gl.test"}, "extraCaFile": "/etc/x/ca.pem"})", "/c");
  ASSERT_TRUE(partial) << partial.error();
  EXPECT_EQ(partial->forges.gitlab_host, "gl.test");
  EXPECT_EQ(partial->forges.github_web_host, "github.com");
  EXPECT_EQ(partial->extra_ca_file, "/etc/x/ca.pem");
  EXPECT_TRUE(partial->connect_to.empty());
}

TEST(NetworkFile, UnusableFileLeavesEveryDefault) {
  struct Case {
    const char* text;
    const char* reason;  // a part of the reason
  };
  const std::vector<Case> cases = {
      {"{", "line 1"},
      {R"("text")", "expected"},
      {R"({"hosts": {"githubWeb": 7}})", "string"},
      {R"({"hosts": {"githubWeb": "GitHub.com"}})", "hosts.githubWeb is not a host name"},
      {R"({"hosts": {"gitlab": "gitlab.com/evil"}})", "hosts.gitlab is not a host name"},
      {R"({"hosts": {"githubApi": ""}})", "hosts.githubApi is not a host name"},
      {R"({"extraCaFile": ""})", "extraCaFile is not a file name"},
      {R"({"connectTo": {"ghe.test": "127.0.0.1:8443"}})", "is not a host name and port"},
      {R"({"connectTo": {"ghe.test:0": "127.0.0.1:8443"}})", "is not a host name and port"},
      {R"({"connectTo": {"ghe.test:443": "127.0.0.1:65536"}})", "is not an address and port"},
      {R"({"connectTo": {"ghe.test:443": "127.0.0.1"}})", "is not an address and port"},
      {R"({"connectTo": {"ghe.test:443": "evil:1:2.3.4.5:443"}})", "is not an address and port"},
      {R"({"connectTo": {"a/b:443": "127.0.0.1:1"}})", "is not a host name and port"},
      {R"({"connectTo": {"ghe.test:443": 8443}})", "string"},
  };
  os_test::TempDir dir;
  for (const auto& c : cases) {
    auto parsed = forge::parse_network(c.text, dir.path());
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_THAT(parsed.error(), testing::HasSubstr(c.reason)) << c.text;
    // Even the valid parts of such a file are not used.
    os_test::write_text(dir.path() / "network.json", c.text);
    EXPECT_EQ(forge::load_network(dir.path()), Network{}) << c.text;
  }
  // A file that cannot be read at all.
  std::filesystem::remove(dir.path() / "network.json");
  std::filesystem::create_directory(dir.path() / "network.json");
  EXPECT_EQ(forge::load_network(dir.path()), Network{});
  std::filesystem::remove(dir.path() / "network.json");

  // A FIFO would hold the start-up that reads it; a file too large to be a routing table is no table.
  const std::string routes = R"({"connectTo": {"ghe.test:443": "127.0.0.1:8443"}})";
  {
    forge_test::FifoFeeder fifo(dir.path() / "network.json", routes);
    ASSERT_TRUE(fifo.made());
    EXPECT_EQ(forge::load_network(dir.path()), Network{});
  }
  std::filesystem::remove(dir.path() / "network.json");
  os_test::write_text(dir.path() / "network.json", routes + std::string(1024 * 1024, ' '));
  EXPECT_EQ(forge::load_network(dir.path()), Network{});
  // A link to a file is followed, as for any settings file.
  std::filesystem::remove(dir.path() / "network.json");
  os_test::write_text(dir.path() / "routes.json", routes);
  std::filesystem::create_symlink(dir.path() / "routes.json", dir.path() / "network.json");
  EXPECT_EQ(forge::load_network(dir.path()).connect_to.size(), 1u);
}

// The file's routes and certificates take a client to the fake forge under a forge's name.
TEST(NetworkFile, RoutesAClientToALocalForge) {
  test_support::FakeForge forge{test_support::Tls{}};
  forge.route({.path = "/api/v3/user", .answers = {test_support::json_answer(200, R"({"login":"ann"})")}});
  os_test::TempDir dir;
  std::filesystem::copy_file(forge.ca_file(), dir.path() / "ca.pem");
  os_test::write_text(dir.path() / "network.json",
                      R"({"extraCaFile": "ca.pem", "connectTo": {"ghe.test:443": "127.0.0.1:)" +
                          std::to_string(forge.port()) + R"("}})");
  const Network network = forge::load_network(dir.path());
  ASSERT_EQ(network.connect_to.size(), 1u);
  const http::Client client({.timeout = std::chrono::seconds(10),
                             .extra_ca_file = network.extra_ca_file,
                             .connect_to = network.connect_to});
  auto user = forge::send_json(client, {.url = "https://ghe.test/api/v3/user"}, "ghe.test");
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(user->at("login"), "ann");
  EXPECT_EQ(forge.requests().at(0).header("host"), "ghe.test");
}

}  // namespace

}  // namespace forge_settings_test
