#pragma once

// The application with its commands, a data folder of its own and the fake forge over HTTPS as
// ghe.test, gitlab.test and the public GitHub service (github.test, answering at
// api.github.test). Each host knows one good token ("good-token"): a GitHub viewer "octo" with the
// address octo@<host>, a GitLab user "gl"; any other token is refused with 401.

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/app_fixture.hpp"
#include "commands/core.hpp"
#include "commands/register.hpp"
#include "commands/router.hpp"
#include "http/client.hpp"
#include "support/fake_forge.hpp"

namespace commands_test {

class AccountCommands : public ::testing::Test {
 protected:
  AccountCommands() {
    register_all(*router_);
    core_->http = std::make_shared<const http::Client>(
        http::ClientOptions{.timeout = std::chrono::seconds(10),
                            .extra_ca_file = forge_.ca_file(),
                            .connect_to = {forge_.connect_to("ghe.test"), forge_.connect_to("api.github.test"),
                                           forge_.connect_to("gitlab.test")}});
    core_->forges.github_web_host = "github.test";
    core_->forges.github_api_host = "api.github.test";
    fixture_.app().manage(core_);
    serve_github("/api", "/api/v3", "ghe.test");
    serve_github("", "", "github.test");
    forge_.route({.path = "/api/v4/user", .handler = [this](const test_support::ForgeRequest& request) {
                    if (request.header("private-token") != token_) return test_support::json_answer(401, "{}");
                    return test_support::json_answer(200, R"({"username":"gl","email":"gl@gitlab.test"})");
                  }});
  }

  // The viewer's login from now on.
  void rename_viewer(std::string login) { *login_ = std::move(login); }

  std::string call(const std::string& command, const boost::json::object& body = {}) {
    commands_test::Call c(command, boost::json::serialize(body));
    EXPECT_TRUE(router_->dispatch(fixture_.app(), c.invocation)) << command;
    auto got = c.get().answer;
    if (!got) return "error " + std::string(got.error().as_string());
    return "ok " + boost::json::serialize(*got);
  }

  std::filesystem::path account_file(const std::string& host) const {
    return core_->data_dir / "forge" / (host + ".json");
  }
  static mode_t mode_of(const std::filesystem::path& path) {
    struct stat entry {};
    if (::lstat(path.c_str(), &entry) != 0) return 0;
    return entry.st_mode & 07777;
  }
  static ino_t inode_of(const std::filesystem::path& path) {
    struct stat entry {};
    if (::lstat(path.c_str(), &entry) != 0) return 0;
    return entry.st_ino;
  }

  commands_test::AppFixture fixture_;
  test_support::FakeForge forge_{test_support::Tls{{"ghe.test", "api.github.test", "gitlab.test"}}};
  std::shared_ptr<commands::Core> core_ =
      std::make_shared<commands::Core>(fixture_.folder() / "data", std::vector<std::string>{});
  std::shared_ptr<commands::Router> router_ = std::make_shared<commands::Router>();
  std::string token_ = "good-token";

 private:
  // A GitHub host whose GraphQL endpoint is "<graphql>/graphql" and REST base `rest`.
  void serve_github(const std::string& graphql, const std::string& rest, const std::string& host) {
    forge_.route(
        {.method = "POST", .path = graphql + "/graphql", .handler = [this](const test_support::ForgeRequest& request) {
           if (request.header("authorization") != "Bearer " + token_)
             return test_support::json_answer(401, R"({"message":"Bad credentials"})");
           boost::json::object viewer{{"login", *login_}};
           return test_support::json_answer(
               200, boost::json::serialize(boost::json::object{{"data", {{"viewer", viewer}}}}));
         }});
    forge_.route({.path = rest + "/user", .handler = [this, host](const test_support::ForgeRequest& request) {
                    if (request.header("authorization") != "Bearer " + token_)
                      return test_support::json_answer(401, "{}");
                    return test_support::json_answer(200, R"({"email":"octo@)" + host + R"("})");
                  }});
  }

  std::shared_ptr<std::string> login_ = std::make_shared<std::string>("octo");
};

}  // namespace commands_test
