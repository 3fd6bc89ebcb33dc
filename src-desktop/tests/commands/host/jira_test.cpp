// The Jira commands through the router, against a fake Jira site over HTTPS and real account files.

#include "commands/host/jira.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "commands/app_fixture.hpp"
#include "commands/core.hpp"
#include "commands/register.hpp"
#include "commands/router.hpp"
#include "host/jira/accounts.hpp"
#include "http/client.hpp"
#include "support/fake_forge.hpp"

namespace commands_host_jira_test {

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using commands_test::Call;
using test_support::json_answer;

class JiraCommands : public ::testing::Test {
 protected:
  JiraCommands() {
    commands::register_all(*router_);
    core_->http = std::make_shared<const http::Client>(http::ClientOptions{
        .timeout = 2s, .extra_ca_file = site_.ca_file(),
        .connect_to = {site_.connect_to("acme.test"), site_.connect_to("dc.test")}});
    fixture_.app().manage(core_);
    site_.route({.path = "/rest/api/3/myself", .answers = {json_answer(200, R"({"displayName":" Ann "})")}});
    site_.route({.path = "/rest/api/3/project/search",
                 .answers = {json_answer(200, R"({"values":[{"key":"AB"}],"isLast":true})")}});
    site_.route({.path = "/rest/api/2/myself", .answers = {json_answer(200, R"({"name":"bob"})")}});
    site_.route({.path = "/rest/api/2/project", .answers = {json_answer(503, "<html>down</html>")}});
  }

  json::value call(const std::string& command, std::string_view args = "{}") {
    Call c(command, args);
    EXPECT_TRUE(router_->dispatch(fixture_.app(), c.invocation)) << command;
    const auto answer = c.get().answer;
    return answer ? *answer : answer.error();
  }
  fs::path file(const std::string& host) const { return host::jira::path_for(core_->data_dir, host); }

  test_support::FakeForge site_{test_support::Tls{{"acme.test", "dc.test"}}};
  commands_test::AppFixture fixture_;
  std::shared_ptr<commands::Core> core_ = std::make_shared<commands::Core>(fixture_.folder() / "data",
                                                                           std::vector<std::string>{});
  std::shared_ptr<commands::Router> router_ = std::make_shared<commands::Router>();
};

TEST_F(JiraCommands, AddingACloudSiteStoresItWithItsProjects) {
  const auto added = call("add_jira_account",
                          R"({"kind":"cloud","baseUrl":" https://ACME.test/ ","email":" ann@acme.test ","token":" tok "})");
  EXPECT_EQ(json::serialize(added),
            R"({"host":"acme.test","baseUrl":"https://acme.test","kind":"cloud","login":"Ann","projects":["AB"]})");
  const auto stored = host::jira::read(file("acme.test"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->second.token, "tok");
  EXPECT_EQ(stored->second.email, "ann@acme.test");
  EXPECT_GT(stored->second.projects_checked, 0);
  struct stat info{};
  ASSERT_EQ(::stat(file("acme.test").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(json::serialize(call("list_jira_accounts")), "[" + json::serialize(added) + "]");

  // Right after the add, a sync asks nothing and answers the list.
  site_.clear_requests();
  EXPECT_EQ(json::serialize(call("sync_jira_projects")), "[" + json::serialize(added) + "]");
  EXPECT_TRUE(site_.requests().empty());
}

TEST_F(JiraCommands, ADataCenterSiteWithoutProjectsIsStillAdded) {
  const auto added = call("add_jira_account", R"({"kind":"data_center","baseUrl":"https://dc.test","token":"pat"})");
  EXPECT_EQ(json::serialize(added),
            R"({"host":"dc.test","baseUrl":"https://dc.test","kind":"data_center","login":"bob","projects":null})");
  const auto stored = host::jira::read(file("dc.test"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(stored->second.email.has_value());
  EXPECT_EQ(site_.requests().at(0).header("authorization"), "Bearer pat");
}

TEST_F(JiraCommands, AFailedAddWritesNothingAndSaysWhy) {
  site_.route({.path = "/rest/api/3/myself", .answers = {json_answer(401, R"({"message":"no"})")}});
  struct Case {
    const char* args;
    std::string says;
    std::size_t requests;
  };
  const Case cases[] = {
      {R"({"kind":"cloud","baseUrl":"https://acme.test","email":"a@b","token":"  "})", "The token is empty.", 0},
      {R"({"kind":"cloud","baseUrl":"https://acme.test","token":"  "})", "The token is empty.", 0},
      {R"({"kind":"cloud","baseUrl":"https://acme.test","email":"a@b","token":"t\u0001k"})", "The token is not valid.", 0},
      {R"({"kind":"cloud","baseUrl":"https://acme.test","email":"a@b","token":"tök"})", "The token is not valid.", 0},
      {R"({"kind":"cloud","baseUrl":"https://acme.test","email":"  ","token":"tok"})",
       "Jira Cloud needs the email of the Atlassian account.", 0},
      {R"({"kind":"cloud","baseUrl":"http://acme.test","email":"a@b","token":"tok"})",
       "Enter an HTTPS site URL without a login, query, or fragment.", 0},
      {R"({"kind":"cloud","baseUrl":"https://acme.test","email":"a@b","token":"secret-token"})",
       "The Jira token for acme.test was refused. Connect the account again.", 1},
  };
  for (const auto& c : cases) {
    site_.clear_requests();
    const auto answer = call("add_jira_account", c.args);
    EXPECT_EQ(answer, json::value(c.says)) << c.args;
    EXPECT_EQ(site_.requests().size(), c.requests) << c.args;
  }
  EXPECT_FALSE(fs::exists(core_->data_dir / "jira"));
  // A "kind" outside the two names is refused by the router.
  EXPECT_TRUE(call("add_jira_account", R"({"kind":"server","baseUrl":"https://acme.test","token":"t"})").is_string());
  EXPECT_TRUE(site_.requests().size() <= 1u);
}

TEST_F(JiraCommands, ReadsAnIssueOfAConnectedSite) {
  ASSERT_TRUE(call("add_jira_account", R"({"kind":"cloud","baseUrl":"https://acme.test","email":"a@b","token":"tok"})")
                  .is_object());
  site_.route({.path = "/rest/api/3/issue/AB-7",
               .parameters = {{"fields", "summary,status,issuetype,assignee,priority,updated"}},
               .answers = {json_answer(200, R"({"fields":{"summary":"Fix","updated":"2024-03-05T10:20:30Z"}})")}});
  site_.route({.path = "/rest/api/3/issue/AB-8", .answers = {json_answer(200, R"({"key":"AB-8"})")}});
  EXPECT_EQ(json::serialize(call("get_jira_issue", R"({"host":"acme.test","key":"AB-7"})")),
            R"({"key":"AB-7","summary":"Fix","issueType":"","status":"","statusCategory":"unknown",)"
            R"("assignee":null,"priority":null,"updated":1709634030,"url":"https://acme.test/browse/AB-7"})");
  EXPECT_EQ(call("get_jira_issue", R"({"host":"acme.test","key":"AB-8"})"),
            json::value("Could not read the acme.test response: no fields for AB-8"));
  EXPECT_EQ(call("get_jira_issue", R"({"host":"acme.test","key":"AB-9"})"),
            json::value("AB-9 does not exist, or the account cannot see it."));
  EXPECT_EQ(call("get_jira_issue", R"({"host":"acme.test","key":" AB-9"})"),
            json::value(R"(" AB-9" is not an issue key.)"));
  EXPECT_EQ(call("get_jira_issue", R"({"host":"other.test","key":"bad"})"),
            json::value("No Jira account for other.test. Connect one in Settings."));
  EXPECT_EQ(call("get_jira_issue", R"({"host":"Acme.test","key":"AB-7"})"),
            json::value(R"("Acme.test" is not a host name.)"));
}

TEST_F(JiraCommands, RemovingTwiceSucceeds) {
  ASSERT_TRUE(call("add_jira_account", R"({"kind":"data_center","baseUrl":"https://dc.test","token":"pat"})")
                  .is_object());
  EXPECT_TRUE(call("remove_jira_account", R"({"host":"dc.test"})").is_null());
  EXPECT_TRUE(call("remove_jira_account", R"({"host":"dc.test"})").is_null());
  EXPECT_FALSE(fs::exists(file("dc.test")));
  EXPECT_EQ(call("remove_jira_account", R"({"host":" dc.test"})"), json::value(R"(" dc.test" is not a host name.)"));
  EXPECT_EQ(json::serialize(call("list_jira_accounts")), "[]");
}

}  // namespace

}  // namespace commands_host_jira_test
