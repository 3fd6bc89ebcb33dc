// The pull-request read commands through the router, against a fake GitHub Enterprise host
// ("ghe.test", HTTPS with a test CA) that records every request, real account files and real git
// repositories; and the two git commands that start from the origin's forge (checkout of a pull
// request, conflict prediction), whose fetches go to a local bare repository.

#include "commands/forge/pull_requests.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "commands/app_fixture.hpp"
#include "commands/register.hpp"
#include "commands/router.hpp"
#include "git/repo_fixture.hpp"
#include "http/client.hpp"
#include "os/base64.hpp"
#include "os/temp_dir.hpp"
#include "support/fake_forge.hpp"

namespace commands {
namespace commands_forge_pull_requests_test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using commands_test::Call;
using git_test::git;
using os_test::write_text;
using test_support::FakeForge;
using test_support::ForgeAnswer;
using test_support::ForgeRequest;
using test_support::json_answer;

// outcome() checks that no answer contains "TOKEN", a piece of this value, so any echo of the
// credential fails the test.
constexpr std::string_view token = "ghp_TOKEN-never-shown";
// Forty lowercase hex digits, the form of a full commit id. The file tests derive refused ids from
// it: one with an uppercase first character, and a shorter one of 39 characters.
constexpr std::string_view head = "1111111111111111111111111111111111111111";

// Gives the JSON literal of the text, quotes and escapes included, so paths can be spliced into
// hand-built request bodies.
std::string json_string(std::string_view text) { return json::serialize(json::value(json::string(text))); }

// A pull-request node with the fields the list and the detail read.
json::object request_node(std::uint64_t number) {
  // Every text field is derived from the number, so nodes stay distinct. The author's avatar is on
  // the forge's own host, where the fixture routes a picture.
  return json::object{{"number", number},
                      {"title", "Change " + std::to_string(number)},
                      {"url", "https://ghe.test/o/r/pull/" + std::to_string(number)},
                      {"state", "OPEN"},
                      {"isDraft", false},
                      {"headRefName", "feat-" + std::to_string(number)},
                      {"headRefOid", head},
                      {"baseRefName", "main"},
                      {"author", {{"login", "ana"}, {"avatarUrl", "https://ghe.test/avatars/u/7"}}},
                      {"updatedAt", "2024-06-01T00:00:00Z"}};
}

// The avatar bytes, served as image/png; answers must carry them back base64-encoded in a data:
// address.
const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";

// Wraps a repository object in the GraphQL envelope {"data":{"repository":...}}.
json::value data(json::object repository) { return json::object{{"data", json::object{{"repository", repository}}}}; }

std::string text_of(const json::value& value) { return json::serialize(value); }

// 120 pull requests, 120 down to 1, in pages of 50 after the cursors "c50" and "c100".
ForgeAnswer list_page(const ForgeRequest& request) {
  // Worked example: after null gives start 0, numbers 120 down to 71, hasNextPage true and
  // endCursor c50. "c50" loses its first character and becomes 50, giving 70 down to 21 and c100.
  // "c100" gives 20 down to 1 with hasNextPage false, since 150 < 120 fails. Any other cursor form
  // makes stoul throw.
  const json::value body = json::parse(request.body);
  const json::value& after = body.at("variables").at("after");
  const std::size_t start = after.is_null() ? 0 : std::stoul(std::string(after.as_string()).substr(1));
  json::array nodes;
  for (std::size_t i = start; i < std::min<std::size_t>(start + 50, 120); ++i) nodes.push_back(request_node(120 - i));
  const bool more = start + 50 < 120;
  json::object page{{"pageInfo", {{"hasNextPage", more}, {"endCursor", "c" + std::to_string(start + 50)}}},
                    {"nodes", std::move(nodes)}};
  return json_answer(200, text_of(data({{"pullRequests", std::move(page)}})));
}

json::object comment(const std::string& id) {
  return json::object{{"id", id},
                      {"body", "says " + id},
                      {"createdAt", "2024-06-01T00:00:00Z"},
                      {"author", {{"login", "ana"}, {"__typename", "User"}}}};
}

// Half-open range: comments("T1-", 0, 100) gives ids T1-0 through T1-99.
json::array comments(const std::string& prefix, int from, int to) {
  json::array out;
  for (int i = from; i < to; ++i) out.push_back(comment(prefix + std::to_string(i)));
  return out;
}

// One complete page of `field` under pullRequest, with no next page and a null cursor.
json::value connection(std::string_view field, json::array nodes) {
  json::object page{{"pageInfo", {{"hasNextPage", false}, {"endCursor", nullptr}}}, {"nodes", std::move(nodes)}};
  return data({{"pullRequest", json::object{{field, std::move(page)}}}});
}

class PullRequestCommands : public ::testing::Test {
 protected:
  PullRequestCommands() {
    register_all(*router_);
    // extra_ca_file trusts the test server's certificate. connect_to sends both ghe.test and
    // gitlab.test to the local server, so the commands use the real host names in their URLs.
    core_->http = std::make_shared<const http::Client>(http::ClientOptions{
        .timeout = std::chrono::seconds(10), .extra_ca_file = forge_.ca_file(), .connect_to = {forge_.connect_to("ghe.test"), forge_.connect_to("gitlab.test")}});
    fixture_.app().manage(core_);
    // The authors' picture, on the forge's own host: the front end gets it as a data address.
    forge_.route({.path = "/avatars/u/7", .answers = {{.status = 200, .headers = {{"Content-Type", "image/png"}}, .body = png}}});
  }

  const fs::path& folder() const { return fixture_.folder(); }
  fs::path data_dir() const { return core_->data_dir; }

  // Writes data_dir/forge/<host>.json with login "me" and the test token. The kind defaults to
  // github; a host with no such file has no account.
  void account(const std::string& host, std::string_view kind = "github") {
    fs::create_directories(data_dir() / "forge");
    write_text(data_dir() / "forge" / (host + ".json"),
               R"({"kind":")" + std::string(kind) + R"(","login":"me","email":null,"token":")" + std::string(token) +
                   R"("})");
  }

  // An open repository with one commit whose origin is `url`.
  fs::path repository(const std::string& name, const std::string& url) {
    // The repository has no remote until the next line adds `url` as origin. It is then marked
    // open so that commands accept its path.
    const fs::path path = git_test::repo_with_commit(folder() / name);
    git(path, {"remote", "add", "origin", url});
    (**core_->repositories->lock())[path] = OpenRepository{};
    return path;
  }

  // The answer as text: the JSON of a result, or "error: " and the failure's JSON.
  std::string outcome(const std::string& command, const std::string& body) {
    // Dispatches one command and waits for its answer. Every answer, success or error, is searched
    // for the token piece before it is returned.
    Call c(command, body);
    EXPECT_TRUE(router_->dispatch(fixture_.app(), c.invocation)) << command;
    auto answer = c.get().answer;
    std::string text = answer ? json::serialize(*answer) : "error: " + json::serialize(answer.error());
    EXPECT_EQ(text.find("TOKEN"), std::string::npos) << text;
    return text;
  }
  json::value result(const std::string& command, const std::string& body) {
    const std::string text = outcome(command, body);
    // A failure is recorded and null is returned, so callers ASSERT is_object before reading
    // fields.
    if (text.starts_with("error: ")) {
      ADD_FAILURE() << command << " failed: " << text;
      return nullptr;
    }
    return json::parse(text);
  }

  // The GraphQL requests the forge saw whose query holds `part`.
  std::vector<ForgeRequest> asked(std::string_view part) const {
    // Matching is by substring of the query text, so the part chosen picks out one kind of query
    // among all the requests recorded since the last clear.
    std::vector<ForgeRequest> found;
    for (const ForgeRequest& request : forge_.requests())
      if (request.graphql_query().find(part) != std::string::npos) found.push_back(request);
    return found;
  }

  // Matches POST /api/graphql by a query substring and, when `variables` is given, by those
  // variables too. It gives the single answer.
  void route_graphql(std::string part, ForgeAnswer answer, std::string variables = {}) {
    forge_.route({.method = "POST", .path = "/api/graphql", .graphql = std::move(part), .variables = std::move(variables),
                  .answers = {std::move(answer)}});
  }

  // A pull request 7 with a failing check, a thread of 150 comments, and the rest of a detail.
  void route_detail() {
    // Each section of the detail is routed by a piece of its own query text. A later route() for
    // the same piece in a test changes only that section.
    json::object detail = request_node(7);
    detail["body"] = "Why this changes";
    detail["commits"] = json::object{
        {"pageInfo", {{"hasNextPage", false}}},
        {"nodes", json::array{json::object{{"commit", {{"oid", head}, {"messageHeadline", "Add"},
                                                       {"parents", {{"pageInfo", {{"hasNextPage", false}}}, {"nodes", json::array{}}}},
                                                       {"author", {{"name", "Ana"}, {"email", "ana@example.com"}, {"date", "d"}}}}}}}}};
    detail["files"] = json::object{
        {"pageInfo", {{"hasNextPage", false}}},
        {"nodes", json::array{json::object{{"path", "a.txt"}, {"additions", 1}, {"deletions", 0}, {"changeType", "ADDED"}}}}};
    // The main detail query: one commit and one added file a.txt.
    route_graphql("body headRefOid headRepository", json_answer(200, text_of(data({{"pullRequest", detail}}))));
    // The diff over the REST endpoint of o/r pull 7, served as plain text.
    forge_.route({.path = "/api/v3/repos/o/r/pulls/7", .answers = {{200, {{"Content-Type", "text/plain"}}, "diff --git a/a.txt b/a.txt\n"}}});
    // Only squash merging is allowed, the viewer has WRITE and the state is BLOCKED. The test
    // expects methods ["squash"] and "blocked" from this.
    route_graphql("mergeCommitAllowed",
                  json_answer(200, text_of(data({{"squashMergeAllowed", true}, {"viewerPermission", "WRITE"},
                                                 {"pullRequest", {{"mergeStateStatus", "BLOCKED"}}}}))));
    route_graphql("reviewRequests(first: 25)",
                  json_answer(200, text_of(data({{"pullRequest", {{"reviewRequests", {{"nodes", json::array{}}}},
                                                                  {"latestReviews", {{"nodes", json::array{}}}}}}}))));
    // One required CheckRun that completed with FAILURE and one StatusContext in SUCCESS. They
    // come back as "failing" and "passing".
    json::array checks{
        json::object{{"__typename", "CheckRun"}, {"name", "build"}, {"status", "COMPLETED"}, {"conclusion", "FAILURE"},
                     {"detailsUrl", "https://ci.test/build/1"}, {"isRequired", true}},
        json::object{{"__typename", "StatusContext"}, {"context", "lint"}, {"state", "SUCCESS"}}};
    json::object last{{"commit", {{"statusCheckRollup", {{"contexts", {{"pageInfo", {{"hasNextPage", false}}},
                                                                         {"nodes", std::move(checks)}}}}}}}};
    route_graphql("statusCheckRollup { contexts",
                  json_answer(200, text_of(data({{"pullRequest", {{"commits", {{"nodes", json::array{last}}}}}}}))));
    route_graphql("{ comments(first: 100, after: $after)",
                  json_answer(200, text_of(connection("comments", json::array{comment("C1")}))));
    route_graphql("{ reviews(first: 100",
                  json_answer(200, text_of(connection("reviews", json::array{json::object{
                                                                     {"id", "R1"}, {"state", "APPROVED"}, {"body", ""}}}))));
    // The thread's first page holds T1-0 to T1-99 and reports a next page after tc100.
    json::object thread{{"id", "T1"},
                        {"path", "a.txt"},
                        {"line", 1},
                        {"diffSide", "RIGHT"},
                        {"isResolved", false},
                        {"isOutdated", false},
                        {"comments", {{"pageInfo", {{"hasNextPage", true}, {"endCursor", "tc100"}}},
                                      {"nodes", comments("T1-", 0, 100)}}}};
    route_graphql("reviewThreads(first: 100", json_answer(200, text_of(connection("reviewThreads", json::array{thread}))));
    json::object rest{{"pageInfo", {{"hasNextPage", false}, {"endCursor", "tc150"}}}, {"nodes", comments("T1-", 100, 150)}};
    // Answers only when the variables name thread T1 after tc100, giving T1-100 to T1-149, 150
    // comments in all.
    route_graphql("PullRequestReviewThread",
                  json_answer(200, text_of(json::object{{"data", {{"node", {{"comments", std::move(rest)}}}}}})),
                  R"({"id":"T1","after":"tc100"})");
  }

  // The test forge over TLS. Every request it receives is recorded for the asked() and requests()
  // checks.
  FakeForge forge_{test_support::Tls{}};
  // Filled by the listing test with the first node's avatar as the answer gives it.
  std::string author_picture_;
  commands_test::AppFixture fixture_;
  // Built from folder(), which reads fixture_, so fixture_ must stay declared above core_.
  std::shared_ptr<Core> core_ = std::make_shared<Core>(folder() / "data", std::vector<std::string>{});
  std::shared_ptr<Router> router_ = std::make_shared<Router>();
};

TEST_F(PullRequestCommands, ListsEveryPageUntilTheCursorIsNull) {
  account("ghe.test");
  const fs::path repo = repository("repo", "https://ghe.test/o/r.git");
  // A handler route rather than fixed answers: list_page serves whichever page the cursor asks
  // for.
  forge_.route({.method = "POST", .path = "/api/graphql", .graphql = "pullRequests(first: $first", .handler = list_page});

  std::vector<std::uint64_t> numbers;
  std::string cursor = "null";
  std::vector<std::size_t> sizes;
  // The first request always goes out, and later ones only while the last nextCursor was not JSON
  // null. Five iterations bound the loop in case paging never ends.
  for (int page = 0; page < 5 && (page == 0 || cursor != "null"); ++page) {
    // cursor holds serialized JSON, "null" or a quoted string such as "c50", so it splices
    // directly into the body.
    const json::value list = result("list_pull_requests", R"({"path":)" + json_string(repo.string()) + R"(,"cursor":)" + cursor + "}");
    ASSERT_TRUE(list.is_object());
    EXPECT_EQ(text_of(list.at("forge")),
              R"({"remote":"origin","kind":"github","host":"ghe.test","owner":"o","name":"r","webUrl":"https://ghe.test/o/r"})");
    EXPECT_EQ(text_of(list.at("account")), R"({"host":"ghe.test","kind":"github","login":"me","email":null})");
    const json::array& requests = list.at("pullRequests").as_array();
    sizes.push_back(requests.size());
    for (const json::value& request : requests) numbers.push_back(request.at("number").to_number<std::uint64_t>());
    // Read from the first node of each non-empty page; all nodes share one avatar.
    if (const auto* picture = requests.empty() ? nullptr : requests[0].at("authorAvatarUrl").if_string())
      author_picture_ = std::string(*picture);
    // Kept as JSON text, so a null cursor reads "null" and ends the loop.
    cursor = text_of(list.at("nextCursor"));
  }
  // These sizes follow the list_page trace: 50, 50, then 20.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20}));
  EXPECT_EQ(author_picture_, "data:image/png;base64," + os::base64_encode(png));
  ASSERT_EQ(numbers.size(), 120u);
  EXPECT_EQ(numbers.front(), 120u);
  EXPECT_EQ(numbers.back(), 1u);

  const auto pages = asked("pullRequests(first: $first");
  // One GraphQL request per page, with no extra request after the last one.
  ASSERT_EQ(pages.size(), 3u);
  std::vector<std::string> variables;
  for (const ForgeRequest& request : pages) {
    variables.push_back(text_of(json::parse(request.body).at("variables")));
    EXPECT_EQ(request.header("authorization"), "Bearer " + std::string(token));
  }
  EXPECT_EQ(variables, (std::vector<std::string>{R"({"owner":"o","name":"r","first":50,"after":null})",
                                                 R"({"owner":"o","name":"r","first":50,"after":"c50"})",
                                                 R"({"owner":"o","name":"r","first":50,"after":"c100"})"}));
  // Without a state the query lists every state.
  EXPECT_EQ(pages[0].graphql_query().find("states:"), std::string::npos);
}

// Waits (up to a generous limit) until the repository's configuration files are old enough for a
// read of the origin to be remembered.
void settle_configuration(const fs::path& repo) {
  // Polls every 20 ms until config_stamp reports the configuration as settled. After 30 seconds it
  // returns without failing, and a stamp that cannot be read only means another poll.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < give_up) {
    auto stamp = git::remotes::config_stamp(repo);
    if (stamp && stamp->settled) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The origin's URL is remembered between pages; changed behind the application's back, by git or by
// hand within the same second, the next page goes to the new place.
TEST_F(PullRequestCommands, TheNextPageFollowsAnOriginChangedBehindTheAppsBack) {
  account("ghe.test");
  const fs::path repo = repository("repo", "https://ghe.test/o/r.git");
  forge_.route({.method = "POST", .path = "/api/graphql", .graphql = "pullRequests(first: $first", .handler = list_page});
  const std::string body = R"({"path":)" + json_string(repo.string()) + "}";
  // The repository name of the page's answer and of the list request the forge saw last.
  const auto page = [&] {
    // Gives the repository name in the answer and the name variable of the last list request, e.g.
    // "r" "r". The two must agree after every change.
    const json::value list = result("list_pull_requests", body);
    const auto sent = asked("pullRequests(first: $first");
    if (!list.is_object() || sent.empty()) return std::string("no page");
    const std::string asked_for = text_of(json::parse(sent.back().body).at("variables").at("name"));
    return text_of(list.at("forge").at("name")) + " " + asked_for;
  };

  EXPECT_EQ(page(), R"("r" "r")");
  // The first page was read before the files settled; the pages after this one may use the
  // remembered origin.
  settle_configuration(repo);
  EXPECT_EQ(page(), R"("r" "r")");
  EXPECT_EQ(page(), R"("r" "r")");

  // The URL is changed right after a read, possibly within the same second as that read.
  git(repo, {"remote", "set-url", "origin", "https://ghe.test/o/s.git"});
  EXPECT_EQ(page(), R"("s" "s")");
  settle_configuration(repo);
  EXPECT_EQ(page(), R"("s" "s")");

  // The config file is edited directly, bypassing git.
  os_test::edit_in_place(repo / ".git" / "config", "o/s.git", "o/t.git");
  EXPECT_EQ(page(), R"("t" "t")");
  settle_configuration(repo);
  EXPECT_EQ(page(), R"("t" "t")");
  EXPECT_EQ(page(), R"("t" "t")");

  git(repo, {"remote", "remove", "origin"});
  // With no origin at all the list is refused.
  EXPECT_EQ(outcome("list_pull_requests", body), R"(error: "The origin remote is not on a known forge.")");
}

// A token changed in the account file by hand is the one the next page sends.
TEST_F(PullRequestCommands, TheNextPageSendsATokenChangedBehindTheAppsBack) {
  account("ghe.test");
  const fs::path repo = repository("repo", "https://ghe.test/o/r.git");
  forge_.route({.method = "POST", .path = "/api/graphql", .graphql = "pullRequests(first: $first", .handler = list_page});
  const std::string body = R"({"path":)" + json_string(repo.string()) + "}";
  const auto sent_token = [&] {
    result("list_pull_requests", body);
    const auto sent = asked("pullRequests(first: $first");
    return sent.empty() ? std::string("none") : sent.back().header("authorization");
  };
  const fs::path file = data_dir() / "forge" / "ghe.test.json";
  EXPECT_EQ(sent_token(), "Bearer " + std::string(token));
  // A short pause, so the second read can come from remembered state; the token must still be the
  // same.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sent_token(), "Bearer " + std::string(token));
  // Only the prefix changes, so the new token keeps the rest of the old one:
  // ghp_OTHER-never-shown.
  os_test::edit_in_place(file, "ghp_TOKEN", "ghp_OTHER");
  EXPECT_EQ(sent_token(), "Bearer ghp_OTHER-never-shown");
}

// The nodes of a hostile page as JSON text: what a JSON writer cannot produce is put in by hand in
// place of markers: a title "$lone" becomes one with a lone surrogate, and the numbers 90003 to
// 90006 in `key` become 1e3 (a double), 1.5, -1 and "7".
std::string hostile_text(json::array nodes, std::string_view key) {
  // Each marker is replaced at its first occurrence only, and a marker that is absent leaves the
  // text unchanged. The member pattern matches because the writer puts no space after the colon,
  // e.g. "number":90004 becomes "number":1.5.
  std::string text = text_of(nodes);
  const std::string member = "\"" + std::string(key) + "\":";
  const std::pair<std::string, std::string> raw[] = {
      {R"("$lone")", R"("half \ud800 a title")"},
      {member + "90003", member + "1e3"},
      {member + "90004", member + "1.5"},
      {member + "90005", member + "-1"},
      {member + "90006", member + R"("7")"},
  };
  for (const auto& [marker, replacement] : raw) {
    const auto at = text.find(marker);
    if (at != std::string::npos) text.replace(at, marker.size(), replacement);
  }
  return text;
}

TEST_F(PullRequestCommands, ListKeepsWhatWasAskedForAndSaysWhenItShowsLess) {
  account("ghe.test");
  const fs::path repo = repository("repo", "https://ghe.test/o/r.git");
  json::array nodes;
  json::object lone = request_node(1);
  lone["title"] = "$lone";
  nodes.push_back(lone);
  json::object shown = request_node(2);
  // The title carries escape and bell bytes and a three-byte character before "parser". The answer
  // keeps only the printable text around them.
  shown["title"] = "Fix\x1b]0;PWNED\x07 \xe2\x80\xaeparser\x1b[2J";
  // The explicit length of 14 includes a trailing NUL byte that the literal alone would cut off.
  // The answer drops it along with the other control bytes.
  shown["author"] = json::object{{"login", std::string("ann\x1b]0;PWNED\x07\0", 14)}};
  // A negative count is not refused; it comes back as null.
  shown["additions"] = -5;
  // One more than 2^32, and it comes back whole.
  shown["changedFiles"] = 4294967297u;
  nodes.push_back(shown);
  // 2^53 − 1 is kept. Among the refused numbers, 0, 2^63 and 2^53 go out as ordinary numbers, and
  // 90003 to 90006 are rewritten by hostile_text.
  json::object widest = request_node(9007199254740991u);
  nodes.push_back(widest);
  for (const std::uint64_t refused : {0ull, 9223372036854775808ull, 9007199254740992ull, 90003ull, 90004ull, 90005ull,
                                      90006ull})
    nodes.push_back(request_node(refused));
  json::object escaping = request_node(3);
  // A head branch with an escape byte refuses the whole node: number 3 is not among those kept.
  escaping["headRefName"] = "feat\x1b[2J";
  nodes.push_back(escaping);
  // Far more than the 50 asked for.
  for (std::uint64_t n = 1000; n < 6000; ++n) nodes.push_back(request_node(n));
  const std::string page = R"({"data":{"repository":{"pullRequests":{"pageInfo":{"hasNextPage":true,"endCursor":"c1"},)"
                           R"("nodes":)" + hostile_text(std::move(nodes), "number") + "}}}}";
  // The next page names itself again as the page after it.
  const std::string again = text_of(data({{"pullRequests", {{"pageInfo", {{"hasNextPage", true}, {"endCursor", "c1"}}},
                                                            {"nodes", json::array{request_node(7)}}}}}));
  forge_.route({.method = "POST", .path = "/api/graphql", .graphql = "pullRequests(first: $first",
                .handler = [&](const ForgeRequest& request) {
                  // The first request, with a null after, gets the crafted page; every later one
                  // gets `again`.
                  const bool first = json::parse(request.body).at("variables").at("after").is_null();
                  return json_answer(200, first ? page : again);
                }});
  const std::string path = R"({"path":)" + json_string(repo.string());

  const json::value list = result("list_pull_requests", path + "}");
  ASSERT_TRUE(list.is_object());
  const json::array& requests = list.at("pullRequests").as_array();
  // The first 50 nodes are read, 11 of them refused; the thousands after them never are.
  ASSERT_EQ(requests.size(), 42u);
  EXPECT_EQ(list.at("incomplete"), true);
  EXPECT_EQ(list.at("nextCursor"), "c1");
  // Kept, in order: 1, 2, 2^53 − 1, then 1000 to 1038. Eleven nodes come before the thousands, so
  // 39 of those fall within the first 50 read.
  std::vector<std::uint64_t> numbers;
  for (const json::value& request : requests) numbers.push_back(request.at("number").to_number<std::uint64_t>());
  EXPECT_EQ(std::vector<std::uint64_t>(numbers.begin(), numbers.begin() + 4),
            (std::vector<std::uint64_t>{1, 2, 9007199254740991u, 1000}));
  EXPECT_EQ(numbers.back(), 1038u);
  // The lone surrogate is replaced by U+FFFD, whose UTF-8 form is the three bytes expected.
  EXPECT_EQ(requests[0].at("title"), "half \xef\xbf\xbd a title");
  EXPECT_EQ(requests[1].at("title"), "Fix]0;PWNED parser[2J");
  EXPECT_EQ(requests[1].at("author"), "ann]0;PWNED");
  EXPECT_TRUE(requests[1].at("additions").is_null());
  EXPECT_EQ(requests[1].at("changedFiles"), 4294967297u);

  // Paging until the cursor is null ends even though the forge keeps naming a next page.
  const json::value next = result("list_pull_requests", path + R"(,"cursor":"c1"})");
  ASSERT_TRUE(next.is_object());
  // The page after c1 names c1 again, so paging stops with a null cursor and the list is marked
  // incomplete.
  EXPECT_TRUE(next.at("nextCursor").is_null());
  EXPECT_EQ(next.at("incomplete"), true);
  EXPECT_EQ(next.at("pullRequests").as_array().size(), 1u);
}

TEST_F(PullRequestCommands, ACleanPageIsComplete) {
  account("ghe.test");
  const fs::path repo = repository("repo", "https://ghe.test/o/r.git");
  forge_.route({.method = "POST", .path = "/api/graphql", .graphql = "pullRequests(first: $first", .handler = list_page});
  const json::value list = result("list_pull_requests", R"({"path":)" + json_string(repo.string()) + "}");
  ASSERT_TRUE(list.is_object());
  // No node is refused and no more than 50 come back, so the first list_page page is complete.
  EXPECT_EQ(list.at("incomplete"), false);
}

TEST_F(PullRequestCommands, StateAndCursorAreCheckedBeforeAnyRequest) {
  account("ghe.test");
  const fs::path repo = repository("repo", "https://ghe.test/o/r.git");
  forge_.route({.method = "POST", .path = "/api/graphql", .graphql = "pullRequests(first: $first", .handler = list_page});
  const std::string path = R"({"path":)" + json_string(repo.string());

  // State values are checked during argument parsing and are case-sensitive, so "Merged" fails
  // before the forge is involved.
  EXPECT_EQ(outcome("list_pull_requests", path + R"(,"state":"Merged"})"),
            "error: \"invalid args `state` for command `list_pull_requests`: unknown variant `Merged`, expected one of "
            "`open`, `closed`, `merged`\"");
  // An empty cursor and one of 4097 characters are refused alike; the route below accepts exactly
  // 4096.
  EXPECT_EQ(outcome("list_pull_requests", path + R"(,"cursor":""})"),
            R"(error: "Could not read the ghe.test response: invalid request cursor")");
  EXPECT_EQ(outcome("list_pull_requests", path + R"(,"cursor":")" + std::string(4097, 'c') + "\"}"),
            R"(error: "Could not read the ghe.test response: invalid request cursor")");
  EXPECT_TRUE(asked("pullRequests(").empty());

  // The longest cursor goes out as it is; a state narrows the query.
  forge_.route({.method = "POST", .path = "/api/graphql", .graphql = "pullRequests(", .variables = R"({"after":")" + std::string(4096, 'c') + "\"}",
                .answers = {json_answer(200, R"({"data":{"repository":{"pullRequests":{"pageInfo":{"hasNextPage":false},"nodes":[]}}}})")}});
  const std::string longest =
      outcome("list_pull_requests", path + R"(,"state":"merged","cursor":")" + std::string(4096, 'c') + "\"}");
  EXPECT_NE(longest.find(R"("pullRequests":[],"nextCursor":null)"), std::string::npos) << longest;
  // "merged" adds a MERGED states filter, ordered by update time, newest first.
  const auto narrowed = asked("states: [MERGED], orderBy: {field: UPDATED_AT, direction: DESC}");
  EXPECT_FALSE(narrowed.empty());
  // A null state counts as absent: the query lists every state and list_page answers with its
  // first page.
  const std::string with_null = outcome("list_pull_requests", path + R"(,"state":null})");
  EXPECT_NE(with_null.find(R"("nextCursor":"c50")"), std::string::npos) << with_null;
}

TEST_F(PullRequestCommands, DetailCarriesTheFailingCheckAndEveryCommentOfAThread) {
  account("ghe.test");
  const fs::path repo = repository("repo", "https://ghe.test/o/r.git");
  route_detail();

  const json::value detail = result("get_pull_request", R"({"path":)" + json_string(repo.string()) + R"(,"number":7})");
  ASSERT_TRUE(detail.is_object());
  EXPECT_EQ(detail.at("pullRequest").at("number"), 7);
  EXPECT_EQ(text_of(detail.at("pullRequest").at("authorAvatarUrl")), "\"data:image/png;base64," + os::base64_encode(png) + "\"");
  EXPECT_EQ(detail.at("body"), "Why this changes");
  EXPECT_EQ(detail.at("patch"), "diff --git a/a.txt b/a.txt\n");
  EXPECT_EQ(detail.at("patchUnavailable"), false);
  // A check's fields the forge did not give come back as null: the status context has no URL and
  // no required flag.
  EXPECT_EQ(text_of(detail.at("checks")),
            R"([{"name":"build","group":null,"state":"failing","url":"https://ci.test/build/1","description":null,"required":true},)"
            R"({"name":"lint","group":null,"state":"passing","url":null,"description":null,"required":null}])");
  EXPECT_EQ(detail.at("checksTruncated"), false);
  EXPECT_EQ(text_of(detail.at("merge")), R"({"methods":["squash"],"defaultMethod":"squash","viewerCanMerge":true,"blocked":"blocked"})");
  EXPECT_EQ(text_of(detail.at("reviewers")), "[]");
  // No reviews were requested or given, so there is no approval count.
  EXPECT_TRUE(detail.at("approvals").is_null());

  const json::value& conversation = detail.at("conversation");
  EXPECT_EQ(conversation.at("comments").as_array().size(), 1u);
  EXPECT_EQ(conversation.at("reviews").as_array().size(), 1u);
  const json::array& threads = conversation.at("threads").as_array();
  ASSERT_EQ(threads.size(), 1u);
  const json::array& thread_comments = threads[0].at("comments").as_array();
  // 100 comments come from the thread's own page and 50 from the follow-up query, in order.
  ASSERT_EQ(thread_comments.size(), 150u);
  EXPECT_EQ(thread_comments[0].at("id"), "T1-0");
  EXPECT_EQ(thread_comments[149].at("id"), "T1-149");
  EXPECT_EQ(thread_comments[149].at("body"), "says T1-149");
  EXPECT_EQ(threads[0].at("incomplete"), false);
  EXPECT_EQ(conversation.at("incomplete"), false);
  EXPECT_EQ(conversation.at("unavailable"), false);

  // The diff asked for as a diff, of the pull request's own repository.
  const auto diffs = [&] {
    std::vector<ForgeRequest> found;
    for (const ForgeRequest& request : forge_.requests())
      if (request.path == "/api/v3/repos/o/r/pulls/7") found.push_back(request);
    return found;
  }();
  ASSERT_EQ(diffs.size(), 1u);
  // The diff is requested with the diff media type and the account's bearer token.
  EXPECT_EQ(diffs[0].header("accept"), "application/vnd.github.diff");
  EXPECT_EQ(diffs[0].header("authorization"), "Bearer " + std::string(token));
  // The follow-up thread query is asked exactly once, even though the thread showed 100 comments.
  EXPECT_EQ(asked("PullRequestReviewThread").size(), 1u);
}

TEST_F(PullRequestCommands, DetailFoldsSideFailuresAndFailsOnARefusedToken) {
  account("ghe.test");
  const fs::path repo = repository("repo", "https://ghe.test/o/r.git");
  const std::string body = R"({"path":)" + json_string(repo.string()) + R"(,"number":7})";
  route_detail();

  // A server error on the diff and an unreadable merge answer only empty their sections.
  forge_.route({.path = "/api/v3/repos/o/r/pulls/7", .answers = {test_support::html_page(502)}});
  // A null repository in the merge answer empties that section only; the rest of the detail still
  // loads.
  route_graphql("mergeCommitAllowed", json_answer(200, R"({"data":{"repository":null}})"));
  const json::value partial = result("get_pull_request", body);
  ASSERT_TRUE(partial.is_object());
  EXPECT_EQ(partial.at("patch"), "");
  EXPECT_EQ(partial.at("patchUnavailable"), true);
  EXPECT_TRUE(partial.at("merge").is_null());
  // Both checks survive the failed sections.
  EXPECT_EQ(partial.at("checks").as_array().size(), 2u);

  // A diff larger than a body may be is no patch either.
  forge_.route({.path = "/api/v3/repos/o/r/pulls/7", .answers = {test_support::oversize_json(33 * 1024 * 1024)}});
  // An answer of 33 MiB counts as too large for a body and is reported the same way as a server
  // error.
  EXPECT_EQ(result("get_pull_request", body).at("patchUnavailable"), true);

  // A refused token anywhere is the account's problem: the whole load fails.
  route_graphql("statusCheckRollup { contexts", {401, {}, R"({"message":"Bad credentials"})"});
  // A 401 on the checks query alone fails the whole detail with the account's error.
  EXPECT_EQ(outcome("get_pull_request", body), R"(error: "The token for ghe.test was refused. Add the account again.")");

  // No pull request in the answer: nothing else is asked.
  forge_.clear_requests();
  route_graphql("body headRefOid headRepository", json_answer(200, R"({"data":{"repository":{"pullRequest":null}}})"));
  EXPECT_EQ(outcome("get_pull_request", body), R"(error: "Could not read the ghe.test response: no pull request")");
  // With no pull request in the first answer, only that query and any nameWithOwner query were
  // sent.
  EXPECT_EQ(forge_.requests().size(), asked("nameWithOwner").size() + 1);
}

TEST_F(PullRequestCommands, FileIsReadFromTheHeadRepositoryWithItsPathEncoded) {
  account("ghe.test");
  const fs::path repo = repository("repo", "https://ghe.test/o/r.git");
  // The head belongs to the fork's repository, fork/r, and files are read from there.
  route_graphql("pullRequest(number: $number) { headRefOid headRepository",
                json_answer(200, text_of(data({{"pullRequest", {{"headRefOid", head},
                                                                {"headRepository", {{"owner", {{"login", "fork"}}}, {"name", "r"}}}}}}))));
  // The space in the file path is percent-encoded while its slash stays a path separator, and the
  // ref is the head commit id.
  forge_.route({.path = "/api/v3/repos/fork/r/contents/docs/a%20b.md",
                .parameters = {{"ref", std::string(head)}},
                .answers = {{200, {{"Content-Type", "application/vnd.github.raw+json"}}, "line one\n"}}});
  const auto body = [&](std::string_view oid, std::string_view file) {
    return R"({"path":)" + json_string(repo.string()) + R"(,"number":7,"headOid":)" + json_string(oid) + R"(,"filePath":)" +
           json_string(file) + "}";
  };

  // A text file comes back with its path, the head id, and neither the binary nor the truncated
  // flag.
  EXPECT_EQ(outcome("get_pull_request_file", body(head, "docs/a b.md")),
            R"({"path":"docs/a b.md","headOid":")" + std::string(head) +
                R"(","content":"line one\n","binary":false,"truncated":false})");
  const auto files = [&] {
    std::vector<ForgeRequest> found;
    for (const ForgeRequest& request : forge_.requests())
      if (request.path.starts_with("/api/v3/repos/")) found.push_back(request);
    return found;
  }();
  ASSERT_EQ(files.size(), 1u);
  // The raw media type is asked for, so the forge sends file bytes instead of JSON.
  EXPECT_EQ(files[0].header("accept"), "application/vnd.github.raw+json");

  // Refused before anything is asked: the commit id first, then the path.
  forge_.clear_requests();
  std::string upper(head);
  upper[0] = 'A';
  // The 39-character id is refused although its path "../x" would also be refused: the id is
  // checked first.
  for (const auto& [oid, file, text] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {upper, "a", "The commit id is not valid."},
           {std::string(39, 'a'), "../x", "The commit id is not valid."},
           {std::string(head), "docs/../../x", "The file path is not valid."},
           {std::string(head), "/etc/passwd", "The file path is not valid."}})
    EXPECT_EQ(outcome("get_pull_request_file", body(oid, file)), "error: " + json_string(text)) << oid << " " << file;
  // Only nameWithOwner queries reached the forge, no file requests.
  EXPECT_EQ(forge_.requests().size(), asked("nameWithOwner").size());

  // At most 1 MiB of a larger file.
  forge_.route({.path = "/api/v3/repos/fork/r/contents/big.txt", .answers = {{200, {}, std::string(2 * 1024 * 1024, 'x')}}});
  const json::value big = result("get_pull_request_file", body(head, "big.txt"));
  ASSERT_TRUE(big.is_object());
  // A 2 MiB file is cut to exactly 1048576 bytes and flagged truncated.
  EXPECT_EQ(big.at("content").as_string().size(), 1048576u);
  EXPECT_EQ(big.at("truncated"), true);
}

TEST_F(PullRequestCommands, TreeOfTheHeadCommit) {
  account("ghe.test");
  const fs::path repo = repository("repo", "https://ghe.test/o/r.git");
  route_graphql("pullRequest(number: $number) { headRefOid headRepository",
                json_answer(200, text_of(data({{"pullRequest", {{"headRefOid", head},
                                                                {"headRepository", {{"owner", {{"login", "fork"}}}, {"name", "r"}}}}}}))));
  // The tree is read recursively at the head commit of the fork.
  forge_.route({.path = "/api/v3/repos/fork/r/git/trees/" + std::string(head),
                .parameters = {{"recursive", "1"}},
                .answers = {json_answer(200, R"({"tree":[{"path":"a.txt","type":"blob"},{"path":"src","type":"tree"},)"
                                             R"({"path":"src/b.txt","type":"blob"}],"truncated":false})")}});
  const std::string body = R"({"path":)" + json_string(repo.string()) + R"(,"number":7})";
  // Only blobs become paths, so the "src" tree entry is left out.
  EXPECT_EQ(outcome("get_pull_request_tree", body),
            R"({"headOid":")" + std::string(head) + R"(","paths":["a.txt","src/b.txt"],"truncated":false})");

  // A head the forge reports that is not a commit id never reaches an address.
  forge_.clear_requests();
  route_graphql("pullRequest(number: $number) { headRefOid headRepository",
                json_answer(200, text_of(data({{"pullRequest", {{"headRefOid", "../../user"},
                                                                {"headRepository", {{"owner", {{"login", "fork"}}}, {"name", "r"}}}}}}))));
  EXPECT_EQ(outcome("get_pull_request_tree", body), R"(error: "The commit id is not valid.")");
  // The bad head stops the command after the GraphQL lookup; no REST path is built from it.
  for (const ForgeRequest& request : forge_.requests()) EXPECT_EQ(request.path, "/api/graphql");

  route_graphql("pullRequest(number: $number) { headRefOid headRepository",
                json_answer(200, text_of(data({{"pullRequest", {{"headRefOid", head}, {"headRepository", nullptr}}}}))));
  // A null head repository gets its own message.
  EXPECT_EQ(outcome("get_pull_request_tree", body),
            R"(error: "The repository this pull request comes from is no longer available.")");
}

TEST_F(PullRequestCommands, RefusalsBeforeTheForge) {
  // No account files are written here, and ghe.test has none.
  const fs::path repo = repository("repo", "https://ghe.test/o/r.git");
  const fs::path elsewhere = repository("elsewhere", "https://git.example/o/r.git");
  for (const std::string command : {"list_pull_requests", "get_pull_request", "get_pull_request_tree"}) {
    const std::string number = command == "list_pull_requests" ? "" : R"(,"number":7)";
    // "closed" was never opened, and the path need not exist.
    EXPECT_EQ(outcome(command, R"({"path":)" + json_string((folder() / "closed").string()) + number + "}"),
              R"(error: "This repository is not open.")")
        << command;
    EXPECT_EQ(outcome(command, R"({"path":)" + json_string(elsewhere.string()) + number + "}"),
              R"(error: "The origin remote is not on a known forge.")")
        << command;
  }
  // ghe.test is a forge only through its account; github.com always is, and needs one.
  const fs::path hub = repository("hub", "https://github.com/o/r.git");
  // github.com counts as a forge without an account, but then fails for lack of one.
  EXPECT_EQ(outcome("get_pull_request", R"({"path":)" + json_string(hub.string()) + R"(,"number":7})"),
            R"(error: "No account for github.com. Add one to see its pull requests.")");
  // A negative number, a string and a fraction are all refused during argument parsing.
  for (const std::string number : {"-1", R"("7")", "1.5"})
    EXPECT_EQ(outcome("get_pull_request", R"({"path":)" + json_string(repo.string()) + R"(,"number":)" + number + "}")
                  .rfind("error: \"invalid args `number` for command `get_pull_request`", 0),
              0u)
        << number;
  // All these refusals happen before any request reaches the forge.
  EXPECT_TRUE(forge_.requests().empty());
}

// A merge request as GitLab lists it.
json::object merge_request(std::uint64_t iid, std::optional<std::string> changes = std::nullopt) {
  // changes_count is a string, as in the list; when it is absent the file count comes from the
  // statistics query.
  json::object item{{"iid", iid},
                    {"title", "MR " + std::to_string(iid)},
                    {"web_url", "https://gitlab.test/group/sub/app/-/merge_requests/" + std::to_string(iid)},
                    {"state", "opened"},
                    {"source_branch", "feat"},
                    {"target_branch", "main"},
                    {"updated_at", "2024-06-01T00:00:00Z"}};
  if (changes) item["changes_count"] = *changes;
  return item;
}

TEST_F(PullRequestCommands, GitlabListsWithLineCountsAndEitherPagingForm) {
  account("gitlab.test", "gitlab");
  const fs::path repo = repository("lab", "https://gitlab.test/group/sub/app.git");
  // The project's full path is one path piece, with its slashes encoded as %2F.
  const std::string list_path = "/api/v4/projects/group%2Fsub%2Fapp/merge_requests";
  // The first page asks for every state, newest update first, 50 per page. Its Link header carries
  // a keyset page_token.
  forge_.route({.path = list_path,
                .parameters = {{"state", "all"}, {"order_by", "updated_at"}, {"sort", "desc"}, {"per_page", "50"}},
                .answers = {json_answer(200, text_of(json::array{merge_request(5, "3"), json::object{{"iid", "x"}}, merge_request(4)}),
                                        {{"Link", "<https://gitlab.test" + list_path + "?page_token=abc&per_page=50>; rel=\"next\""}})}});
  // The token page answers with a page number next, so one listing mixes both paging forms.
  forge_.route({.path = list_path,
                .parameters = {{"page_token", "abc"}},
                .answers = {json_answer(200, text_of(json::array{merge_request(3)}), {{"x-next-page", "3"}})}});
  // Matches only when the state is "opened", the GitLab form of "open".
  forge_.route({.path = list_path, .parameters = {{"page", "3"}, {"state", "opened"}}, .answers = {json_answer(200, "[]")}});
  forge_.route({.method = "POST",
                .path = "/api/graphql",
                .graphql = "diffStatsSummary",
                .answers = {json_answer(200, R"({"data":{"project":{"mergeRequests":{"nodes":[)"
                                             R"({"iid":"5","diffStatsSummary":{"additions":10,"deletions":2,"fileCount":7}},)"
                                             R"({"iid":"4","diffStatsSummary":{"additions":1,"deletions":0,"fileCount":1}}]}}}})")}});
  const std::string path = R"({"path":)" + json_string(repo.string());

  const json::value first = result("list_pull_requests", path + "}");
  ASSERT_TRUE(first.is_object());
  const json::array& requests = first.at("pullRequests").as_array();
  // The item whose iid is the string "x" is dropped, leaving merge requests 5 and 4.
  ASSERT_EQ(requests.size(), 2u);
  // The list's own file count stands; the line counts come from the statistics.
  EXPECT_EQ(requests[0].at("number"), 5);
  EXPECT_EQ(requests[0].at("additions"), 10);
  EXPECT_EQ(requests[0].at("deletions"), 2);
  // MR 5's own changes_count of 3 wins over the statistics' fileCount of 7. MR 4 has none, so the
  // statistics' 1 is used.
  EXPECT_EQ(requests[0].at("changedFiles"), 3);
  EXPECT_EQ(requests[1].at("changedFiles"), 1);
  // A keyset token is prefixed with "token:", while a page number stays bare, e.g. "3".
  EXPECT_EQ(first.at("nextCursor"), "token:abc");
  EXPECT_EQ(first.at("forge").at("kind"), "gitlab");

  const json::value second = result("list_pull_requests", path + R"(,"cursor":"token:abc"})");
  ASSERT_TRUE(second.is_object());
  EXPECT_EQ(second.at("nextCursor"), "3");
  const json::value third = result("list_pull_requests", path + R"(,"state":"open","cursor":"3"})");
  ASSERT_TRUE(third.is_object());
  EXPECT_TRUE(third.at("nextCursor").is_null());
  EXPECT_TRUE(third.at("pullRequests").as_array().empty());

  // A cursor that is neither "token:..." nor a page number is refused.
  EXPECT_EQ(outcome("list_pull_requests", path + R"(,"cursor":"page-two"})"),
            R"(error: "Could not read the gitlab.test response: invalid request page")");
  // An object in place of the array is reported as a missing list.
  forge_.route({.path = list_path, .answers = {json_answer(200, R"({"message":"a list was expected"})")}});
  EXPECT_EQ(outcome("list_pull_requests", path + "}"), R"(error: "Could not read the gitlab.test response: no merge request list")");
  // GitLab list requests carry the token in private-token, and no request sends an authorization
  // header.
  for (const ForgeRequest& request : forge_.requests()) {
    if (request.path == list_path) {
      EXPECT_EQ(request.header("private-token"), token);
    }
    EXPECT_FALSE(request.has_header("authorization"));
  }
}

TEST_F(PullRequestCommands, GitlabListKeepsWhatWasAskedForAndNeverPagesBack) {
  account("gitlab.test", "gitlab");
  const fs::path repo = repository("lab", "https://gitlab.test/group/sub/app.git");
  const std::string list_path = "/api/v4/projects/group%2Fsub%2Fapp/merge_requests";
  json::array items;
  json::object lone = merge_request(1);
  lone["title"] = "$lone";
  items.push_back(lone);
  // A changes_count string above 2^32 comes back whole as a number.
  json::object shown = merge_request(2, "4294967297");
  shown["author"] = json::object{{"username", "dev\x1b]0;x\x07"}};
  items.push_back(shown);
  for (const std::uint64_t refused : {0ull, 9223372036854775808ull, 90003ull, 90004ull, 90005ull, 90006ull})
    items.push_back(merge_request(refused));
  json::object escaping = merge_request(3);
  // A source branch ending in a non-ASCII format character refuses the whole item, so number 3 is
  // missing.
  escaping["source_branch"] = "feat\xe2\x80\xae";
  items.push_back(escaping);
  for (std::uint64_t n = 1000; n < 1100; ++n) items.push_back(merge_request(n));
  // The first page names page 1, itself, as the next one.
  forge_.route({.path = list_path, .answers = {json_answer(200, hostile_text(std::move(items), "iid"), {{"x-next-page", "1"}})}});
  // Page 3 names page 2 as next, an earlier page.
  forge_.route({.path = list_path, .parameters = {{"page", "3"}},
                .answers = {json_answer(200, text_of(json::array{merge_request(4)}), {{"x-next-page", "2"}})}});
  forge_.route({.path = list_path, .parameters = {{"page", "4"}},
                .answers = {json_answer(200, text_of(json::array{merge_request(4)}), {{"x-next-page", "5"}})}});
  forge_.route({.path = list_path, .parameters = {{"page_token", "abc"}},
                .answers = {json_answer(200, "[]", {{"Link", "<https://gitlab.test" + list_path + "?page_token=abc>; rel=\"next\""}})}});
  forge_.route({.method = "POST", .path = "/api/graphql", .graphql = "diffStatsSummary",
                .answers = {json_answer(200, R"({"data":{"project":{"mergeRequests":{"nodes":[)"
                                             R"({"iid":"1","diffStatsSummary":{"additions":4294967297,"deletions":0}},)"
                                             R"({"iid":"2","diffStatsSummary":{"additions":-5,"deletions":0}}]}}}})")}});
  const std::string path = R"({"path":)" + json_string(repo.string());

  const json::value first = result("list_pull_requests", path + "}");
  ASSERT_TRUE(first.is_object());
  // Nine items come before the thousands, so the first 50 read end at 1040. Items 1, 2 and 1000 to
  // 1040 are kept, 43 in all.
  const json::array& requests = first.at("pullRequests").as_array();
  // The first 50 items are read, 7 of them refused.
  ASSERT_EQ(requests.size(), 43u);
  EXPECT_EQ(first.at("incomplete"), true);
  // The first page names page 1, itself, as next, so there is no cursor and the list is
  // incomplete.
  EXPECT_TRUE(first.at("nextCursor").is_null());
  EXPECT_EQ(requests[0].at("number"), 1);
  EXPECT_EQ(requests[0].at("title"), "half \xef\xbf\xbd a title");
  // An additions count above 2^32 from the statistics is kept; the -5 for MR 2 becomes null.
  EXPECT_EQ(requests[0].at("additions"), 4294967297u);
  EXPECT_EQ(requests[1].at("number"), 2);
  EXPECT_EQ(requests[1].at("author"), "dev]0;x");
  EXPECT_EQ(requests[1].at("changedFiles"), 4294967297u);
  EXPECT_TRUE(requests[1].at("additions").is_null());
  EXPECT_EQ(requests[2].at("number"), 1000);
  // Only those kept were asked for their line counts.
  const auto stats = asked("diffStatsSummary");
  ASSERT_FALSE(stats.empty());
  // The statistics query names exactly the 43 kept iids.
  EXPECT_EQ(json::parse(stats.front().body).at("variables").at("iids").as_array().size(), 43u);

  struct Case {
    std::string cursor;
    std::string next_cursor;
    bool incomplete;
  };
  const Case cases[] = {
      {"3", "null", true},        // page 2 after page 3: backwards
      {"4", R"("5")", false},     // onwards
      {"token:abc", "null", true},  // the same token again
  };
  // A next page that does not lie ahead of the one asked for ends paging and marks the list
  // incomplete; page 4 leading to 5 is complete.
  for (const Case& c : cases) {
    const json::value page = result("list_pull_requests", path + R"(,"cursor":")" + c.cursor + "\"}");
    ASSERT_TRUE(page.is_object()) << c.cursor;
    EXPECT_EQ(text_of(page.at("nextCursor")), c.next_cursor) << c.cursor;
    EXPECT_EQ(page.at("incomplete"), c.incomplete) << c.cursor;
  }
}

// What a forge writes into its errors is outside input: the token of the request never comes
// back (whole or as a long piece), terminal sequences lose their control characters and a
// megabyte of message is cut to a few hundred characters.
TEST_F(PullRequestCommands, ForgeErrorTextsReachTheAnswerCleaned) {
  account("ghe.test");
  account("gitlab.test", "gitlab");
  const fs::path hub = repository("hub", "https://ghe.test/o/r.git");
  const fs::path lab = repository("lab", "https://gitlab.test/group/app.git");
  const std::string gitlab_list = "/api/v4/projects/group%2Fapp/merge_requests";
  const std::string gitlab_detail = gitlab_list + "/7";
  // Answers a JSON {"message": text} error, with status 403 unless another is given.
  const auto message = [](std::string text, int status = 403) {
    return json_answer(status, text_of(json::object{{"message", std::move(text)}}));
  };
  const std::string long_piece(token.substr(0, 18));  // "ghp_TOKEN-never-sh"
  struct Case {
    const char* name;
    std::function<void()> route;
    std::string command;
    std::string body;
    std::string answer;
  };
  const std::string on_hub = R"({"path":)" + json_string(hub.string());
  const std::string on_lab = R"({"path":)" + json_string(lab.string());
  const std::vector<Case> cases = {
      {"GitHub list, HTTP error echoing the header",
       [&] { route_graphql("pullRequests(first: $first", message("Bad request from Bearer " + std::string(token))); },
       "list_pull_requests", on_hub + "}", "error: \"ghe.test returned HTTP 403: Bad request from Bearer \u2026\""},
      {"GitHub list, GraphQL error with a piece",
       [&] {
         route_graphql("pullRequests(first: $first",
                       json_answer(200, text_of(json::object{{"errors", json::array{json::object{
                                                                           {"message", "saw " + long_piece + "!"}}}}})));
       },
       "list_pull_requests", on_hub + "}", "error: \"ghe.test: saw \u2026!\""},
      {"GitHub detail, terminal sequences",
       [&] { route_graphql("body headRefOid headRepository", message("\x1b]0;PWNED\x07\x1b[2Jno")); },
       "get_pull_request", on_hub + R"(,"number":7})", "error: \"ghe.test returned HTTP 403: ]0;PWNED[2Jno\""},
      {"GitLab list, the private token header",
       [&] { forge_.route({.path = gitlab_list, .answers = {message("private token " + std::string(token), 400)}}); },
       "list_pull_requests", on_lab + "}", "error: \"gitlab.test returned HTTP 400: private token \u2026\""},
      {"GitLab detail, a megabyte of message",
       [&] { forge_.route({.path = gitlab_detail, .answers = {message(std::string(1024 * 1024, 'm'), 500)}}); },
       "get_pull_request", on_lab + R"(,"number":7})",
       "error: \"gitlab.test returned HTTP 500: " + std::string(300, 'm') + "\u2026\""},
  };
  // Each case adds its route just before its command, so earlier routes stay in place.
  for (const Case& c : cases) {
    c.route();
    EXPECT_EQ(outcome(c.command, c.body), c.answer) << c.name;
  }
}

TEST_F(PullRequestCommands, GitlabFileIsOnePathPieceOfTheSourceProject) {
  account("gitlab.test", "gitlab");
  const fs::path repo = repository("lab", "https://gitlab.test/group/app.git");
  // GitLab's detail gives the head sha and the source project id 42; the file is read from that
  // project.
  forge_.route({.path = "/api/v4/projects/group%2Fapp/merge_requests/7",
                .answers = {json_answer(200, R"({"iid":7,"sha":")" + std::string(head) + R"(","source_project_id":42})")}});
  // The whole file path is one encoded piece: both the slash and the space are percent-encoded.
  forge_.route({.path = "/api/v4/projects/42/repository/files/docs%2Fa%20b.md/raw",
                .parameters = {{"ref", std::string(head)}},
                .answers = {{200, {}, std::string("\x89PNG\0\0", 6)}}});
  // Content with NUL bytes is flagged binary and comes back empty.
  EXPECT_EQ(outcome("get_pull_request_file", R"({"path":)" + json_string(repo.string()) + R"(,"number":7,"headOid":")" +
                                                 std::string(head) + R"(","filePath":"docs/a b.md"})"),
            R"({"path":"docs/a b.md","headOid":")" + std::string(head) + R"(","content":"","binary":true,"truncated":false})");

  forge_.route({.path = "/api/v4/projects/group%2Fapp/merge_requests/7",
                .answers = {json_answer(200, R"({"iid":7,"sha":")" + std::string(head) + R"(","source_project_id":null})")}});
  // A null source project gets GitLab's own message, here from the tree command.
  EXPECT_EQ(outcome("get_pull_request_tree", R"({"path":)" + json_string(repo.string()) + R"(,"number":7})"),
            R"(error: "The project this merge request comes from is no longer available.")");
}

TEST_F(PullRequestCommands, GitlabTreeFollowsEachPagesNextUpToTwoHundred) {
  account("gitlab.test", "gitlab");
  const fs::path repo = repository("lab", "https://gitlab.test/group/app.git");
  forge_.route({.path = "/api/v4/projects/group%2Fapp/merge_requests/7",
                .answers = {json_answer(200, R"({"iid":7,"sha":")" + std::string(head) + R"(","source_project_id":42})")}});
  const std::string tree_path = "/api/v4/projects/42/repository/tree";
  const auto entries = [](const std::string& name) {
    return text_of(json::array{json::object{{"path", name}, {"type", "blob"}}, json::object{{"path", name + "-dir"}, {"type", "tree"}}});
  };
  // A keyset token first, then a page number, then the end.
  forge_.route({.path = tree_path,
                .parameters = {{"ref", std::string(head)}, {"recursive", "true"}, {"per_page", "100"}, {"pagination", "keyset"}},
                .answers = {json_answer(200, entries("one"), {{"Link", "<https://gitlab.test/x?page_token=t%2F1>; rel=\"next\""}})}});
  // The token t%2F1 from the Link header is sent decoded, as t/1.
  forge_.route({.path = tree_path, .parameters = {{"page_token", "t/1"}},
                .answers = {json_answer(200, entries("two"), {{"x-next-page", "3"}})}});
  forge_.route({.path = tree_path, .parameters = {{"page", "3"}}, .answers = {json_answer(200, entries("three"))}});
  const std::string body = R"({"path":)" + json_string(repo.string()) + R"(,"number":7})";
  // Only blobs become paths, in page order, one from each of the three pages.
  EXPECT_EQ(outcome("get_pull_request_tree", body),
            R"({"headOid":")" + std::string(head) + R"(","paths":["one","two","three"],"truncated":false})");

  // A tree that never ends is cut after 200 pages.
  forge_.clear_routes();
  forge_.clear_requests();
  forge_.route({.path = "/api/v4/projects/group%2Fapp/merge_requests/7",
                .answers = {json_answer(200, R"({"iid":7,"sha":")" + std::string(head) + R"(","source_project_id":42})")}});
  // Every page names the one after it, forever; the page comes from the query and defaults to 1.
  forge_.route({.path = tree_path, .handler = [&](const ForgeRequest& request) {
                  std::string page = "1";
                  for (const auto& [name, value] : request.query_parameters)
                    if (name == "page") page = value;
                  return json_answer(200, entries("p" + page), {{"x-next-page", std::to_string(std::stoi(page) + 1)}});
                }});
  const json::value endless = result("get_pull_request_tree", body);
  ASSERT_TRUE(endless.is_object());
  // Each page adds one blob, so 200 pages give 200 paths, the last being p200.
  EXPECT_EQ(endless.at("paths").as_array().size(), 200u);
  EXPECT_EQ(endless.at("paths").as_array().back(), "p200");
  EXPECT_EQ(endless.at("truncated"), true);
  std::size_t tree_requests = 0;
  for (const ForgeRequest& request : forge_.requests()) tree_requests += request.path == tree_path;
  // Exactly 200 tree requests: the cut stops asking, not only reading.
  EXPECT_EQ(tree_requests, 200u);

  forge_.route({.path = tree_path, .answers = {json_answer(200, R"({"message":"not a list"})")}});
  // An object in place of a list fails the command.
  EXPECT_EQ(outcome("get_pull_request_tree", body), R"(error: "Could not read the gitlab.test response: no tree")");

  // Pages fuller than asked for add up to no more than the two hundred pages of a hundred paths, or
  // the bytes of one answer: the tree is cut there.
  struct Case {
    std::string name;
    std::size_t per_page;
    std::size_t path_bytes;
    std::size_t paths;  // in the answer
  };
  // Worked numbers: 3000 paths a page reach 200 × 100 = 20000 paths partway through the seventh
  // page. One 4 MiB path a page stops after eight pages, 32 MiB in all.
  const Case cases[] = {
      {"many short paths a page", 3000, 8, 20000},
      {"long paths", 1, 4 * 1024 * 1024, 8},
  };
  for (const Case& c : cases) {
    forge_.clear_requests();
    // The handler holds its own case: a request still in flight when a failed expectation ends the
    // test must not read a case that is gone.
    forge_.route({.path = tree_path, .handler = [c](const ForgeRequest& request) {
                    std::string page = "1";
                    for (const auto& [name, value] : request.query_parameters)
                      if (name == "page") page = value;
                    json::array items;
                    for (std::size_t i = 0; i < c.per_page; ++i) {
                      std::string path = "p" + page + "-" + std::to_string(i) + "-";
                      // Each path is padded with x up to path_bytes but never shortened, so it
                      // keeps its distinct prefix.
                      path.resize(std::max(c.path_bytes, path.size()), 'x');
                      items.push_back(json::object{{"path", std::move(path)}, {"type", "blob"}});
                    }
                    return json_answer(200, text_of(items), {{"x-next-page", std::to_string(std::stoi(page) + 1)}});
                  }});
    const json::value cut = result("get_pull_request_tree", body);
    ASSERT_TRUE(cut.is_object()) << c.name;
    EXPECT_EQ(cut.at("paths").as_array().size(), c.paths) << c.name;
    EXPECT_EQ(cut.at("truncated"), true) << c.name;
  }
}

TEST_F(PullRequestCommands, GitlabDetailIsTheGitlabClientsOwnLoad) {
  account("gitlab.test", "gitlab");
  const fs::path repo = repository("lab", "https://gitlab.test/group/app.git");
  forge_.route({.path = "/api/v4/projects/group%2Fapp/merge_requests/7", .answers = {{401, {}, ""}}});
  EXPECT_EQ(outcome("get_pull_request", R"({"path":)" + json_string(repo.string()) + R"(,"number":7})"),
            R"(error: "The token for gitlab.test was refused. Add the account again.")");
  // The GitLab detail fails on its own 401 and sends no GitHub pull-request query.
  EXPECT_TRUE(asked("pullRequest(number").empty());
}

TEST_F(PullRequestCommands, BaseCheckLooksAtTheRemoteTrackingBranchOnly) {
  account("ghe.test");
  const fs::path repo = repository("repo", "https://ghe.test/o/r.git");
  git(repo, {"update-ref", "refs/remotes/origin/main", "HEAD"});
  git(repo, {"branch", "local-only"});
  const auto check = [&](const fs::path& path, std::string_view base) {
    return outcome("check_pull_request_base", R"({"path":)" + json_string(path.string()) + R"(,"base":)" + json_string(base) + "}");
  };
  // A remote-tracking origin/main answers null, meaning the base is fine.
  EXPECT_EQ(check(repo, "main"), "null");
  const std::string not_found =
      R"(error: "The request target was not found on the forge remote. Fetch or choose another target.")";
  // A local branch alone does not count, nor does a name that was never fetched.
  EXPECT_EQ(check(repo, "local-only"), not_found);
  EXPECT_EQ(check(repo, "never-fetched"), not_found);
  EXPECT_EQ(check(repo, "-x"), R"(error: "\"-x\" is not a valid name.")");
  const fs::path elsewhere = repository("elsewhere", "https://git.example/o/r.git");
  git(elsewhere, {"update-ref", "refs/remotes/origin/main", "HEAD"});
  // The base exists here, but a non-forge origin is refused anyway.
  EXPECT_EQ(check(elsewhere, "main"), R"(error: "The origin remote is not on a known forge.")");
}

// A forge remote "ghe.test:o/r.git" whose fetches an ssh stand-in serves from `served`/o/r.git.
fs::path ssh_stand_in(const fs::path& folder, const fs::path& served) {
  // `for last` leaves the final argument, the command git asks the host to run, in $last. Running
  // it inside `served` lets the relative path o/r.git reach the bare repository.
  const fs::path script = folder / "fake-ssh";
  write_text(script, "#!/bin/sh\n# The last argument is the command git asks the host to run.\nfor last; do :; done\ncd '" +
                         served.string() + "' && exec sh -c \"$last\"\n");
  // owner_all includes execute, which git needs to run the script as its ssh command.
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

TEST_F(PullRequestCommands, CheckoutFetchesThePullRequestHeadAndDetaches) {
  // The forge's side: a bare repository holding the pull request's head under its own reference.
  const fs::path served = folder() / "served";
  // A bare repository at served/o/r.git, the path the remote ghe.test:o/r.git reaches through the
  // script.
  const fs::path bare = git_test::init_repo(served / "o" / "r.git", true);
  const fs::path work = git_test::repo_with_commit(folder() / "author");
  git(work, {"push", "-q", bare.string(), "main"});
  git_test::write_file(work / "feature.txt", "new\n");
  const std::string pr_head = git_test::commit_all(work, "feature");
  // The same commit is pushed under both the GitHub-style and the GitLab-style pull-request
  // reference.
  git(work, {"push", "-q", bare.string(), "HEAD:refs/pull/7/head", "HEAD:refs/merge-requests/8/head"});

  const fs::path ssh = ssh_stand_in(folder(), served);
  account("ghe.test");
  const fs::path repo = repository("repo", "ghe.test:o/r.git");
  // Fetches for this repository go through the script instead of a real ssh.
  git(repo, {"config", "core.sshCommand", ssh.string()});
  const auto checkout = [&](const fs::path& path, std::string_view number) {
    return outcome("checkout_pull_request", R"({"path":)" + json_string(path.string()) + R"(,"number":)" + std::string(number) + "}");
  };

  const std::string summary = checkout(repo, "7");
  // The summary begins with the first seven characters of the head commit and says no branch
  // moved.
  EXPECT_EQ(summary.rfind("\"Checked out pull request #7 at " + pr_head.substr(0, 7) +
                              " with a detached HEAD: no branch moved. Create a branch here to keep any commit you make.",
                          0),
            0u)
      << summary;
  EXPECT_EQ(git_test::head_oid(repo), pr_head);
  // The fetched head is kept under a review reference named after the remote and the number.
  EXPECT_EQ(git_test::trim(git(repo, {"rev-parse", "refs/torva/review/origin/pull/7"})), pr_head);
  // rev-parse --abbrev-ref prints HEAD when HEAD is detached.
  EXPECT_EQ(git_test::trim(git(repo, {"rev-parse", "--abbrev-ref", "HEAD"})), "HEAD");

  // GitLab's merge requests live under their own references; no account is needed to check one out.
  const fs::path lab = repository("lab", "gitlab.test:o/r.git");
  // No gitlab.test account file exists in this test, yet the checkout works.
  git(lab, {"config", "core.sshCommand", ssh.string()});
  EXPECT_EQ(checkout(lab, "8").rfind("\"Checked out pull request #8", 0), 0u);
  EXPECT_EQ(git_test::head_oid(lab), pr_head);

  // 0 is refused with its own message before any fetch.
  EXPECT_EQ(checkout(repo, "0"), R"(error: "0 is not a pull request number.")");
  const fs::path elsewhere = repository("elsewhere", "git.example:o/r.git");
  EXPECT_EQ(checkout(elsewhere, "7"), R"(error: "The origin remote is not on a known forge.")");
}

TEST_F(PullRequestCommands, ConflictPredictionNeedsAForgeButNoAccount) {
  // github.com counts as a forge here with no account file at all.
  const fs::path repo = repository("repo", "git@github.com:o/r.git");
  git(repo, {"checkout", "-q", "-b", "feat"});
  git_test::write_file(repo / "README.md", "feature\n");
  git_test::commit_all(repo, "feature");
  git(repo, {"checkout", "-q", "main"});
  git_test::write_file(repo / "README.md", "main\n");
  git_test::commit_all(repo, "main");
  // Both branches change README.md differently, so the merge must report it.
  const auto predict = [&](const fs::path& path, std::string_view head_branch, std::string_view base) {
    return outcome("predict_request_conflicts", R"({"path":)" + json_string(path.string()) + R"(,"headBranch":)" +
                                                    json_string(head_branch) + R"(,"baseBranch":)" + json_string(base) + "}");
  };
  EXPECT_EQ(predict(repo, "feat", "main"), R"({"files":["README.md"],"truncated":false})");
  // A base that does not exist gives null, not an error.
  EXPECT_EQ(predict(repo, "feat", "gone"), "null");
  const fs::path elsewhere = repository("elsewhere", "git@git.example:o/r.git");
  EXPECT_EQ(predict(elsewhere, "main", "main"), R"(error: "The origin remote is not on a known forge.")");
}

}  // namespace
}  // namespace commands_forge_pull_requests_test
}  // namespace commands
