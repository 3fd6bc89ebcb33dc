// The loads of a GitHub pull request's detail against a fake Enterprise host: the conversation (three
// connections side by side, each thread's further comment pages, and which failures only make it
// partial), a sub-load whose answer cannot be read, and the pull requests of a commit.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "forge/github_detail.hpp"
#include "forge/github_threads.hpp"
#include "forge/pull_request_print.hpp"
#include "http/client.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_forge.hpp"

namespace forge_github_conversation_test {

namespace {

namespace json = boost::json;
using test_support::FakeForge;
using test_support::ForgeAnswer;
using test_support::ForgeRequest;
using test_support::json_answer;

// Passed as the access token to every load and sub-load in this file.
constexpr std::string_view token = "ghp_TOKEN";

// Builds comment nodes with ids prefix+i for i in the half-open range [from, to): comments("A-",
// 0, 3) gives A-0, A-1 and A-2, and from >= to gives an empty array. Every body is the same
// one-letter text, since the tests count and name comments but never read bodies.
json::array comments(const std::string& prefix, int from, int to) {
  json::array out;
  for (int i = from; i < to; ++i) out.push_back(json::object{{"id", prefix + std::to_string(i)}, {"body", "b"}});
  return out;
}

// Serialises one page of a pull-request connection under data.repository.pullRequest.<field>,
// where the comments, reviews and reviewThreads loads read it; the defaults make it a last page
// with an empty cursor.
std::string connection(std::string_view field, json::array nodes, bool more = false, std::string cursor = "") {
  json::object page{{"pageInfo", {{"hasNextPage", more}, {"endCursor", cursor}}}, {"nodes", std::move(nodes)}};
  json::object answer{
      {"data", {{"repository", {{"pullRequest", json::object{{field, std::move(page)}}}}}}}};
  return json::serialize(answer);
}

// A thread whose comments continue on further pages of 100, `total` comments in all.
json::object thread(const std::string& id, int total) {
  // The embedded page holds at most 100: thread("A", 250) carries A-0 to A-99 with hasNextPage
  // true, and thread("C", 3) carries C-0 to C-2 with hasNextPage false. The cursor is "p100"
  // either way, which thread_page turns back into a start of 100.
  const int first = std::min(total, 100);
  return json::object{{"id", id},
                      {"comments", {{"pageInfo", {{"hasNextPage", total > 100}, {"endCursor", "p100"}}},
                                    {"nodes", comments(id + "-", 0, first)}}}};
}

// The thread page after "p<n>": the next 100 comments of `total`.
ForgeAnswer thread_page(const ForgeRequest& request, int total) {
  const json::value variables = json::parse(request.body).at("variables");
  // The cursor "p<n>" means n comments came before it, and substr(1) drops the "p": "p200" with a
  // total of 250 answers A-200 to A-249 with hasNextPage false and cursor "p250".
  const int from = std::stoi(std::string(variables.at("after").as_string()).substr(1));
  const int to = std::min(total, from + 100);
  // The id the loader asked about names the comments, so each page continues that thread's own
  // numbering.
  const std::string id(variables.at("id").as_string());
  json::object page{{"pageInfo", {{"hasNextPage", to < total}, {"endCursor", "p" + std::to_string(to)}}},
                    {"nodes", comments(id + "-", from, to)}};
  // The answer sits under data.node, the shape of the node(id:) query that a thread's further page
  // uses, not under repository.
  return json_answer(200, json::serialize(json::object{{"data", {{"node", {{"comments", std::move(page)}}}}}}));
}

class GithubConversationLoad : public ::testing::Test {
 protected:
  // Every sub-load is a POST to /api/graphql, so the route tells them apart by a piece of their
  // query text and gives them `answer`.
  void route(std::string part, ForgeAnswer answer) {
    forge_.route({.method = "POST", .path = "/api/graphql", .graphql = std::move(part), .answers = {std::move(answer)}});
  }
  // These fragments have to stay substrings of the queries the loader sends for the routes to
  // apply; the comments fragment includes the after variable, the reviews and threads fragments do
  // not.
  void comments_answer(ForgeAnswer answer) { route("{ comments(first: 100, after: $after)", std::move(answer)); }
  void reviews_answer(ForgeAnswer answer) { route("{ reviews(first: 100", std::move(answer)); }
  void threads_answer(ForgeAnswer answer) { route("{ reviewThreads(first: 100", std::move(answer)); }
  // Each thread's comments by id: how many it has in all.
  void thread_pages(std::map<std::string, int> totals) {
    // One handler answers every thread's further pages and looks up the thread's total by its id;
    // an id missing from `totals` makes map::at throw inside the handler.
    forge_.route({.method = "POST",
                  .path = "/api/graphql",
                  .graphql = "PullRequestReviewThread",
                  .handler = [totals](const ForgeRequest& request) {
                    const std::string id(json::parse(request.body).at("variables").at("id").as_string());
                    return thread_page(request, totals.at(id));
                  }});
  }

  // The aliasing shared_ptr with an empty owner points at client_ without owning it, so the
  // request never deletes the fixture's member. 7 is the pull request number, which the sub-load
  // tests below send as well.
  std::expected<model::PullRequestConversation, forge::ForgeError> load() {
    auto request = std::make_shared<const forge::DetailRequest>(forge::DetailRequest{
        std::shared_ptr<const http::Client>(std::shared_ptr<void>(), &client_), settings_, remote_, std::string(token),
        7});
    return runtime_.block_on(forge::github::conversation(runtime_, std::move(request)));
  }

  // Counts only the further-page requests, the only ones whose query names
  // PullRequestReviewThread; each match adds its bool as 1.
  std::size_t thread_requests() const {
    std::size_t count = 0;
    for (const ForgeRequest& request : forge_.requests())
      count += request.graphql_query().find("PullRequestReviewThread") != std::string::npos;
    return count;
  }

  // The client trusts the fake forge's certificate authority and connects ghe.test to it, so the
  // loads speak TLS to the fake under the remote's own host name.
  FakeForge forge_{test_support::Tls{}};
  http::Client client_{{.timeout = std::chrono::seconds(10),
                        .extra_ca_file = forge_.ca_file(),
                        .connect_to = {forge_.connect_to("ghe.test")}}};
  forge::Settings settings_;
  model::ForgeRemote remote_{"origin", model::ForgeKind::github, "ghe.test", "o", "r", "https://ghe.test/o/r", std::nullopt};
  // Last: stopped first, so that no step still running outlives the client.
  runtime::Runtime runtime_{{.async_threads = 2, .blocking_threads = 4}};
};

// A has 250: the embedded 100, then the pages after p100 and p200 bring it to 250, and it ends
// complete. B has 1500: the embedded 100 and nine further pages make 1000, then loading stops with
// the thread marked incomplete, so one thread reads at most ten pages. C needs no page. One
// incomplete thread makes the conversation incomplete, but not unavailable.
TEST_F(GithubConversationLoad, ThreadCommentsArePagedUpToTenPages) {
  comments_answer(json_answer(200, connection("comments", comments("C", 0, 2))));
  reviews_answer(json_answer(200, connection("reviews", {})));
  threads_answer(json_answer(200, connection("reviewThreads", json::array{thread("A", 250), thread("B", 1500), thread("C", 3)})));
  thread_pages({{"A", 250}, {"B", 1500}});

  const auto conversation = load();
  ASSERT_TRUE(conversation) << conversation.error().message();
  ASSERT_EQ(conversation->threads.size(), 3u);
  const auto& a = conversation->threads[0];
  EXPECT_EQ(a.comments.size(), 250u);
  EXPECT_EQ(a.comments.back().id, "A-249");
  EXPECT_FALSE(a.incomplete);
  const auto& b = conversation->threads[1];
  EXPECT_EQ(b.comments.size(), 1000u);
  EXPECT_TRUE(b.incomplete);
  EXPECT_FALSE(conversation->threads[2].incomplete);
  EXPECT_TRUE(conversation->incomplete);
  EXPECT_FALSE(conversation->unavailable);
  // Two further pages for A, nine for B, none for C.
  EXPECT_EQ(thread_requests(), 11u);
}

// The forge sends 150 threads and 300 top-level comments where a page of 100 was asked for, and
// every thread claims a next page for ever.
TEST_F(GithubConversationLoad, PagesHoldNoMoreThanAskedAndThreadPagingHasOneBudget) {
  // A forge that answers 150 threads to a page of 100, each of them with comments without end.
  json::array threads;
  for (int i = 0; i < 150; ++i) {
    const std::string id = "T" + std::to_string(i);
    threads.push_back(json::object{{"id", id},
                                   {"comments", {{"pageInfo", {{"hasNextPage", true}, {"endCursor", "p100"}}},
                                                 {"nodes", comments(id + "-", 0, 1)}}}});
  }
  // hasNextPage with cursor c300: the 300 comments are cut to 100 and the connection is marked
  // incomplete.
  comments_answer(json_answer(200, connection("comments", comments("C", 0, 300), true, "c300")));
  reviews_answer(json_answer(200, connection("reviews", {})));
  threads_answer(json_answer(200, connection("reviewThreads", std::move(threads))));
  // Counts calls to the handler. Past 400 calls it answers 503, so that a loader with no limit
  // ends the test instead of running on.
  std::atomic<int> asked{0};
  forge_.route({.method = "POST",
                .path = "/api/graphql",
                .graphql = "PullRequestReviewThread",
                .handler = [&asked](const ForgeRequest& request) {
                  // Past any sane number of pages, fail fast rather than answer for ever.
                  if (++asked > 400) return test_support::html_page(503);
                  // A total of 100000 keeps hasNextPage true on every page the budget allows.
                  return thread_page(request, 100000);
                }});

  const auto conversation = load();
  ASSERT_TRUE(conversation) << conversation.error().message();
  // The first hundred of each page, and the connection is then known to be incomplete.
  EXPECT_EQ(conversation->comments.size(), 100u);
  ASSERT_EQ(conversation->threads.size(), 100u);
  EXPECT_TRUE(conversation->incomplete);
  // One budget of further pages for all the threads together.
  EXPECT_EQ(thread_requests(), forge::github::max_thread_pages);
  // 901 is the embedded comment plus nine further pages of 100, the same ten-page cap per thread
  // as above. The last thread got no further page from the shared budget, so it keeps its single
  // comment and is marked incomplete.
  EXPECT_EQ(conversation->threads[0].comments.size(), 901u);
  EXPECT_TRUE(conversation->threads.back().incomplete);
  EXPECT_EQ(conversation->threads.back().comments.size(), 1u);
}

// A failed reviews connection leaves reviews empty. A failed further page leaves thread A with its
// embedded 100 comments. Both only mark the result incomplete, and the load still succeeds.
TEST_F(GithubConversationLoad, AFailedConnectionLeavesTheRestIncomplete) {
  comments_answer(json_answer(200, connection("comments", comments("C", 0, 2))));
  reviews_answer(test_support::html_page(500));
  threads_answer(json_answer(200, connection("reviewThreads", json::array{thread("A", 150)})));
  // The thread's own further page fails: it keeps what it has.
  route("PullRequestReviewThread", test_support::html_page(503));

  const auto conversation = load();
  ASSERT_TRUE(conversation) << conversation.error().message();
  EXPECT_EQ(conversation->comments.size(), 2u);
  EXPECT_TRUE(conversation->reviews.empty());
  ASSERT_EQ(conversation->threads.size(), 1u);
  EXPECT_EQ(conversation->threads[0].comments.size(), 100u);
  EXPECT_TRUE(conversation->threads[0].incomplete);
  EXPECT_TRUE(conversation->incomplete);
  EXPECT_FALSE(conversation->unavailable);
}

// No connection gives anything readable here (an HTML 502, a null repository, a closed
// connection). The load still succeeds, with empty lists, unavailable true and incomplete false.
TEST_F(GithubConversationLoad, NothingReadableIsUnavailableAndARefusedTokenFails) {
  comments_answer(test_support::html_page(502));
  reviews_answer(json_answer(200, R"({"data":{"repository":null}})"));
  threads_answer(ForgeAnswer{.close_without_answer = true});
  const auto nothing = load();
  ASSERT_TRUE(nothing) << nothing.error().message();
  EXPECT_EQ(model::to_json(*nothing), R"({"comments":[],"reviews":[],"threads":[],"incomplete":false,"unavailable":true})");

  // Only the threads and reviews routes are replaced, and comments still answers 502. A 401 on
  // reviews therefore fails the whole load, next to another failed connection and a readable one.
  threads_answer(json_answer(200, connection("reviewThreads", {})));
  reviews_answer({401, {}, R"({"message":"Bad credentials"})"});
  const auto refused = load();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "The token for ghe.test was refused. Add the account again.");

  // A refused token on a thread's further page fails the conversation as well.
  reviews_answer(json_answer(200, connection("reviews", {})));
  comments_answer(json_answer(200, connection("comments", {})));
  threads_answer(json_answer(200, connection("reviewThreads", json::array{thread("A", 150)})));
  route("PullRequestReviewThread", {401, {}, ""});
  const auto refused_page = load();
  ASSERT_FALSE(refused_page);
  EXPECT_EQ(refused_page.error().kind(), forge::ForgeError::Kind::TokenRefused);
}

// extra() runs one sub-load with its own query and reader. A null repository gives the reader no
// pull request part, which becomes an error naming the host. Exactly one request goes out,
// carrying owner, name and number.
TEST_F(GithubConversationLoad, SubLoadAnswersItsReaderCannotReadAreNoPullRequestPart) {
  route("mergeCommitAllowed", json_answer(200, R"({"data":{"repository":null}})"));
  const auto merge = forge::github::extra(client_, settings_, remote_, token, 7, forge::github::merge_info_query(),
                                          forge::github::parse_merge_info);
  ASSERT_FALSE(merge);
  EXPECT_EQ(merge.error().message(), "Could not read the ghe.test response: no pull request part");
  const auto& sent = forge_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::serialize(json::parse(sent[0].body).at("variables")), R"({"owner":"o","name":"r","number":7})");

  // A GraphQL errors array without data fails the sub-load with the host and the error's message.
  route("statusCheckRollup { contexts", json_answer(200, R"({"errors":[{"message":"Something went wrong"}]})"));
  const auto checks = forge::github::extra(client_, settings_, remote_, token, 7, forge::github::checks_query(),
                                           forge::github::parse_checks);
  ASSERT_FALSE(checks);
  EXPECT_EQ(checks.error().message(), "ghe.test: Something went wrong");
}

TEST_F(GithubConversationLoad, PullRequestsOfACommit) {
  // An oid of 40 'c' characters. The lookup is keyed by owner, name and oid, with no pull request
  // number, and hasNextPage false leaves truncated false.
  const std::string oid(40, 'c');
  route("associatedPullRequests(first: 50)",
        json_answer(200, R"({"data":{"repository":{"object":{"associatedPullRequests":{"pageInfo":{"hasNextPage":false},)"
                         R"("nodes":[{"number":3,"url":"u","state":"MERGED","headRefName":"f","repository":{"nameWithOwner":"O/R"}}]}}}}})"));
  const auto found = forge::github::commit_requests(client_, settings_, remote_, token, oid);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->pull_requests.size(), 1u);
  EXPECT_EQ(found->pull_requests[0].number, 3u);
  EXPECT_FALSE(found->truncated);
  EXPECT_EQ(json::serialize(json::parse(forge_.requests().back().body).at("variables")),
            R"({"owner":"o","name":"r","oid":")" + oid + R"("})");

  // A null repository is an error here, not an empty list.
  route("associatedPullRequests(first: 50)", json_answer(200, R"({"data":{"repository":null}})"));
  const auto unreadable = forge::github::commit_requests(client_, settings_, remote_, token, oid);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "Could not read the ghe.test response: commit associations unavailable");
}

}  // namespace

}  // namespace forge_github_conversation_test
