// The pull-request link routes over real git repositories, a real engine on SQLite as the store of
// links, and the fake GitLab over HTTPS where an account makes the server ask the forge.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "agent/engine/decide/decide_test_support.hpp"
#include "agent/engine/dispatch/engine.hpp"
#include "agent/engine/links/links.hpp"
#include "agent/services/agent_services.hpp"
#include "forge/accounts.hpp"
#include "http/client.hpp"
#include "links_fixture.hpp"
#include "os/process.hpp"
#include "storage/database.hpp"
#include "support/fake_forge.hpp"

namespace agent_links_server_pull_requests_test {

namespace {

using namespace links_test;
namespace json = boost::json;
using test_support::json_answer;

constexpr std::string_view gitlab_token = "glpat-links-test-token";

std::string merge_request(std::string_view path, int number, std::string_view title) {
  return fmt::format(R"({{"iid": {1}, "title": "{2}", "web_url": "https://gitlab.test/{0}/-/merge_requests/{1}",
    "state": "merged", "draft": true, "source_branch": "feat", "target_branch": "main",
    "sha": "1111111111111111111111111111111111111111", "author": {{"username": "ann"}},
    "updated_at": "2024-05-01T10:00:00Z"}})",
                     path, number, title);
}

class PullRequests : public LinksTest {
 protected:
  // Replaces the base fixture's HTTP client and its store of links before any test body runs. The
  // store becomes the engine-backed keeper instead of MemoryLinks.
  PullRequests() {
    http = std::make_shared<const http::Client>(
        http::ClientOptions{.extra_ca_file = forge.ca_file(), .connect_to = {forge.connect_to("gitlab.test")}});
    // The database lives in the temporary data folder. A failure to open it throws, which fails
    // the test before its body runs.
    auto db = storage::Database::open(data.path() / "engine.sqlite");
    if (!db) throw std::runtime_error(db.error().message());
    engine.emplace(std::move(*db), runtime, agent::engine::dispatch::EngineOptions{.instance_harness = decide_test::resolve});
    // Both threads the tests link under are created through the engine's dispatch before any link
    // is posted. t2 gives the separate-lists check a second thread.
    for (const char* thread : {"t1", "t2"}) {
      auto created = runtime.block_on(engine->dispatch(decide_test::create(thread), agent::engine::policy::Caller::Window));
      if (!created) throw std::runtime_error("the thread was not created");
    }
    // From here on, links posted to the server land in SQLite through the engine, not in memory.
    links = std::make_shared<agent::engine::links::Keeper>(*engine);
  }

  // A repository in `folder` whose origin is `url` (none when empty).
  static void repository(const fs::path& folder, std::string_view url) {
    fs::create_directories(folder);
    // ASSERT inside this void helper only returns from the helper, so a failed git command stops
    // the repository setup but not the calling test.
    auto ran = os::run_blocking(os::Command("git").args({"init", "-q", folder.string()}));
    ASSERT_TRUE(ran && ran->status.success());
    // An empty url leaves the repository with no origin, which is the "no origin" refusal case.
    if (url.empty()) return;
    ran = os::run_blocking(os::Command("git").args({"-C", folder.string(), "remote", "add", "origin", std::string(url)}));
    ASSERT_TRUE(ran && ran->status.success());
  }

  // The forge's merge request with its (empty) first pages of commits and diffs.
  void serve_merge_request(std::string_view path, int number, std::string_view title) {
    // The API path encodes only the first '/' as %2F, so the path must contain a slash. For
    // example, "group/app" and 7 give /api/v4/projects/group%2Fapp/merge_requests/7.
    const std::string base = "/api/v4/projects/" + fmt::format("{}", path).replace(path.find('/'), 1, "%2F") +
                             "/merge_requests/" + std::to_string(number);
    forge.route({.path = base, .answers = {json_answer(200, merge_request(path, number, title))}});
    // The commits and diffs routes answer empty arrays, so fetching the request's first pages
    // finds nothing more to read.
    forge.route({.path = base + "/commits", .answers = {json_answer(200, "[]")}});
    forge.route({.path = base + "/diffs", .answers = {json_answer(200, "[]")}});
  }

  // Saves a GitLab account for gitlab.test in the data folder with the test token. Tests that skip
  // this call get the stub path, where the record is built from the URL alone.
  void gitlab_account() {
    auto saved = forge::accounts::save(data.path(), {.host = "gitlab.test", .kind = ::model::ForgeKind::gitlab, .login = "ann"},
                                       gitlab_token);
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
  }

  // Both helpers send with the session's token and "Connection: close", and read exactly one
  // response.
  Response post(const Launched& session, std::string_view path, std::string body) {
    return roundtrip(session.port, request("POST", path, session.token, body));
  }
  Response get(const Launched& session, std::string_view path) {
    return roundtrip(session.port, request("GET", path, session.token));
  }
  // The thread's links as the list route answers them.
  json::array listed(const Launched& session) {
    // A non-200 answer records a failure and yields an empty array, so the caller's own size check
    // fails instead of the JSON parse throwing.
    const auto got = get(session, "/list");
    EXPECT_EQ(got.status, 200) << got.body;
    return got.status == 200 ? json::parse(got.body).at("pullRequests").as_array() : json::array{};
  }

  test_support::FakeForge forge{test_support::Tls{}};
  // Optional because the engine can only be built once the database has been opened in the
  // constructor.
  std::optional<agent::engine::dispatch::Engine> engine;
};

TEST_F(PullRequests, WithoutAnAccountTheFirstLinkStoresAStubAndTheSecondFindsIt) {
  repository(worktree.path(), "https://github.com/o/r.git");
  const auto session = launch("t1", worktree.path());

  auto first = post(session, "/link", R"({"url":" https://GitHub.com/O/R/pull/7/files?x=1 ","title":"  Fix it "})");
  ASSERT_EQ(first.status, 200) << first.body;
  const auto stored = json::parse(first.body);
  EXPECT_EQ(stored.at("alreadyLinked"), false);
  EXPECT_EQ(stored.at("pullRequest").at("title"), "Fix it");
  EXPECT_EQ(stored.at("pullRequest").at("url"), "https://GitHub.com/O/R/pull/7");
  EXPECT_EQ(stored.at("pullRequest").at("state"), "open");

  // Matching ignores case, so the lowercase URL finds the stored entry. The reply is the stored
  // record unchanged, with the title still "Fix it" rather than "Other".
  auto second = post(session, "/link", R"({"url":"https://github.com/o/r/pull/7","title":"Other"})");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(json::parse(second.body).at("alreadyLinked"), true);
  EXPECT_EQ(json::parse(second.body).at("pullRequest"), stored.at("pullRequest"));

  // A null title falls back to "#" and the number.
  auto untitled = post(session, "/link", R"({"url":"https://github.com/o/r/pull/8","title":null})");
  ASSERT_EQ(untitled.status, 200) << untitled.body;
  EXPECT_EQ(json::parse(untitled.body).at("pullRequest").at("title"), "#8");

  // The list keeps the order of linking: 7, then 8.
  const auto list = listed(session);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("number"), 7);
  EXPECT_EQ(list[1].at("number"), 8);
  // Another thread's list is its own.
  EXPECT_TRUE(listed(launch("t2", worktree.path())).empty());
}

TEST_F(PullRequests, OnlyRequestsOfTheChatsOwnRepositoryAreLinked) {
  repository(worktree.path(), "git@github.com:o/r.git");
  os_test::TempDir no_origin;
  repository(no_origin.path(), "");
  os_test::TempDir elsewhere;
  repository(elsewhere.path(), "https://example.org/o/r.git");
  os_test::TempDir not_git;

  const std::string other_repository =
      R"({"error":"The URL is not a pull request of o/r on github.com; only this repository's requests can be linked."})";
  const std::string no_forge = R"({"error":"The chat's repository has no origin on a known forge."})";
  const std::string not_a_request =
      R"({"error":"The URL is not a GitHub pull request or GitLab merge request URL."})";
  struct Case {
    std::string_view name;
    fs::path folder;
    std::string body;
    // An empty expected text only checks that the status is 400 and the body has the error shape.
    std::string expected;  // empty: any refusal text
  };
  const Case cases[] = {
      {"not a request", worktree.path(), R"({"url":"https://github.com/o/r/issues/7"})", not_a_request},
      {"another repository", worktree.path(), R"({"url":"https://github.com/o/other/pull/7"})", other_repository},
      {"another host", worktree.path(), R"({"url":"https://ghe.corp/o/r/pull/7"})", other_repository},
      {"no origin", no_origin.path(), R"({"url":"https://github.com/o/r/pull/7"})", no_forge},
      {"an origin on no known forge", elsewhere.path(), R"({"url":"https://example.org/o/r/pull/7"})", no_forge},
      {"not a repository", not_git.path(), R"({"url":"https://github.com/o/r/pull/7"})", ""},
  };
  // Each case launches a fresh session on t1 for its own folder, so the refusal comes from that
  // folder's repository.
  for (const auto& c : cases) {
    const auto session = launch("t1", c.folder);
    const auto got = post(session, "/link", c.body);
    EXPECT_EQ(got.status, 400) << c.name;
    if (!c.expected.empty()) EXPECT_EQ(got.body, c.expected) << c.name;
    EXPECT_TRUE(got.body.starts_with(R"({"error":")")) << c.name << ": " << got.body;
  }
  // A new session on the valid worktree shows that none of the six refused links was stored.
  EXPECT_TRUE(listed(launch("t1", worktree.path())).empty()) << "nothing was stored";
}

TEST_F(PullRequests, UnlinkingTakesOnlyTheExactRequest) {
  repository(worktree.path(), "https://github.com/o/r.git");
  const auto session = launch("t1", worktree.path());
  ASSERT_EQ(post(session, "/link", R"({"url":"https://github.com/o/r/pull/7"})").status, 200);

  // Unlinking compares case-sensitively: the stored URL has "o", not "O", so this succeeds with
  // wasLinked false. A text that is no request URL at all is a 400 instead.
  const auto other_case = post(session, "/unlink", R"({"url":"https://github.com/O/r/pull/7"})");
  EXPECT_EQ(other_case.status, 200);
  EXPECT_EQ(other_case.body, R"({"wasLinked":false})");
  EXPECT_EQ(post(session, "/unlink", R"({"url":"nope"})").status, 400);
  // The /files suffix is still cut away before comparing, so this removes the link stored above.
  const auto exact = post(session, "/unlink", R"({"url":"https://github.com/o/r/pull/7/files"})");
  EXPECT_EQ(exact.body, R"({"wasLinked":true})");
  EXPECT_TRUE(listed(session).empty());
}

TEST_F(PullRequests, WithoutTheEngineThePullRequestRoutesSaySo) {
  repository(worktree.path(), "https://github.com/o/r.git");
  services();
  // Starting the server with no engine leaves the pull-request routes without a store. /list then
  // answers 404, and /link and /unlink answer 400.
  ASSERT_TRUE(server->ensure(nullptr).has_value());  // started before any engine filled the slot
  const auto session = launch("t1", worktree.path());

  const auto list = get(session, "/list");
  EXPECT_EQ(list.status, 404);
  EXPECT_EQ(list.body, R"({"error":"No chat engine keeps pull requests."})");
  const auto link = post(session, "/link", R"({"url":"https://github.com/o/r/pull/7"})");
  EXPECT_EQ(link.status, 400);
  EXPECT_EQ(link.body, R"({"error":"No chat engine keeps pull requests."})");
  // The repository checks come first.
  EXPECT_NE(post(session, "/link", R"({"url":"https://github.com/o/x/pull/7"})").body, link.body);
  EXPECT_EQ(post(session, "/unlink", R"({"url":"https://github.com/o/r/pull/7"})").status, 400);
}

TEST_F(PullRequests, WithAnAccountTheForgesRecordIsStored) {
  repository(worktree.path(), "https://gitlab.test/group/app.git");
  gitlab_account();
  // The project lookup returns the project's id and its path; a path equal to the origin's means
  // the repository has not moved.
  forge.route({.path = "/api/v4/projects/group%2Fapp",
               .answers = {json_answer(200, R"({"id": 99, "path_with_namespace": "group/app"})")}});
  serve_merge_request("group/app", 7, "Parser, as the forge names it");
  const auto session = launch("t1", worktree.path());

  // With an account the forge's record wins: the posted title "mine" is replaced by the forge's
  // title, state and source branch.
  const auto got = post(session, "/link", R"({"url":"https://gitlab.test/group/app/-/merge_requests/7","title":"mine"})");
  ASSERT_EQ(got.status, 200) << got.body;
  const auto reply = json::parse(got.body);
  EXPECT_EQ(reply.at("alreadyLinked"), false);
  EXPECT_EQ(reply.at("pullRequest").at("title"), "Parser, as the forge names it");
  EXPECT_EQ(reply.at("pullRequest").at("state"), "merged");
  EXPECT_EQ(reply.at("pullRequest").at("headBranch"), "feat");
  bool authorised = false;
  // Each request to the merge request overwrites the flag, so the last one decides. Either the
  // PRIVATE-TOKEN form or the Bearer form of the saved token is accepted.
  for (const auto& sent : forge.requests())
    if (sent.path.ends_with("/merge_requests/7")) authorised = sent.header("private-token") == gitlab_token ||
                                                               sent.header("authorization") == "Bearer " + std::string(gitlab_token);
  EXPECT_TRUE(authorised);

  // A request the forge does not give is refused, and nothing is stored for it.
  forge.route({.path = "/api/v4/projects/group%2Fapp/merge_requests/8", .answers = {json_answer(404, R"({"message":"404 Not found"})")}});
  const auto missing = post(session, "/link", R"({"url":"https://gitlab.test/group/app/-/merge_requests/8"})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_TRUE(missing.body.starts_with(R"({"error":"The host did not return the request: )")) << missing.body;
  EXPECT_EQ(listed(session).size(), 1u);
}

TEST_F(PullRequests, ALinkUnderTheFormerPathGivesWayToTheMovedRepository) {
  repository(worktree.path(), "https://gitlab.test/team/old-app.git");
  gitlab_account();
  // The lookup of team/old-app reports its path as team/new-app, meaning the repository has moved.
  forge.route({.path = "/api/v4/projects/team%2Fold-app",
               .answers = {json_answer(200, R"({"id": 98, "path_with_namespace": "team/new-app"})")}});
  serve_merge_request("team/new-app", 5, "Moved along");
  const auto session = launch("t1", worktree.path());
  agent::model::ThreadPullRequest former;
  former.number = 5;
  former.title = "Before the move";
  former.url = "https://gitlab.test/team/old-app/-/merge_requests/5";
  // Seeds a link under the former path directly in the store, bypassing the server's checks.
  ASSERT_TRUE(block_on(links->add("t1", {former})).has_value());

  const auto got = post(session, "/link", R"({"url":"https://gitlab.test/team/new-app/-/merge_requests/5"})");
  ASSERT_EQ(got.status, 200) << got.body;
  // The same number under the moved path counts as the entry already linked. That entry is
  // replaced, so the list keeps one item with the new URL and the forge's title.
  EXPECT_EQ(json::parse(got.body).at("alreadyLinked"), true);
  const auto list = listed(session);
  ASSERT_EQ(list.size(), 1u) << json::serialize(list);
  EXPECT_EQ(list[0].at("url"), "https://gitlab.test/team/new-app/-/merge_requests/5");
  EXPECT_EQ(list[0].at("title"), "Moved along");
}

}  // namespace

}  // namespace agent_links_server_pull_requests_test
