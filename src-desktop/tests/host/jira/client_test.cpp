// The REST client and the project reads against a fake Jira site over HTTPS.

#include "host/jira/client.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "os/temp_dir.hpp"

#include "base/clock.hpp"
#include "host/jira/issues.hpp"
#include "http/client.hpp"
#include "support/fake_forge.hpp"

namespace host_jira_client_test {

namespace {

namespace fs = std::filesystem;
namespace jira = host::jira;
using namespace std::chrono_literals;
using test_support::ForgeAnswer;
using test_support::json_answer;

class Site : public ::testing::Test {
 protected:
  Site()
      : client({.timeout = 2s, .extra_ca_file = site.ca_file(),
                .connect_to = {site.connect_to("acme.test"), site.connect_to("dc.test")}}) {}


  std::expected<boost::json::value, jira::JiraError> myself(model::JiraKind kind, jira::Credentials credentials) {
    const std::string host = kind == model::JiraKind::cloud ? "acme.test" : "dc.test";
    return jira::send_json(client, jira::request(kind, credentials, jira::api_address("https://" + host, kind, "myself")),
                           host, "The account");
  }

  test_support::FakeForge site{test_support::Tls{{"acme.test", "dc.test"}}};
  http::Client client;
  os_test::TempDir temp;
  fs::path dir = temp.path();
};

TEST_F(Site, AuthenticatesByTheSitesKind) {
  site.route({.path = "/rest/api/3/myself", .answers = {json_answer(200, R"({"displayName":"Ann"})")}});
  site.route({.path = "/rest/api/2/myself", .answers = {json_answer(200, R"({"name":"bob"})")}});
  ASSERT_TRUE(myself(model::JiraKind::cloud, {"tok", "ann@acme.test"}));
  ASSERT_TRUE(myself(model::JiraKind::cloud, {"tok", std::nullopt}));
  ASSERT_TRUE(myself(model::JiraKind::data_center, {"pat", "ignored@x"}));
  const auto requests = site.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("authorization"), "Basic YW5uQGFjbWUudGVzdDp0b2s=");  // ann@acme.test:tok
  EXPECT_EQ(requests[1].header("authorization"), "Basic OnRvaw==");                  // :tok
  EXPECT_EQ(requests[2].header("authorization"), "Bearer pat");
  EXPECT_EQ(requests[0].header("user-agent"), "vantrel/0.1");
  EXPECT_EQ(requests[0].header("accept"), "application/json");
}

TEST_F(Site, EveryAnswerBecomesItsText) {
  const std::string too_long = R"({"message":")" + std::string(10, ' ') + R"("})";
  struct Case {
    const char* name;
    ForgeAnswer answer;
    std::string says;
  };
  const Case cases[] = {
      {"401 with a JSON body", json_answer(401, R"({"errorMessages":["secret detail"]})"),
       "The Jira token for acme.test was refused. Connect the account again."},
      {"404", json_answer(404, "{}"), "The account does not exist, or the account cannot see it."},
      {"500 with errorMessages", json_answer(500, R"({"errorMessages":[" Broken "],"message":"other"})"),
       "acme.test returned HTTP 500:  Broken "},
      {"500 with a numeric first message", json_answer(500, R"({"errorMessages":[5],"message":"Down"})"),
       "acme.test returned HTTP 500: Down"},
      {"500 with empty errorMessages", json_answer(500, R"({"errorMessages":[],"message":"Down"})"),
       "acme.test returned HTTP 500: Down"},
      {"503 with blank message", json_answer(503, too_long), "acme.test returned HTTP 503."},
      {"503 HTML", test_support::html_page(503), "acme.test returned HTTP 503."},
      {"200 HTML", {.status = 200, .headers = {{"Content-Type", "text/html"}}, .body = "<html></html>"},
       "Could not read the acme.test response: "},
      {"302", {.status = 302, .headers = {{"Location", "https://acme.test/login"}}}, "acme.test returned HTTP 302."},
      {"empty 200", {.status = 200}, "Could not read the acme.test response: "},
      {"no answer", {.close_without_answer = true}, "acme.test could not be reached."},
      {"silence", {.status = 200, .body = "{}", .delay = 3s}, "acme.test could not be reached."},
  };
  for (const auto& c : cases) {
    site.clear_routes();
    site.route({.path = "/rest/api/3/myself", .answers = {c.answer}});
    const auto answer = myself(model::JiraKind::cloud, {"tok", "ann@acme.test"});
    ASSERT_FALSE(answer.has_value()) << c.name;
    EXPECT_EQ(answer.error().message().rfind(c.says, 0), 0u) << c.name << ": " << answer.error().message();
  }
  for (const auto& request : site.requests()) EXPECT_EQ(request.path, "/rest/api/3/myself") << "a redirect is not followed";
}

TEST_F(Site, CloudProjectsArePagedUntilTheLastPage) {
  site.route({.path = "/rest/api/3/project/search",
              .parameters = {{"startAt", "0"}},
              .answers = {json_answer(200, R"({"values":[{"key":"AB"},{"key":"CD","projectKeys":["OLD"]}],"isLast":false})")}});
  site.route({.path = "/rest/api/3/project/search",
              .parameters = {{"startAt", "2"}},
              .answers = {json_answer(200, R"({"values":[{"key":"AB"},{"key":"EF"}]})")}});
  const model::JiraAccount account{"acme.test", "https://acme.test", model::JiraKind::cloud, "Ann", {}};
  const auto keys = jira::projects(client, account, {"tok", "a@b"});
  ASSERT_TRUE(keys.has_value()) << keys.error().message();
  EXPECT_EQ(*keys, (std::vector<std::string>{"AB", "CD", "EF", "OLD"}));
  const auto requests = site.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].query, "startAt=2&maxResults=100&status=live&status=archived&expand=projectKeys");

  site.clear_routes();
  site.route({.path = "/rest/api/3/project/search", .answers = {json_answer(200, R"({"values":[],"isLast":false})")}});
  EXPECT_TRUE(jira::projects(client, account, {"tok", "a@b"})->empty()) << "an empty page ends the read";
  site.clear_routes();
  site.route({.path = "/rest/api/3/project/search", .answers = {json_answer(200, R"({"values":{}})")}});
  EXPECT_EQ(jira::projects(client, account, {"tok", "a@b"}).error().message(),
            "Could not read the acme.test response: no project list");
}

TEST_F(Site, DataCenterProjectsComeInOneAnswer) {
  site.route({.path = "/rest/api/2/project", .answers = {json_answer(200, R"([{"key":"ZZ"},{"key":"AA"}])")}});
  const model::JiraAccount account{"dc.test", "https://dc.test", model::JiraKind::data_center, "bob", {}};
  EXPECT_EQ(jira::projects(client, account, {"pat", {}}), (std::vector<std::string>{"AA", "ZZ"}));
  EXPECT_EQ(site.requests().at(0).query, "includeArchived=true&expand=projectKeys");
}

TEST_F(Site, ASyncFetchesOnlyAccountsThatAreDue) {
  base::ManualClock clock;
  const auto now = jira::now_seconds(clock);
  const model::JiraAccount recent{"acme.test", "https://acme.test", model::JiraKind::cloud, "Ann", {}};
  const model::JiraAccount future{"dc.test", "https://dc.test", model::JiraKind::data_center, "bob", {}};
  ASSERT_TRUE(jira::save(dir, recent, {"tok", "a@b"}, now - 10));
  ASSERT_TRUE(jira::save(dir, future, {"pat", {}}, now + 1000));
  site.route({.path = "/rest/api/2/project", .answers = {json_answer(200, R"([{"key":"DC"}])")}});
  ASSERT_TRUE(jira::sync_projects(dir, client, clock));
  ASSERT_EQ(site.requests().size(), 1u) << "the account checked 10 s ago is not fetched";
  const auto accounts = jira::list(dir);
  EXPECT_EQ((*accounts)[1].projects, std::vector<std::string>{"DC"});
  EXPECT_FALSE((*accounts)[0].projects.has_value());

  // An hour later the cloud site fails: its check time is recorded, its list stays.
  clock.advance(std::chrono::hours(1));
  site.route({.path = "/rest/api/3/project/search", .answers = {json_answer(500, "{}")}});
  ASSERT_TRUE(jira::sync_projects(dir, client, clock));
  const auto stored = jira::read(jira::path_for(dir, "acme.test"));
  EXPECT_EQ(stored->second.projects_checked, now + 3600);
  EXPECT_FALSE(stored->second.projects.has_value());
}

}  // namespace

}  // namespace host_jira_client_test
