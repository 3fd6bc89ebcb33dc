// The pull requests of a commit through the router: from an open repository to its forge, one
// look-up and the avatar cache, against real git repositories, real account files and the HTTPS
// fake forge standing in for an Enterprise GitHub host and a GitLab host.

#include "commands/repository/commit_requests.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "commands/app_fixture.hpp"
#include "commands/forge/resolve.hpp"
#include "commands/register.hpp"
#include "commands/router.hpp"
#include "forge/github_threads.hpp"
#include "git/repo_fixture.hpp"
#include "http/client.hpp"
#include "os/base64.hpp"
#include "os/temp_dir.hpp"
#include "support/fake_forge.hpp"

namespace commands {
namespace commands_repository_commit_requests_test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using commands_test::Call;
using git_test::git;
using test_support::ForgeAnswer;
using test_support::ForgeRequest;
using test_support::json_answer;

// The token contains "TOKEN" so that call() can check that no answer, result or error, ever
// repeats it. The look-up tests check that it was sent as the Bearer or private-token header.
constexpr std::string_view token = "ghp_TOKEN-never-shown";
// A well-formed full commit id: 40 lower-case hexadecimal characters. RefusalsComeBeforeTheLookup
// shows that upper-case, shorter or longer ids are refused. The fake forge answers without knowing
// the commit.
const std::string oid(40, 'c');
// Bytes that start like a PNG image, followed by a payload. The avatar test expects them back
// inlined as a data:image/png base64 URL.
const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
const std::string lab_path = "/api/v4/projects/group%2Fapp/repository/commits/" + oid + "/merge_requests";

// Quotes and escapes text as a JSON string literal, so paths and hostile ids can be spliced into
// request bodies and into the expected error texts.
std::string json_string(std::string_view text) { return json::serialize(json::value(json::string(text))); }

// A pull-request node of `repository` as the commit query selects it.
std::string github_node(int number, std::string_view repository, std::string_view avatar = "") {
  // Without an avatar the node's author is null, and the command's answer then carries a null
  // authorAvatarUrl (request 8 in the first test).
  const std::string author =
      avatar.empty() ? "null" : R"({"login":"ana","avatarUrl":")" + std::string(avatar) + R"("})";
  return R"({"number":)" + std::to_string(number) + R"(,"title":"Change","url":"https://ghe.test/o/r/pull/)" +
         std::to_string(number) + R"(","state":"MERGED","isDraft":false,"headRefName":"feat","headRefOid":")" + oid +
         R"(","baseRefName":"main","updatedAt":"2024-06-01T00:00:00Z","author":)" + author +
         R"(,"repository":{"nameWithOwner":")" + std::string(repository) + R"("}})";
}

// Wraps nodes in the GraphQL response envelope. `more` becomes hasNextPage, which the command
// reports as "truncated": empty nodes with more=true answer {"pullRequests":[],"truncated":true}.
std::string github_answer(const std::string& nodes, bool more) {
  return R"({"data":{"repository":{"object":{"associatedPullRequests":{"pageInfo":{"hasNextPage":)" +
         std::string(more ? "true" : "false") + R"(,"endCursor":"c"},"nodes":[)" + nodes + "]}}}}}";
}

// Each test gets its own fake HTTPS forge, app folder and Core, with every command registered on
// the router.
class CommitRequestsCommand : public ::testing::Test {
 protected:
  CommitRequestsCommand() {
    register_all(*router_);
    core_->http = std::make_shared<const http::Client>(
        http::ClientOptions{.timeout = std::chrono::seconds(10),
                            .extra_ca_file = forge_.ca_file(),
                            .connect_to = {forge_.connect_to("ghe.test"), forge_.connect_to("gitlab.test")}});
    // Hands the core to the app, so commands dispatched through fixture_.app() see this core's
    // repositories, data folder and HTTP client.
    fixture_.app().manage(core_);
  }

  fs::path data() const { return core_->data_dir; }

  // An open repository with one commit whose origin is `url`.
  fs::path repository(const std::string& url) {
    // The origin URL added here decides which forge, host and owner/name the command resolves.
    const fs::path path = git_test::repo_with_commit(fixture_.folder() / "clone");
    git(path, {"remote", "add", "origin", url});
    (**core_->repositories->lock())[path] = OpenRepository{};
    return path;
  }

  // Writes data/forge/<host>.json. `kind` chooses the GitHub or GitLab protocol. A host with no
  // such file has no account, which is how github.com is refused later.
  void account(const std::string& host, std::string_view kind = "github") {
    fs::create_directories(data() / "forge");
    os_test::write_text(data() / "forge" / (host + ".json"), R"({"kind":")" + std::string(kind) +
                                                                 R"(","login":"me","email":null,"token":")" +
                                                                 std::string(token) + R"("})");
  }

  static std::string body(const fs::path& path, std::string_view commit) {
    return R"({"path":)" + json_string(path.string()) + R"(,"oid":)" + json_string(commit) + "}";
  }

  // The answer as text: the JSON of a result, or "error: " and the failure's JSON.
  std::string call(const std::string& arguments) {
    Call c("get_commit_requests", arguments);
    EXPECT_TRUE(router_->dispatch(fixture_.app(), c.invocation));
    auto answer = c.get().answer;
    std::string text = answer ? json::serialize(*answer) : "error: " + json::serialize(answer.error());
    EXPECT_EQ(text.find("TOKEN"), std::string::npos) << text;
    return text;
  }

  // The commit look-ups the forge saw (not the moved-repository check that resolving makes).
  std::vector<ForgeRequest> lookups() const {
    std::vector<ForgeRequest> found;
    for (const ForgeRequest& request : forge_.requests()) {
      if (request.graphql_query().find("associatedPullRequests") != std::string::npos ||
          request.path.find("/repository/commits/") != std::string::npos) {
        found.push_back(request);
      }
    }
    return found;
  }

  // Answers only the GraphQL POST whose query mentions associatedPullRequests, so the other
  // queries that resolving makes do not match this route.
  void route_github(ForgeAnswer answer) {
    forge_.route({.method = "POST", .path = "/api/graphql", .graphql = "associatedPullRequests", .answers = {answer}});
  }

  // Declaration order matters. forge_ must exist before the constructor reads its CA file, and
  // fixture_ before core_, whose initializer uses fixture_.folder().
  test_support::FakeForge forge_{test_support::Tls{}};
  commands_test::AppFixture fixture_;
  std::shared_ptr<Core> core_ = std::make_shared<Core>(fixture_.folder() / "data", std::vector<std::string>{});
  std::shared_ptr<Router> router_ = std::make_shared<Router>();
};

// Three nodes come back. "O/R" is kept, which shows that the owner/name comparison ignores case.
// "fork/r" is dropped, and "o/r" is kept, in the forge's order, 7 then 8.
TEST_F(CommitRequestsCommand, GithubAnswersThisRepositorysRequestsWithPicturesItMayShow) {
  const fs::path path = repository("https://ghe.test/o/r.git");
  account("ghe.test");
  // One of the fork's own requests holds the commit too; it is not this repository's.
  route_github(json_answer(200, github_answer(github_node(7, "O/R", "https://ghe.test/avatars/u/1") + "," +
                                                  github_node(9, "fork/r") + "," + github_node(8, "o/r"),
                                              false)));
  // The avatar request for request 7 is answered with the PNG bytes, which the command inlines.
  // Request 8 has no author, so no avatar is fetched for it.
  forge_.route({.path = "/avatars/u/1", .answers = {{.status = 200, .body = png}}});

  const json::value answer = json::parse(call(body(path, oid)));
  ASSERT_TRUE(answer.is_object()) << answer;
  const json::array& requests = answer.at("pullRequests").as_array();
  ASSERT_EQ(requests.size(), 2u) << answer;
  EXPECT_EQ(requests[0].at("number"), 7);
  EXPECT_EQ(requests[1].at("number"), 8);
  EXPECT_EQ(requests[0].at("authorAvatarUrl"), json::value("data:image/png;base64," + os::base64_encode(png)));
  EXPECT_EQ(requests[1].at("authorAvatarUrl"), nullptr);
  EXPECT_EQ(answer.at("truncated"), false);

  const auto sent = lookups();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer " + std::string(token));
  EXPECT_EQ(json::parse(sent[0].body), json::parse(R"({"query":")" + forge::github::commit_requests_query() +
                                                   R"(","variables":{"owner":"o","name":"r","oid":")" + oid +
                                                   R"("}})"));
}

TEST_F(CommitRequestsCommand, GithubAnswersAndFailuresOfTheLookup) {
  const fs::path path = repository("https://ghe.test/o/r.git");
  account("ghe.test");
  struct Case {
    ForgeAnswer answer;
    std::string outcome;
  };
  std::string fifty_one;
  // Fifty nodes numbered 1 to 50, joined by commas. Combined with hasNextPage=true they stand for
  // a commit held by more than fifty requests.
  for (int n = 1; n <= 50; ++n) fifty_one += (n == 1 ? "" : ",") + github_node(n, "o/r");
  // A null object means no pull requests. An object without associatedPullRequests, or a null
  // repository, cannot be read. A 401 and an HTML 502 page each have their own message.
  const Case cases[] = {
      // A commit the forge does not know is in no pull request.
      {json_answer(200, R"({"data":{"repository":{"object":null}}})"), R"({"pullRequests":[],"truncated":false})"},
      {json_answer(200, github_answer("", true)), R"({"pullRequests":[],"truncated":true})"},
      {json_answer(200, R"({"data":{"repository":{"object":{}}}})"),
       R"(error: "Could not read the ghe.test response: commit associations unavailable")"},
      {json_answer(200, R"({"data":{"repository":null}})"),
       R"(error: "Could not read the ghe.test response: commit associations unavailable")"},
      {{401, {}, R"({"message":"Bad credentials"})"},
       R"(error: "The token for ghe.test was refused. Add the account again.")"},
      {test_support::html_page(502), R"(error: "ghe.test returned HTTP 502.")"},
  };
  for (const Case& c : cases) {
    route_github(c.answer);
    EXPECT_EQ(call(body(path, oid)), c.outcome) << c.answer.body;
  }

  // 51 pull requests hold the commit: the first 50 are answered and the list says it is not all.
  route_github(json_answer(200, github_answer(fifty_one, true)));
  const json::value many = json::parse(call(body(path, oid)));
  EXPECT_EQ(many.at("pullRequests").as_array().size(), 50u);
  EXPECT_EQ(many.at("truncated"), true);
}

// GitLab's answer holds one complete merged request and a bare entry with only iid and state. The
// expected answer lists request 4 alone, with "truncated" true.
TEST_F(CommitRequestsCommand, GitlabReadsTheFirstPageOnly) {
  const fs::path path = repository("https://gitlab.test/group/app.git");
  account("gitlab.test", "gitlab");
  const std::string merged =
      R"({"iid":4,"title":"Fix","state":"merged","web_url":"https://gitlab.test/group/app/-/merge_requests/4",)"
      R"("source_branch":"fix","target_branch":"main","sha":")" +
      oid + R"(","merge_commit_sha":")" + std::string(40, 'd') +
      R"(","source_project_id":1,"target_project_id":1,"author":{"username":"bo"},)"
      R"("updated_at":"2024-06-02T00:00:00Z"})";
  forge_.route({.path = lab_path,
                .answers = {json_answer(200, "[" + merged + R"(,{"iid":5,"state":"opened"}])")}});

  // GitLab has no checks, review decision, mergeability, sizes or avatar, so these are null.
  // landedOid is merge_commit_sha, and the equal project ids 1 and 1 give crossRepository false.
  EXPECT_EQ(call(body(path, oid)),
            R"({"pullRequests":[{"number":4,"title":"Fix","url":"https://gitlab.test/group/app/-/merge_requests/4",)"
            R"("state":"merged","draft":false,"headBranch":"fix","headOid":")" +
                oid + R"(","landedOid":")" + std::string(40, 'd') +
                R"(","crossRepository":false,"baseBranch":"main","author":"bo","authorAvatarUrl":null,"checks":null,)"
                R"("reviewDecision":null,"mergeable":null,"additions":null,"deletions":null,"changedFiles":null,)"
                R"("updatedAt":"2024-06-02T00:00:00Z"}],"truncated":true})");
  auto sent = lookups();
  ASSERT_EQ(sent.size(), 1u);
  // Exactly one request is made, asking for a page of 50 and carrying the token in GitLab's
  // private-token header.
  EXPECT_EQ(sent[0].query, "per_page=50");
  EXPECT_EQ(sent[0].header("private-token"), token);

  // A next page is never read: it only says the list is not all.
  forge_.route({.path = lab_path, .answers = {json_answer(200, "[" + merged + "]", {{"X-Next-Page", "2"}})}});
  // Clearing first ensures that the single look-up counted below belongs to this call alone.
  forge_.clear_requests();
  EXPECT_EQ(json::parse(call(body(path, oid))).at("truncated"), true);
  EXPECT_EQ(lookups().size(), 1u);

  // A JSON object where a list of merge requests is expected cannot be read, even though the
  // status is 200.
  forge_.route({.path = lab_path, .answers = {json_answer(200, R"({"message":"404 Commit Not Found"})")}});
  EXPECT_EQ(call(body(path, oid)),
            R"(error: "Could not read the gitlab.test response: commit associations unavailable")");
}

TEST_F(CommitRequestsCommand, RefusalsComeBeforeTheLookup) {
  const fs::path path = repository("https://ghe.test/o/r.git");
  EXPECT_EQ(call(body(fixture_.folder() / "elsewhere", oid)), R"(error: "This repository is not open.")");

  // The forge is resolved before the commit id is looked at.
  git(path, {"remote", "set-url", "origin", "/srv/git/r.git"});
  EXPECT_EQ(call(body(path, "NOT AN ID")), "error: " + json_string(not_on_forge_text));
  git(path, {"remote", "set-url", "origin", "https://github.com/o/r.git"});
  // github.com has no account file, and that refusal also comes before the empty oid is checked.
  EXPECT_EQ(call(body(path, "")), R"(error: "No account for github.com. Add one to see its pull requests.")");

  git(path, {"remote", "set-url", "origin", "https://ghe.test/o/r.git"});
  account("ghe.test");
  route_github(json_answer(200, github_answer("", false)));
  // Upper-case, 39 characters, empty and 41 characters are each refused before anything is sent,
  // as the empty lookups() below confirms.
  for (const std::string& refused : {std::string(40, 'C'), std::string(39, 'c'), std::string(), oid + "c"}) {
    EXPECT_EQ(call(body(path, refused)), R"(error: "The commit id is not valid.")") << refused;
  }
  EXPECT_TRUE(lookups().empty());

  // "oid" is required.
  Call c("get_commit_requests", R"({"path":)" + json_string(path.string()) + "}");
  ASSERT_TRUE(router_->dispatch(fixture_.app(), c.invocation));
  auto missing = c.get().answer;
  ASSERT_FALSE(missing);
  EXPECT_NE(json::serialize(missing.error()).find("invalid args `oid` for command `get_commit_requests`"),
            std::string::npos);
}

}  // namespace
}  // namespace commands_repository_commit_requests_test
}  // namespace commands
