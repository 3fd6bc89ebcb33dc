// The merge requests of a commit read from GitLab's list page and its headers, the address they are
// asked at, and the one request the look-up makes against a fake forge over HTTPS.

#include "forge/commit_requests.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "forge/github_threads.hpp"
#include "forge/gitlab.hpp"
#include "forge/pull_request_print.hpp"
#include "http/client.hpp"
#include "support/fake_forge.hpp"

namespace forge_commit_requests_test {

namespace {

namespace json = boost::json;
using model::ForgeKind;
using model::ForgeRemote;
using test_support::ForgeRoute;
using test_support::json_answer;

// A merge request element as GitLab lists it, with what parse_item needs.
std::string item(int iid, std::string_view state = "merged") {
  // Builds one GitLab merge request element with every field parse_item reads; item(3) gives iid
  // 3, state "merged" and a web_url on gitlab.test ending in merge_requests/3.
  return R"({"iid":)" + std::to_string(iid) + R"(,"title":"t","state":")" + std::string(state) +
         R"(","web_url":"https://gitlab.test/g/app/-/merge_requests/)" + std::to_string(iid) +
         R"(","source_branch":"feat","target_branch":"main","updated_at":"2024-06-01T00:00:00Z"})";
}

// Joins already-built elements into a JSON array: no elements give "[]", two give "[a,b]".
std::string list(const std::vector<std::string>& items) {
  std::string joined;
  for (const std::string& one : items) joined += (joined.empty() ? "" : ",") + one;
  return "[" + joined + "]";
}

// The numbers read and the flag, or "none".
std::string show(const std::optional<model::CommitRequests>& found) {
  if (!found) return "none";
  std::string out;
  // Each number is followed by a space, so two records read as "3 1 complete" and an empty list
  // leaves only the flag, as in "complete".
  for (const model::PullRequest& request : found->pull_requests) out += std::to_string(request.number) + " ";
  return out + (found->truncated ? "truncated" : "complete");
}

// Each case pairs a page body and its headers with the numbers read and whether the result is
// marked truncated; a body that is not an array gives no result at all, whatever its headers say.
TEST(GitlabCommitRequests, OnePageAndWhetherItMayMissSome) {
  const std::string next_link =
      R"(<https://gitlab.test/api/v4/projects/1/repository/commits/x/merge_requests?page=2>; rel="next")";
  struct Case {
    std::string page;
    http::Headers headers;
    std::string read;
  };
  // In the third case, iid 4 lacks the fields parse_item needs, "text" and null are not objects,
  // and state "draft" is not read, so only 3 and 6 remain and the skipped ones mark the result
  // truncated.
  const Case cases[] = {
      {list({item(3), item(1, "opened")}), {}, "3 1 complete"},
      {"[]", {}, "complete"},
      // An element that does not read is one the answer misses.
      {list({item(3), R"({"iid":4,"state":"merged"})", "\"text\"", "null", item(5, "draft"), item(6)}), {},
       "3 6 truncated"},
      // Only the first page is read; a next one means more exist.
      {list({item(1)}), {{"x-next-page", "2"}}, "1 truncated"},
      {list({item(1)}), {{"link", next_link}}, "1 truncated"},
      {list({item(1)}), {{"x-next-page", ""}}, "1 complete"},
      {"{}", {}, "none"},
      {R"({"message":"404 Commit Not Found"})", {{"x-next-page", "2"}}, "none"},
      {"null", {}, "none"},
  };
  for (const Case& c : cases) {
    // Streaming the page names the failing case, since all cases share one assertion.
    EXPECT_EQ(show(forge::gitlab::parse_commit_requests(json::parse(c.page), c.headers)), c.read) << c.page;
  }
}

TEST(GitlabCommitRequests, RecordsAreTheListReadersWithoutLineCounts) {
  const auto found = forge::gitlab::parse_commit_requests(json::parse(list({item(8)})), {});
  ASSERT_TRUE(found);
  ASSERT_EQ(found->pull_requests.size(), 1u);
  // The list element must give the same record parse_item gives alone, and the additions count
  // stays empty because the list carries no line counts.
  EXPECT_EQ(found->pull_requests[0], *forge::gitlab::parse_item(json::parse(item(8))));
  EXPECT_EQ(found->pull_requests[0].additions, std::nullopt);
}

TEST(GitlabCommitRequests, AddressKeepsTheProjectPathAsOnePiece) {
  forge::Settings settings;
  // 64 hex characters is the SHA-256 length, so the address must accept more than a 40-character
  // id.
  const std::string oid(64, 'e');
  const ForgeRemote remote{"origin", ForgeKind::gitlab, "gitlab.test", "group/sub", "a b", "", std::nullopt};
  // Namespace "group/sub" and name "a b" become one encoded path segment, the slashes as %2F and
  // the space as %20, while the id and per_page=50 are appended unchanged.
  EXPECT_EQ(forge::gitlab::commit_requests_url(settings, remote, oid),
            "https://gitlab.test/api/v4/projects/group%2Fsub%2Fa%20b/repository/commits/" + oid +
                "/merge_requests?per_page=50");
}

// ---- Against a fake forge over HTTPS ----

class CommitRequestsWire : public ::testing::Test {
 protected:
  // The fake forge serves TLS; the client trusts its CA file, and connect_to sends both
  // gitlab.test and ghe.test to it, so both remotes below reach the same server.
  test_support::FakeForge forge_{test_support::Tls{}};
  http::Client client_{http::ClientOptions{.timeout = std::chrono::seconds(5),
                                           .extra_ca_file = forge_.ca_file(),
                                           .connect_to = {forge_.connect_to("gitlab.test"),
                                                          forge_.connect_to("ghe.test")}}};
  forge::Settings settings_;
  ForgeRemote lab_{"origin", ForgeKind::gitlab, "gitlab.test", "group", "app", "", std::nullopt};
  ForgeRemote hub_{"origin", ForgeKind::github, "ghe.test", "o", "r", "", std::nullopt};
  // 40 lowercase hex characters, the SHA-1 length.
  const std::string oid_ = std::string(40, 'c');
  // The one path the GitLab look-up is expected to request, with "group/app" encoded as a single
  // segment.
  const std::string path_ = "/api/v4/projects/group%2Fapp/repository/commits/" + oid_ + "/merge_requests";
};

TEST_F(CommitRequestsWire, GitlabAsksOnceForTheFirstPage) {
  // The header is written X-Next-Page here but x-next-page in the parse cases, and both must count
  // as a next page.
  forge_.route(ForgeRoute{.path = path_,
                          .answers = {json_answer(200, list({item(2), item(1)}), {{"X-Next-Page", "2"}})}});
  const auto found = forge::commit_requests(client_, settings_, lab_, "glpat-1", oid_);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(show(*found), "2 1 truncated");
  // No second page and no line-count query.
  const auto requests = forge_.requests();
  // Although a next page exists, only one request is made: the look-up reads the first page and
  // reports truncation instead of following it.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, path_);
  EXPECT_EQ(requests[0].query, "per_page=50");
  // GitLab receives the token in the private-token header.
  EXPECT_EQ(requests[0].header("private-token"), "glpat-1");

  // An object where the list should be cannot be read, and the error names the host.
  forge_.route(ForgeRoute{.path = path_, .answers = {json_answer(200, R"({"message":"commits"})")}});
  const auto unreadable = forge::commit_requests(client_, settings_, lab_, "glpat-1", oid_);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "Could not read the gitlab.test response: commit associations unavailable");

  // A 401 becomes the message that asks for the account to be added again.
  forge_.route(ForgeRoute{.path = path_, .answers = {json_answer(401, R"({"message":"401 Unauthorized"})")}});
  const auto refused = forge::commit_requests(client_, settings_, lab_, "glpat-1", oid_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "The token for gitlab.test was refused. Add the account again.");
}

TEST_F(CommitRequestsWire, AMergeRequestWhosePageIsElsewhereKeepsItsPlaceWithoutIt) {
  std::string elsewhere = item(2);
  const std::string own = "https://gitlab.test/";
  elsewhere.replace(elsewhere.find(own), own.size(), "https://gitlab.test.evil.example/");
  forge_.route(ForgeRoute{.path = path_, .answers = {json_answer(200, list({elsewhere, item(1)}))}});
  const auto found = forge::commit_requests(client_, settings_, lab_, "glpat-1", oid_);
  ASSERT_TRUE(found) << found.error().message();
  // The element with a link on another host is kept in its place with its number, but its url is
  // emptied, while the next element keeps its own.
  ASSERT_EQ(found->pull_requests.size(), 2u);
  EXPECT_EQ(found->pull_requests[0].number, 2u);
  EXPECT_EQ(found->pull_requests[0].url, "");
  EXPECT_EQ(found->pull_requests[1].url, "https://gitlab.test/g/app/-/merge_requests/1");
}

// GitHub is asked through one GraphQL POST; hasNextPage true with no nodes reads as an empty but
// truncated result.
TEST_F(CommitRequestsWire, GithubSendsTheCommitQueryWithItsVariables) {
  forge_.route(ForgeRoute{
      .method = "POST",
      .path = "/api/graphql",
      .answers = {json_answer(200, R"({"data":{"repository":{"object":{"associatedPullRequests":{)"
                                   R"("pageInfo":{"hasNextPage":true,"endCursor":"c"},"nodes":[]}}}}})")}});
  const auto found = forge::commit_requests(client_, settings_, hub_, "ghp_1", oid_);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(show(*found), "truncated");
  const auto requests = forge_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Comparing parsed JSON ignores key order and spacing; the body must carry the shared query text
  // and the owner, name and id variables.
  EXPECT_EQ(json::parse(requests[0].body),
            json::parse(R"({"query":")" + forge::github::commit_requests_query() +
                        R"(","variables":{"owner":"o","name":"r","oid":")" + oid_ + R"("}})"));
}

// A 64-character id of zeros first reaches the fake forge to show that the length is accepted; the
// requests are then cleared so the final check sees only the refused ids.
TEST_F(CommitRequestsWire, AnIdThatIsNoCommitIdSendsNothing) {
  const std::string valid_sha256(64, '0');
  forge_.route(ForgeRoute{.path = "/api/v4/projects/group%2Fapp/repository/commits/" + valid_sha256 + "/merge_requests",
                          .answers = {json_answer(200, "[]")}});
  ASSERT_TRUE(forge::commit_requests(client_, settings_, lab_, "t", valid_sha256));
  forge_.clear_requests();

  // The refused ids are uppercase hex, 39 and 41 characters, empty, a non-hex "g", and path
  // characters "/..".
  const std::string refused[] = {std::string(40, 'C'), std::string(39, 'c'), std::string(41, 'c'), "",
                                 std::string(39, 'c') + "g", std::string(38, 'c') + "/.."};
  for (const ForgeRemote& remote : {lab_, hub_}) {
    // Each id is refused for both forge kinds with the same message.
    for (const std::string& oid : refused) {
      const auto found = forge::commit_requests(client_, settings_, remote, "t", oid);
      ASSERT_FALSE(found) << oid;
      EXPECT_EQ(found.error().message(), "The commit id is not valid.") << oid;
    }
  }
  // A refused id must be caught before anything is sent.
  EXPECT_TRUE(forge_.requests().empty());
}

}  // namespace

}  // namespace forge_commit_requests_test
