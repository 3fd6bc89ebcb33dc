// The searches against a fake forge on 127.0.0.1 speaking GitHub's and GitLab's wire format.

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "forge/print.hpp"

#include "forge/repositories.hpp"
#include "support/fake_forge.hpp"

namespace forge_search_test {

namespace {

using namespace std::chrono_literals;
using model::HostedRepository;
using model::RepositorySearchError;
using model::RepositorySearchInput;
using model::RepositorySearchReason;
using Reason = RepositorySearchReason;
using test_support::FakeForge;
using test_support::ForgeAnswer;
using test_support::GithubRepo;
using test_support::GitlabProject;

// Tests repository listing and search against a local fake forge that answers in GitHub's and
// GitLab's formats. The fixture fills the fake with one GitHub account of 122 repositories and one
// GitLab account of 62 projects. It also maps the test hosts to the fake's origin and wraps
// search_github and search_gitlab with a shared client, settings and manual clock. Each test makes
// calls and checks the returned page or error. It then reads the requests the fake recorded to pin
// down paths, queries and headers. A last test closes a loopback port to check connection
// failures.
constexpr const char* github_token = "ghp_s3cr3t-github-token";
constexpr const char* gitlab_token = "glpat-s3cr3t-gitlab-token";

class ForgeSearch : public testing::Test {
 protected:
  ForgeSearch() {
    settings_.github_web_host = "github.test";
    settings_.github_api_host = "api.github.test";
    // github.test itself is not mapped: searches on it go to api.github.test, its API host, which
    // is.
    settings_.origins = {{"api.github.test", forge_.origin()}, {"ghe.test", forge_.origin()}, {"gl.test", forge_.origin()}};
    std::vector<GithubRepo> repos;
    // Owners alternate, so repo-0 is octo's and repo-1 is Team.X's; the third field is true when i
    // is a multiple of 3, which makes repo-0 private. With the two below there are 122
    // repositories: pages of 50, 50 and 22.
    for (int i = 0; i < 120; ++i) repos.push_back({i % 2 == 0 ? "octo" : "Team.X", "repo-" + std::to_string(i), i % 3 == 0});
    repos.push_back({"octo", "hello-world", false});
    repos.push_back({"someone", "hello-world", true});
    forge_.github_account(github_token, repos);
    std::vector<GitlabProject> projects;
    // Sixty projects in the nested namespace plus two more make 62: a first page of 50 and a
    // second of 12, whose item 10 is me/tool and whose last is me/site.
    for (int i = 0; i < 60; ++i) projects.push_back({"group/sub/app-" + std::to_string(i), "internal"});
    projects.push_back({"me/tool", "private"});
    projects.push_back({"me/site", std::nullopt});
    forge_.gitlab_account(gitlab_token, projects);
  }

  // The token defaults to the seeded account's; passing another lets a test reach the fake's
  // authentication refusal.
  forge::repositories::Page github(RepositorySearchInput input, std::string_view token = github_token) {
    return forge::repositories::search_github(client_, settings_, token, input, clock_);
  }
  forge::repositories::Page gitlab(RepositorySearchInput input, std::string_view token = gitlab_token) {
    return forge::repositories::search_gitlab(client_, settings_, token, input, clock_);
  }

  // Flattens a page to owner/name strings for whole-list comparisons; for GitLab the owner is the
  // full namespace.
  static std::vector<std::string> names(const model::RepositorySearchPage& page) {
    std::vector<std::string> out;
    for (const HostedRepository& r : page.repositories) out.push_back(r.owner + "/" + r.name);
    return out;
  }

  FakeForge forge_;
  forge::Settings settings_;
  // The 1500ms timeout is shorter than the 2500ms delay in the "no status in time" case, which
  // turns that case into a network failure.
  http::Client client_{{.timeout = 1500ms}};
  // Retry-After seconds are added to this clock's wall time, which gives the expected retry_at
  // values below.
  base::ManualClock clock_;
};

TEST_F(ForgeSearch, GithubListsTheAccountsOwnRepositoriesPageByPage) {
  // The input is host, query, owner, page; an empty query and owner ask for the account's own
  // listing.
  auto first = github({"ghe.test", "", "", 1});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->repositories.size(), 50u);
  // Clone URLs are built from the requested host, in https and ssh forms.
  EXPECT_EQ(first->repositories[0], (HostedRepository{"ghe.test", "octo", "repo-0", true, "https://ghe.test/octo/repo-0.git",
                                                      "git@ghe.test:octo/repo-0.git"}));
  EXPECT_EQ(first->next_page, 2u);
  EXPECT_FALSE(first->incomplete);
  EXPECT_FALSE(first->limited);
  // The listing is not a search: pages past 20 are allowed.
  auto last = github({"ghe.test", "", "", 3});
  ASSERT_TRUE(last.has_value());
  // The last page holds 122 - 2 × 50 = 22 repositories, and no next page is offered.
  EXPECT_EQ(last->repositories.size(), 22u);
  EXPECT_EQ(last->next_page, std::nullopt);
  auto past = github({"ghe.test", "", "", 21});
  ASSERT_TRUE(past.has_value());
  // A listing page past the data is an empty success, not an error.
  EXPECT_TRUE(past->repositories.empty());

  const auto requests = forge_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/api/v3/user/repos");
  // ghe.test gets the /api/v3 prefix; per_page and page come before the sort parameters.
  EXPECT_EQ(requests[0].query, "per_page=50&page=1&sort=updated&direction=desc");
  EXPECT_EQ(requests[0].header("authorization"), std::string("Bearer ") + github_token);
  EXPECT_EQ(requests[0].header("user-agent"), "vantrel/0.1");
  EXPECT_EQ(requests[0].header("accept"), "application/vnd.github+json");
  EXPECT_EQ(requests[0].header("x-github-api-version"), "2022-11-28");
  // GitHub requests carry the token only as a Bearer authorization, never as GitLab's header.
  EXPECT_EQ(requests[0].header("private-token"), "");
}

TEST_F(ForgeSearch, GithubSearchesNamesExactRepositoriesAndOwners) {
  // The public host is answered at its API host's root.
  auto exact = github({"github.test", " octo/hello-world ", "OCTO", 1});
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(names(*exact), std::vector<std::string>{"octo/hello-world"});
  EXPECT_EQ(exact->next_page, std::nullopt);

  // A bare word becomes a quoted in:name term, and the owner becomes a user: qualifier.
  auto words = github({"github.test", "hello", "someone", 1});
  ASSERT_TRUE(words.has_value());
  EXPECT_EQ(names(*words), std::vector<std::string>{"someone/hello-world"});
  EXPECT_TRUE(words->repositories[0].is_private);

  auto many = github({"github.test", "repo", "", 2});
  ASSERT_TRUE(many.has_value());
  EXPECT_EQ(many->repositories.size(), 50u);
  // Search pages count from the requested page, so page 2 of 50 offers page 3 next.
  EXPECT_EQ(many->next_page, 3u);

  const auto requests = forge_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/search/repositories");
  // Spaces and the colon and slash of the qualifiers are percent-encoded, with %20 for spaces.
  EXPECT_EQ(requests[0].query, "per_page=50&page=1&q=repo%3Aocto%2Fhello-world%20fork%3Atrue");
  EXPECT_EQ(requests[1].query_parameters,
            (test_support::HeaderList{{"per_page", "50"}, {"page", "1"}, {"q", R"("hello" in:name fork:true user:someone)"}}));
}

TEST_F(ForgeSearch, GithubSearchBeyondTheThousandthResultIsRefusedBeforeAnyRequest) {
  // With 5000 results reported, only the first 1000 (20 pages of 50) can be reached.
  forge_.github_reported_total(5000);
  auto last = github({"github.test", "repo", "", 20});
  ASSERT_TRUE(last.has_value());
  // Page 20 is the last reachable one, so it is marked limited and offers no next page.
  EXPECT_TRUE(last->limited);
  EXPECT_EQ(last->next_page, std::nullopt);
  // Page 21, page 0, a host that differs only in case and a query with a tab are all refused
  // before a request is sent.
  for (const RepositorySearchInput& input : {RepositorySearchInput{"github.test", "repo", "", 21},
                                             RepositorySearchInput{"github.test", "repo", "", 0},
                                             RepositorySearchInput{"Github.test", "repo", "", 1},
                                             RepositorySearchInput{"github.test", "re\tpo", "", 1}}) {
    auto refused = github(input);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), (RepositorySearchError{Reason::invalid_input, std::nullopt}));
  }
  // Only the page-20 search reached the fake.
  EXPECT_EQ(forge_.requests().size(), 1u);
}

TEST_F(ForgeSearch, GitlabListsMemberProjectsWithTheirNamespace) {
  auto first = gitlab({"gl.test", "", "", 1});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->repositories.size(), 50u);
  // The nested namespace group/sub becomes the owner, and "internal" visibility does not count as
  // private.
  EXPECT_EQ(first->repositories[0], (HostedRepository{"gl.test", "group/sub", "app-0", false,
                                                      "https://gl.test/group/sub/app-0.git", "git@gl.test:group/sub/app-0.git"}));
  EXPECT_EQ(first->next_page, 2u);
  auto second = gitlab({"gl.test", "", "", 2});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->next_page, std::nullopt);  // the forge sends an empty x-next-page
  EXPECT_EQ(names(*second).back(), "me/site");
  // Item 10 of the second page is me/tool, the one project marked "private".
  EXPECT_TRUE(second->repositories[10].is_private);
  // The trimmed query goes out as search=me%2Ft with search_namespaces=true, so the namespace is
  // matched too.
  auto found = gitlab({"gl.test", " me/t ", "", 1});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(names(*found), std::vector<std::string>{"me/tool"});
  auto owner = gitlab({"gl.test", "app", "group", 1});
  // GitLab searches take no owner filter, so this call is refused locally and makes no request;
  // that leaves three recorded requests.
  EXPECT_EQ(owner.error(), (RepositorySearchError{Reason::invalid_input, std::nullopt}));

  const auto requests = forge_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/api/v4/projects");
  EXPECT_EQ(requests[0].query, "membership=true&order_by=last_activity_at&sort=desc&per_page=50&page=1");
  EXPECT_EQ(requests[2].query,
            "membership=true&order_by=last_activity_at&sort=desc&per_page=50&page=1&search=me%2Ft&search_namespaces=true");
  // GitLab gets the token in private-token and no Authorization header.
  EXPECT_EQ(requests[0].header("private-token"), gitlab_token);
  EXPECT_EQ(requests[0].header("authorization"), "");
  EXPECT_EQ(requests[0].header("accept"), "application/json");
  EXPECT_EQ(requests[0].header("user-agent"), "vantrel/0.1");
}

TEST_F(ForgeSearch, ForgeRefusalsBecomeReasons) {
  // A "retry-after" counts from the clock's wall time: 2024-01-01T00:00:00Z, and sixty seconds on.
  const std::int64_t in_a_minute = 1'704'067'200 + 60;
  struct Case {
    std::string label;
    ForgeAnswer answer;
    Reason reason;
    std::optional<std::int64_t> retry_at;
  };
  // Each answer is status, headers, body, then an optional delay and a flag for a body that never
  // finishes.
  const Case cases[] = {
      {"redirect", {302, {{"Location", "https://elsewhere.test/api/v3/user/repos"}}, ""}, Reason::failed, std::nullopt},
      {"moved permanently", {301, {{"Location", "/x"}}, "moved"}, Reason::failed, std::nullopt},
      {"not modified", {304, {}, ""}, Reason::failed, std::nullopt},
      {"refused token", {401, {}, R"({"message":"Bad credentials"})"}, Reason::authentication, std::nullopt},
      {"forbidden", {403, {{"X-RateLimit-Remaining", "12"}}, R"({"message":"Resource not accessible"})"}, Reason::forbidden, std::nullopt},
      {"primary rate limit",
       {403, {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset", "1700000000"}}, R"({"message":"API rate limit exceeded"})"},
       Reason::rate_limited, 1700000000},
      {"secondary rate limit", {429, {{"Retry-After", "60"}}, R"({"message":"slow down"})"}, Reason::rate_limited, in_a_minute},
      {"gitlab's reset header", {429, {{"RateLimit-Reset", "1700000123"}}, "Retry later"}, Reason::rate_limited, 1700000123},
      {"unprocessable", {422, {}, R"({"message":"Validation Failed"})"}, Reason::invalid_input, std::nullopt},
      {"bad request", {400, {}, ""}, Reason::invalid_input, std::nullopt},
      {"not found", {404, {}, R"({"message":"Not Found"})"}, Reason::failed, std::nullopt},
      {"server error", {503, {{"Retry-After", "5"}}, "<html>down</html>"}, Reason::failed, std::nullopt},
      {"not JSON", {200, {}, "<html>hello</html>"}, Reason::failed, std::nullopt},
      {"wrong shape", {200, {}, R"({"message":"not a list"})"}, Reason::failed, std::nullopt},
      {"invalid UTF-8", {200, {}, "[\"\xff\"]"}, Reason::failed, std::nullopt},
      // The status decides before the body: a body that never ends is a failure of its own.
      {"body never ends", {200, {}, std::string(200, ' ') + "[]", std::chrono::milliseconds(0), true}, Reason::failed, std::nullopt},
      {"rate limit with a body that never ends",
       {403, {{"Retry-After", "60"}}, std::string(200, ' '), std::chrono::milliseconds(0), true}, Reason::rate_limited, in_a_minute},
      {"no status in time", {200, {}, "[]", std::chrono::milliseconds(2500)}, Reason::network, std::nullopt},
  };
  for (const Case& c : cases) {
    // answer_next replaces the fake's normal reply for just the next request, so each case meets
    // exactly one call.
    forge_.answer_next(c.answer);
    auto got = github({"ghe.test", "", "", 1});
    ASSERT_FALSE(got.has_value()) << c.label;
    EXPECT_EQ(got.error().reason, c.reason) << c.label;
    EXPECT_EQ(got.error().retry_at, c.retry_at) << c.label;
  }
  // The fake's own refusal of a token it does not know.
  EXPECT_EQ(github({"ghe.test", "", "", 1}, "wrong").error().reason, Reason::authentication);
  EXPECT_EQ(gitlab({"gl.test", "", "", 1}, "wrong").error().reason, Reason::authentication);
}

TEST(ForgeSearchNetwork, NothingListeningIsANetworkFailure) {
  // Binding port 0 on loopback gets a free port, which is read back and closed so that nothing
  // listens on it.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(s);
  forge::Settings settings;
  // The same closed origin serves both forges, so each search's connection fails the same way.
  settings.origins["closed.test"] = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  http::Client client({.timeout = std::chrono::seconds(5)});
  for (const auto& page : {forge::repositories::search_github(client, settings, "t", {"closed.test", "", "", 1}),
                           forge::repositories::search_gitlab(client, settings, "t", {"closed.test", "", "", 1})}) {
    ASSERT_FALSE(page.has_value());
    // A refused connection is reported as a network failure with no retry time.
    EXPECT_EQ(page.error(), (RepositorySearchError{Reason::network, std::nullopt}));
  }
}

}  // namespace

}  // namespace forge_search_test
