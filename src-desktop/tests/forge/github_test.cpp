// The GitHub client's addresses, GraphQL error answers, connection query texts and readers, as
// plain functions of JSON values.

#include "forge/github.hpp"

#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "forge/print.hpp"
#include "http/client.hpp"
#include "model/pull_request.hpp"
#include "support/fake_forge.hpp"

namespace forge_github_test {

namespace {

namespace json = boost::json;
using forge::ForgeError;
using forge::github::Connection;
using test_support::ForgeRoute;
using test_support::json_answer;

// Only the exact host github.com maps to api.github.com, with GraphQL under it and REST at its
// root. Any other host, including a differently cased or ported github.com, gets /api/graphql and
// /api/v3 under its own name. An origins entry replaces a host's scheme and authority.
TEST(GithubAddresses, PublicHostAtItsApiHostEveryOtherUnderItsOwnName) {
  forge::Settings settings;
  // The override swaps only the scheme and authority; the /api/graphql and /api/v3 paths are still
  // appended after it, as the ghe.test case expects.
  settings.origins["ghe.test"] = "http://127.0.0.1:8123";
  struct Case {
    std::string host;
    std::string graphql;
    std::string rest;
  };
  const Case cases[] = {
      {"github.com", "https://api.github.com/graphql", "https://api.github.com"},
      {"GitHub.com", "https://GitHub.com/api/graphql", "https://GitHub.com/api/v3"},
      {"github.com:443", "https://github.com:443/api/graphql", "https://github.com:443/api/v3"},
      {"ghe.corp", "https://ghe.corp/api/graphql", "https://ghe.corp/api/v3"},
      {"ghe.test", "http://127.0.0.1:8123/api/graphql", "http://127.0.0.1:8123/api/v3"},
  };
  // Both addresses are checked per case, and the host is streamed into each failure so a broken
  // case names itself.
  for (const Case& c : cases) {
    EXPECT_EQ(forge::github::api_url(settings, c.host), c.graphql) << c.host;
    EXPECT_EQ(forge::github::rest_url(settings, c.host), c.rest) << c.host;
  }
  // The override is keyed by api.github.com, not github.com. So the public host's API host is
  // looked up in origins after the mapping: GraphQL becomes the origin plus /graphql, and REST the
  // bare origin.
  settings.origins["api.github.com"] = "http://127.0.0.1:9";
  EXPECT_EQ(forge::github::api_url(settings, "github.com"), "http://127.0.0.1:9/graphql");
  EXPECT_EQ(forge::github::rest_url(settings, "github.com"), "http://127.0.0.1:9");
}

// Only the first element of an errors array counts, and only when it is an object whose message is
// a string. Its message is prefixed with the host and ": ". Any other shape gives no error, even
// when data is null or absent.
TEST(GithubGraphql, OnlyAFirstErrorWithAStringMessageFails) {
  struct Case {
    std::string answer;
    std::optional<std::string> message;
  };
  // Present data does not hide a first error, and a second error after it is ignored. An empty
  // errors array, a message of the wrong type, a bare string element, an errors object or a
  // non-object answer all give nullopt.
  const Case cases[] = {
      {R"({"data":{"x":1},"errors":[{"type":"NOT_FOUND","message":"Could not resolve"},{"message":"second"}]})",
       "ghe.test: Could not resolve"},
      {R"({"errors":[{"message":"Bad credentials"}]})", "ghe.test: Bad credentials"},
      {R"({"data":{"x":1},"errors":[]})", std::nullopt},
      {R"({"data":{"x":1},"errors":[{"type":"NOT_FOUND"}]})", std::nullopt},
      {R"({"errors":[{"message":7}]})", std::nullopt},
      {R"({"errors":["message"]})", std::nullopt},
      {R"({"errors":{"message":"not a list"}})", std::nullopt},
      {R"({"data":null})", std::nullopt},
      {R"(["errors"])", std::nullopt},
      // The forge's text is outside input: the query's own token never comes back in it.
      {R"({"errors":[{"message":"Bad request from Bearer ghp_0123456789abcdefXYZ\u001b[2J"}]})",
       "ghe.test: Bad request from Bearer \u2026[2J"},
  };
  for (const Case& c : cases) {
    // The third argument is the token the query was sent with. In the last case the token is
    // replaced by an ellipsis and the escape control character is dropped, leaving the literal
    // "[2J" after it.
    const auto error = forge::github::graphql_error(json::parse(c.answer), "ghe.test", "ghp_0123456789abcdefXYZ");
    // The assert stops the case before *c.message is dereferenced when only one side has a value.
    ASSERT_EQ(error.has_value(), c.message.has_value()) << c.answer;
    if (error) {
      // Errors reported by the forge carry kind Message, which the wire tests below keep apart
      // from the transport's TokenRefused.
      EXPECT_EQ(error->kind(), forge::ForgeError::Kind::Message);
      EXPECT_EQ(error->message(), *c.message);
    }
  }
}

// The texts are compared verbatim. Each connection pages 100 nodes after the $after cursor and
// asks for pageInfo hasNextPage and endCursor. Review threads nest their own first 100 comments
// with a pageInfo of their own.
TEST(GithubGraphql, ConnectionQueryTexts) {
  EXPECT_EQ(Connection::query(Connection::comments),
            "query($owner: String!, $name: String!, $number: Int!, $after: String) { repository(owner: $owner, name: "
            "$name) { pullRequest(number: $number) { comments(first: 100, after: $after) { pageInfo { hasNextPage "
            "endCursor } nodes { id body createdAt url author { login avatarUrl(size: 80) __typename } } } } } }");
  EXPECT_EQ(Connection::query(Connection::reviews),
            "query($owner: String!, $name: String!, $number: Int!, $after: String) { repository(owner: $owner, name: "
            "$name) { pullRequest(number: $number) { reviews(first: 100, after: $after) { pageInfo { hasNextPage "
            "endCursor } nodes { id body createdAt url state author { login avatarUrl(size: 80) __typename } } } } } "
            "}");
  EXPECT_EQ(Connection::query(Connection::review_threads),
            "query($owner: String!, $name: String!, $number: Int!, $after: String) { repository(owner: $owner, name: "
            "$name) { pullRequest(number: $number) { reviewThreads(first: 100, after: $after) { pageInfo { "
            "hasNextPage endCursor } nodes { id isResolved isOutdated path line originalLine diffSide "
            "comments(first: 100) { pageInfo { hasNextPage endCursor } nodes { id body createdAt url author { login "
            "avatarUrl(size: 80) __typename } diffHunk } } } } } } }");
  // field gives the connection's name as spelled in both the query text and the answer JSON.
  EXPECT_EQ(Connection::field(Connection::review_threads), "reviewThreads");

  // The variables carry only owner, repository name and number. The after cursor is added per
  // page, as the second request's variables in the wire test below show.
  const model::ForgeRemote remote{"origin", model::ForgeKind::github, "github.com", "octo", "hello", "", std::nullopt};
  EXPECT_EQ(json::serialize(forge::github::pull_request_variables(remote, 42)),
            R"({"owner":"octo","name":"hello","number":42})");
}

// parse_page takes a JSON pointer to a connection object. It requires nodes to be an array but
// keeps its elements untouched, even the bare 7. It reads hasNextPage only when it is a boolean
// and endCursor only when it is a string.
TEST(GithubReaders, PageAtAPointer) {
  const json::value answer = json::parse(R"({"data":{"repository":{"pullRequest":{
    "comments":{"pageInfo":{"hasNextPage":true,"endCursor":""},"nodes":[{"id":"a"},7]},
    "reviews":{"pageInfo":{"hasNextPage":"yes","endCursor":5},"nodes":[]},
    "reviewThreads":{"nodes":{"id":"b"}},
    "files":{"pageInfo":null}
  }}}})");
  const std::string at = "/data/repository/pullRequest/";
  const auto comments = forge::github::parse_page(answer, at + "comments");
  ASSERT_TRUE(comments);
  EXPECT_EQ(json::serialize(comments->nodes), R"([{"id":"a"},7])");
  EXPECT_TRUE(comments->has_next_page);
  EXPECT_EQ(comments->end_cursor, "");  // an empty cursor is still a cursor

  // A non-boolean hasNextPage ("yes") reads as false, and a numeric endCursor reads as no cursor,
  // rather than making the page unreadable.
  const auto reviews = forge::github::parse_page(answer, at + "reviews");
  ASSERT_TRUE(reviews);
  EXPECT_FALSE(reviews->has_next_page);
  EXPECT_EQ(reviews->end_cursor, std::nullopt);

  // No page when nodes is an object rather than an array, when there is no nodes at all (files),
  // when the pointer misses, or when data is null.
  EXPECT_EQ(forge::github::parse_page(answer, at + "reviewThreads"), std::nullopt);
  EXPECT_EQ(forge::github::parse_page(answer, at + "files"), std::nullopt);
  EXPECT_EQ(forge::github::parse_page(answer, at + "missing"), std::nullopt);
  EXPECT_EQ(forge::github::parse_page(json::parse(R"({"data":null})"), at + "comments"), std::nullopt);
}

// The login is taken only when author is an object whose login is a string. A null author or a
// numeric login gives nullopt.
TEST(GithubReaders, Author) {
  EXPECT_EQ(forge::github::author(json::parse(R"({"author":{"login":"octo"}})")), "octo");
  EXPECT_EQ(forge::github::author(json::parse(R"({"author":null})")), std::nullopt);
  EXPECT_EQ(forge::github::author(json::parse(R"({"author":{"login":1}})")), std::nullopt);
}

// A node of the pull-request field list with every member set.
constexpr std::string_view full_node = R"({
  "number": 42, "title": "Fix the parser", "url": "https://ghe.test/octo/hello/pull/42", "state": "MERGED",
  "isDraft": false, "headRefName": "fix", "headRefOid": "1111111111111111111111111111111111111111",
  "mergeCommit": {"oid": "2222222222222222222222222222222222222222"}, "isCrossRepository": true,
  "baseRefName": "main", "reviewDecision": "APPROVED", "updatedAt": "2024-05-01T10:00:00Z",
  "mergeable": "MERGEABLE", "additions": 10, "deletions": 2, "changedFiles": 3,
  "author": {"login": "octo", "avatarUrl": "https://avatars.ghe.test/u/1?s=80"},
  "lastCommit": {"nodes": [{"commit": {"statusCheckRollup": {"state": "SUCCESS"}}}]}
})";

// The node with `patch`'s members put over its own ("$drop" removes one).
json::value patched(std::string_view patch) {
  // as_object throws on a non-object, so full_node must stay a JSON object.
  json::object node = json::parse(full_node).as_object();
  const json::value changes = json::parse(patch);
  // The patch must be an object. The "$drop" string removes the key, while any other value, null
  // included, replaces it, so a null member and a missing one can be tested apart.
  for (const auto& [key, value] : changes.as_object()) {
    if (value.is_string() && value.as_string() == "$drop") {
      node.erase(key);
    } else {
      node[key] = value;
    }
  }
  return node;
}

// The record's JSON member `key`, or "skipped".
std::string field(const std::optional<model::PullRequest>& record, std::string_view key) {
  // "skipped" marks a node parse_node refused, so it stays distinct from a kept record whose field
  // serializes as "null".
  if (!record) return "skipped";
  // The record is round-tripped through to_json, so expected values are JSON text with quotes
  // kept. at throws on an absent key, so to_json must emit every key, nulls included.
  return json::serialize(json::parse(model::to_json(*record)).at(key));
}

TEST(GithubReaders, PullRequestNodeToRecord) {
  const auto record = forge::github::parse_node(json::parse(full_node));
  ASSERT_TRUE(record);
  EXPECT_EQ(model::to_json(*record),
            R"({"number":42,"title":"Fix the parser","url":"https://ghe.test/octo/hello/pull/42","state":"merged",)"
            R"("draft":false,"headBranch":"fix","headOid":"1111111111111111111111111111111111111111",)"
            R"("landedOid":"2222222222222222222222222222222222222222","crossRepository":true,"baseBranch":"main",)"
            R"("author":"octo","authorAvatarUrl":"https://avatars.ghe.test/u/1?s=80","checks":"passing",)"
            R"("reviewDecision":"approved","mergeable":"mergeable","additions":10,"deletions":2,"changedFiles":3,)"
            R"("updatedAt":"2024-05-01T10:00:00Z"})");
}

// Each case changes one member of the full node and checks one output key. Required members refuse
// the whole node, while the others fall back to empty, false or null.
TEST(GithubReaders, PullRequestNodeFieldRules) {
  struct Case {
    std::string patch;
    std::string key;
    std::string value;
  };
  // number must be a JSON integer from 1 to 9007199254740991 (2^53 − 1); 0, negatives, 1.0, 1e3,
  // strings, 2^53 and 2^63 are refused. headRefName is refused with control characters, a bidi
  // override, ".." or a leading "-", but non-ASCII letters pass. url must be present and non-null.
  // state accepts only uppercase OPEN, CLOSED or MERGED.
  const Case cases[] = {
      // Required members: without them the node is skipped.
      {R"({"number":"$drop"})", "number", "skipped"},
      {R"({"number":-1})", "number", "skipped"},
      {R"({"number":1.0})", "number", "skipped"},
      // Numbers the window holds exactly, and nothing else: 1e3 is the double 1000.0, not 1000.
      {R"({"number":0})", "number", "skipped"},
      {R"({"number":9223372036854775808})", "number", "skipped"},
      {R"({"number":9007199254740992})", "number", "skipped"},
      {R"({"number":9007199254740991})", "number", "9007199254740991"},
      {R"({"number":1e3})", "number", "skipped"},
      {R"({"number":"7"})", "number", "skipped"},
      // A head branch is used as it is written, or not at all.
      {R"({"headRefName":"feat\u001b]0;x\u0007"})", "headBranch", "skipped"},
      {R"({"headRefName":"feat/\u202eevil"})", "headBranch", "skipped"},
      {R"({"headRefName":"a..b"})", "headBranch", "skipped"},
      {R"({"headRefName":"-x"})", "headBranch", "skipped"},
      {R"({"headRefName":"feat/\u00e9t\u00e9"})", "headBranch", R"("feat/été")"},
      {R"({"url":"$drop"})", "url", "skipped"},
      {R"({"url":null})", "url", "skipped"},
      {R"({"headRefName":7})", "headBranch", "skipped"},
      {R"({"state":"DRAFT"})", "state", "skipped"},
      {R"({"state":"open"})", "state", "skipped"},
      {R"({"state":"OPEN"})", "state", R"("open")"},
      {R"({"state":"CLOSED"})", "state", R"("closed")"},
      // Landed only when merged.
      {R"({"state":"OPEN"})", "landedOid", "null"},
      {R"({"state":"CLOSED"})", "landedOid", "null"},
      {R"({"mergeCommit":null})", "landedOid", "null"},
      // The rest falls back to empty or none.
      {R"({"title":"$drop"})", "title", R"("")"},
      {R"({"isDraft":"yes"})", "draft", "false"},
      {R"({"isDraft":true})", "draft", "true"},
      {R"({"headRefOid":null})", "headOid", "null"},
      {R"({"isCrossRepository":"$drop"})", "crossRepository", "null"},
      {R"({"baseRefName":null})", "baseBranch", R"("")"},
      {R"({"baseRefName":"main\u0000"})", "baseBranch", R"("")"},
      // Texts only shown lose what would change how they read.
      {R"({"title":"Fix\u0000 \u001b[2Jthe\u0085 \u202eparser"})", "title", R"("Fix [2Jthe parser")"},
      {R"({"author":{"login":"ann\u001b]0;PWNED\u0007\u0000"}})", "author", R"("ann]0;PWNED")"},
      {R"({"author":null})", "author", "null"},
      {R"({"author":{"login":"o","avatarUrl":"http://avatars.ghe.test/u/1"}})", "authorAvatarUrl", "null"},
      {R"j({"author":{"login":"o","avatarUrl":"javascript:alert(1)"}})j", "authorAvatarUrl", "null"},
      {R"({"lastCommit":{"nodes":[{"commit":{"statusCheckRollup":null}}]}})", "checks", "null"},
      {R"({"lastCommit":{"nodes":[]}})", "checks", "null"},
      {R"({"lastCommit":{"nodes":[{"commit":{"statusCheckRollup":{"state":"ERROR"}}}]}})", "checks", R"("failing")"},
      {R"({"lastCommit":{"nodes":[{"commit":{"statusCheckRollup":{"state":"FAILURE"}}}]}})", "checks", R"("failing")"},
      {R"({"lastCommit":{"nodes":[{"commit":{"statusCheckRollup":{"state":"EXPECTED"}}}]}})", "checks", R"("pending")"},
      {R"({"lastCommit":{"nodes":[{"commit":{"statusCheckRollup":{"state":"PENDING"}}}]}})", "checks", R"("pending")"},
      {R"({"reviewDecision":"CHANGES_REQUESTED"})", "reviewDecision", R"("changes_requested")"},
      {R"({"reviewDecision":"REVIEW_REQUIRED"})", "reviewDecision", R"("review_required")"},
      {R"({"reviewDecision":null})", "reviewDecision", "null"},
      {R"({"mergeable":"CONFLICTING"})", "mergeable", R"("conflicting")"},
      {R"({"mergeable":"UNKNOWN"})", "mergeable", "null"},
      {R"({"additions":5000000000})", "additions", "5000000000"},
      {R"({"additions":9007199254740992})", "additions", "null"},
      {R"({"additions":0})", "additions", "0"},
      {R"({"deletions":-1})", "deletions", "null"},
      {R"({"deletions":-5})", "deletions", "null"},
      {R"({"changedFiles":1.5})", "changedFiles", "null"},
      {R"({"changedFiles":"3"})", "changedFiles", "null"},
      {R"({"updatedAt":"$drop"})", "updatedAt", R"("")"},
  };
  // Every case patches a fresh copy, so cases never affect each other. Among the fallbacks: counts
  // outside 0 to 2^53 − 1, fractions and strings become null, a non-boolean isDraft becomes false,
  // UNKNOWN mergeable becomes null, and a NUL makes the base branch empty.
  for (const Case& c : cases) {
    EXPECT_EQ(field(forge::github::parse_node(patched(c.patch)), c.key), c.value) << c.patch;
  }
  // A non-object node yields nullopt rather than throwing.
  EXPECT_EQ(forge::github::parse_node(json::parse("[]")), std::nullopt);
}

// The page is read at data/repository/pullRequests. most is the largest number of records the page
// may keep.
TEST(GithubReaders, RequestPage) {
  // The answer text is spliced together, so nodes and pageInfo can be any JSON value, null or the
  // wrong type included.
  const auto page_of = [](std::string_view nodes, std::string_view info, std::size_t most = 50) {
    return forge::github::parse_request_page(json::parse(R"({"data":{"repository":{"pullRequests":{"nodes":)" +
                                                         std::string(nodes) + R"(,"pageInfo":)" + std::string(info) +
                                                         "}}}}"),
                                             most);
  };
  // Three nodes: the full one, one with a string number that is refused, and one patched to number
  // 7 and OPEN.
  const std::string two = "[" + std::string(full_node) + R"(,{"number":"x"},)" +
                          json::serialize(patched(R"({"number":7,"state":"OPEN"})")) + "]";
  const auto page = page_of(two, R"({"hasNextPage":true,"endCursor":"Y3Vyc29y"})");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->pull_requests.size(), 2u);  // the unreadable node left out, the order kept
  EXPECT_EQ(page->pull_requests[0].number, 42u);
  EXPECT_EQ(page->pull_requests[1].number, 7u);
  // The cursor is passed through as an opaque string.
  EXPECT_EQ(page->next_cursor, "Y3Vyc29y");
  EXPECT_TRUE(page->incomplete);  // the window is told that something was left out

  // With hasNextPage false the numeric endCursor is ignored instead of refusing the page.
  const auto last = page_of("[]", R"({"hasNextPage":false,"endCursor":7})");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->next_cursor, std::nullopt);

  // A next page that cannot be asked for makes the page unreadable.
  EXPECT_EQ(page_of("[]", R"({"hasNextPage":true,"endCursor":""})"), std::nullopt);
  // hasNextPage true needs a non-empty string cursor: an empty, null or missing one refuses the
  // page.
  EXPECT_EQ(page_of("[]", R"({"hasNextPage":true,"endCursor":null})"), std::nullopt);
  EXPECT_EQ(page_of("[]", R"({"hasNextPage":true})"), std::nullopt);
  // The string "false" is not read as false here, unlike parse_page, and refuses the page.
  EXPECT_EQ(page_of("[]", R"({"hasNextPage":"false"})"), std::nullopt);
  EXPECT_EQ(page_of("[]", "null"), std::nullopt);
  // nodes must be an array even when there is no next page.
  EXPECT_EQ(page_of("{}", R"({"hasNextPage":false})"), std::nullopt);
  // A null repository, for example an unknown one, gives no page.
  EXPECT_EQ(forge::github::parse_request_page(json::parse(R"({"data":{"repository":null}})"), 50), std::nullopt);
}

// incomplete is set whenever the page shows less than the forge sent. Nodes beyond most are cut
// off, a refused node is dropped, and a refused count or base branch keeps the node but still sets
// the flag.
TEST(GithubReaders, RequestPageSaysWhenItShowsLessThanTheForgeSent) {
  const auto nodes = [](std::vector<std::string_view> patches) {
    json::array list;
    for (const std::string_view patch : patches) list.push_back(patched(patch));
    return list;
  };
  struct Case {
    std::string name;
    json::array nodes;
    std::size_t most;
    std::size_t kept;
    bool incomplete;
  };
  const Case cases[] = {
      {"all read", nodes({"{}", R"({"number":43})"}), 2, 2, false},
      {"missing counts are not refusals", nodes({R"({"additions":null,"changedFiles":"$drop"})"}), 2, 1, false},
      {"more than asked for", nodes({"{}", R"({"number":43})", R"({"number":44})"}), 2, 2, true},
      {"a node refused", nodes({"{}", R"({"number":0})"}), 2, 1, true},
      {"a count refused, the node kept", nodes({R"({"additions":-5})"}), 2, 1, true},
      {"a base branch refused, the node kept", nodes({R"({"baseRefName":"a b"})"}), 2, 1, true},
  };
  for (const Case& c : cases) {
    // A last page may leave endCursor out entirely, since hasNextPage is false.
    const json::value answer{
        {"data", {{"repository", {{"pullRequests", {{"nodes", c.nodes}, {"pageInfo", {{"hasNextPage", false}}}}}}}}}};
    const auto page = forge::github::parse_request_page(answer, c.most);
    ASSERT_TRUE(page) << c.name;
    EXPECT_EQ(page->pull_requests.size(), c.kept) << c.name;
    EXPECT_EQ(page->incomplete, c.incomplete) << c.name;
  }
}

// ---- Against a fake Enterprise host over HTTPS ----

class GithubWire : public ::testing::Test {
 protected:
  // One page of comments whose ids are "<first>" .. "<first + count - 1>".
  static std::string comments_page(int first, int count, bool next, std::optional<std::string> cursor) {
    // The nodes are laid out where parse_page reads them, at data/repository/pullRequest/comments.
    json::array nodes;
    for (int i = first; i < first + count; ++i) nodes.push_back(json::object{{"id", std::to_string(i)}});
    json::object info{{"hasNextPage", next}};
    // A missing cursor is written as an explicit null, the shape the "next page without a cursor"
    // case needs.
    info["endCursor"] = cursor ? json::value(*cursor) : json::value(nullptr);
    json::object connection{{"pageInfo", std::move(info)}, {"nodes", std::move(nodes)}};
    return json::serialize(json::object{
        {"data", json::object{{"repository", json::object{{"pullRequest", json::object{{"comments", connection}}}}}}}});
  }

  // The comments page after `after` (null: the first) answers `answer`.
  void comments_after(std::optional<std::string> after, test_support::ForgeAnswer answer) {
    // Pages are told apart by the after variable, which the first request sends as null.
    forge_.route(ForgeRoute{.method = "POST",
                            .path = "/api/graphql",
                            .graphql = "comments(first: 100",
                            .variables = after ? R"({"after":")" + *after + R"("})" : R"({"after":null})",
                            .answers = {std::move(answer)}});
  }

  std::string ids(const forge::github::Collected& collected) {
    // Ids are joined with a trailing space after each one, which the expected strings keep. at and
    // as_string throw on a node without a string id.
    std::string out;
    for (const json::value& node : collected.nodes) out += std::string(node.at("id").as_string()) + " ";
    return out;
  }

  std::expected<forge::github::Collected, ForgeError> comments() {
    // Fetches the comments of pull request 7 of remote_ with the token "tok".
    return forge::github::fetch_connection(client_, settings_, remote_, "tok", 7, Connection::comments);
  }

  // forge_ is declared before client_ because members initialize in declaration order: client_
  // needs the fake's CA file and its connect_to entry, which sends ghe.test to the fake server.
  test_support::FakeForge forge_{test_support::Tls{}};
  http::Client client_{http::ClientOptions{.timeout = std::chrono::seconds(5),
                                           .extra_ca_file = forge_.ca_file(),
                                           .connect_to = {forge_.connect_to("ghe.test")}}};
  forge::Settings settings_;
  model::ForgeRemote remote_{"origin", model::ForgeKind::github, "ghe.test", "octo", "hello",
                             "https://ghe.test/octo/hello", std::nullopt};
};

TEST_F(GithubWire, QuerySendsTheTextAndVariablesWithTheToken) {
  // One queued answer, so the single request below must be the query's own.
  forge_.route(ForgeRoute{.method = "POST", .path = "/api/graphql", .answers = {json_answer(200, R"({"data":{"x":1}})")}});
  auto answer = forge::github::query(client_, settings_, "ghe.test", "tok-123", "query { x }",
                                     json::object{{"owner", "octo"}});
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(json::serialize(*answer), R"({"data":{"x":1}})");
  const auto requests = forge_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The token is sent as a Bearer authorization header.
  EXPECT_EQ(requests[0].header("authorization"), "Bearer tok-123");
  // The body is compared as parsed JSON, so member order and spacing do not matter.
  EXPECT_EQ(json::parse(requests[0].body), json::parse(R"({"query":"query { x }","variables":{"owner":"octo"}})"));

  // A GraphQL error is the call's failure; a refused token is the transport's.
  forge_.answer_next(json_answer(200, R"({"data":null,"errors":[{"type":"NOT_FOUND","message":"Could not resolve"}]})"));
  // A 200 answer whose first error has a message fails the call with the host-prefixed text, even
  // though data is null.
  EXPECT_EQ(forge::github::query(client_, settings_, "ghe.test", "tok", "q", json::object{}).error().message(),
            "ghe.test: Could not resolve");
  forge_.answer_next(json_answer(401, R"({"message":"Bad credentials"})"));
  // A 401 reports TokenRefused rather than the forge's message.
  EXPECT_EQ(forge::github::query(client_, settings_, "ghe.test", "tok", "q", json::object{}).error().kind(),
            ForgeError::Kind::TokenRefused);
  // An empty errors array is no failure: the answer is returned whole, errors member included.
  forge_.answer_next(json_answer(200, R"({"data":{"x":2},"errors":[]})"));
  EXPECT_EQ(json::serialize(*forge::github::query(client_, settings_, "ghe.test", "tok", "q", json::object{})),
            R"({"data":{"x":2},"errors":[]})");
}

// Pages are requested while hasNextPage is true, each with the previous endCursor as after.
// complete is true only when the last page says there is no more.
TEST_F(GithubWire, ConnectionPagesFollowTheCursorWithinTheirLimit) {
  comments_after(std::nullopt, json_answer(200, comments_page(1, 2, true, "c1")));
  comments_after("c1", json_answer(200, comments_page(3, 1, false, "c2")));
  auto all = comments();
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(ids(*all), "1 2 3 ");
  EXPECT_TRUE(all->complete);
  const auto requests = forge_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The first request carries the connection's query text unchanged.
  EXPECT_EQ(requests[0].graphql_query(), Connection::query(Connection::comments));
  EXPECT_EQ(json::parse(requests[1].body).at("variables"),
            json::parse(R"({"owner":"octo","name":"hello","number":7,"after":"c1"})"));

  // A next page without a cursor ends the fetch incomplete.
  forge_.clear_routes();
  comments_after(std::nullopt, json_answer(200, comments_page(1, 1, true, std::nullopt)));
  // A page claiming more but giving no cursor still returns a value, which is why -> is used
  // without a check.
  EXPECT_FALSE(comments()->complete);

  // Every page says there is more: ten requests, then incomplete.
  forge_.clear_routes();
  // Requests are cleared too, so the count checked below is only this fetch's.
  forge_.clear_requests();
  // The handler gives every page 100 ids and a next cursor, so the fetch can end only at its own
  // limit.
  forge_.route(ForgeRoute{.method = "POST",
                          .path = "/api/graphql",
                          .handler = [](const test_support::ForgeRequest& request) {
                            const json::value after = json::parse(request.body).at("variables").at("after");
                            // A null after is the first page, 0. Later cursors are page numbers as
                            // strings, so page p holds ids p*100 to p*100+99.
                            const int page = after.is_null() ? 0 : std::stoi(std::string(after.as_string()));
                            return json_answer(200, comments_page(page * 100, 100, true, std::to_string(page + 1)));
                          }});
  auto capped = comments();
  ASSERT_TRUE(capped) << capped.error().message();
  // Ten pages of 100 give 1000 nodes, and then the fetch stops and reports itself incomplete.
  EXPECT_EQ(capped->nodes.size(), 1000u);
  EXPECT_FALSE(capped->complete);
  EXPECT_EQ(forge_.requests().size(), 10u);
}

// A transport failure after some pages keeps those pages and marks them incomplete. A refused
// token fails the whole call even after earlier pages, and so does an unreadable page.
TEST_F(GithubWire, ConnectionFailuresKeepEarlierPagesButNeverARefusedToken) {
  comments_after(std::nullopt, json_answer(200, comments_page(1, 1, true, "c1")));
  comments_after("c1", json_answer(200, comments_page(2, 1, true, "c2")));
  // The third request gets a 502 HTML page instead of JSON.
  comments_after("c2", test_support::html_page(502));
  auto partial = comments();
  ASSERT_TRUE(partial) << partial.error().message();
  EXPECT_EQ(ids(*partial), "1 2 ");
  EXPECT_FALSE(partial->complete);

  comments_after("c2", json_answer(401, R"({"message":"Bad credentials"})"));
  // The 401 comes on the third page, yet the call fails outright with the token message and drops
  // the two pages already read.
  EXPECT_EQ(comments().error().message(), "The token for ghe.test was refused. Add the account again.");

  comments_after("c2", json_answer(200, R"({"data":{"repository":{"pullRequest":null}}})"));
  // A page without the comments connection fails the call with a read error naming the missing
  // list.
  EXPECT_EQ(comments().error().message(), "Could not read the ghe.test response: no comments list");

  // With routes cleared, the first page fails with 500, and with no earlier pages there is nothing
  // to return.
  forge_.clear_routes();
  comments_after(std::nullopt, json_answer(500, R"({"message":"boom"})"));
  EXPECT_FALSE(comments().has_value());
}

TEST_F(GithubWire, HeadOfAPullRequest) {
  // Forty characters, the length of a full commit id.
  const std::string oid(40, 'a');
  // Each call queues exactly one answer, so every check below gets its own fresh request.
  const auto answer_with = [&](const std::string& pull_request) {
    forge_.answer_next(json_answer(200, R"({"data":{"repository":{"pullRequest":)" + pull_request + "}}}"));
    return forge::github::pull_request_head(client_, settings_, remote_, "tok", 7);
  };
  auto head = answer_with(R"({"headRefOid":")" + oid + R"(","headRepository":{"owner":{"login":"fork"},"name":"hello"}})");
  ASSERT_TRUE(head) << head.error().message();
  // Head holds the head commit id and the owner login and name of the head repository.
  EXPECT_EQ(*head, (forge::github::Head{oid, "fork", "hello"}));
  // The request sends head_query as its text.
  EXPECT_EQ(forge_.requests().at(0).graphql_query(), forge::github::head_query);

  // A null headRepository gets its own message instead of a read error.
  EXPECT_EQ(answer_with(R"({"headRefOid":")" + oid + R"(","headRepository":null})").error().message(),
            "The repository this pull request comes from is no longer available.");
  // A null pull request and a non-string headRefOid give the same read error.
  EXPECT_EQ(answer_with("null").error().message(), "Could not read the ghe.test response: no pull request");
  EXPECT_EQ(answer_with(R"({"headRefOid":7})").error().message(),
            "Could not read the ghe.test response: no pull request");
  // A head that is not a commit id never reaches an address.
  EXPECT_EQ(answer_with(R"({"headRefOid":"../../x","headRepository":{"owner":{"login":"o"},"name":"n"}})")
                .error()
                .kind(),
            ForgeError::Kind::Invalid);
}

}  // namespace

}  // namespace forge_github_test
