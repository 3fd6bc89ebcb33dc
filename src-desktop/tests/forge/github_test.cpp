// The GitHub client's addresses, GraphQL error answers, connection query texts and readers, as
// plain functions of JSON values.

#include "forge/github.hpp"

#include <optional>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "forge/print.hpp"

namespace {

namespace json = boost::json;
using forge::github::Connection;

TEST(GithubAddresses, PublicHostAtItsApiHostEveryOtherUnderItsOwnName) {
  forge::Settings settings;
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
  for (const Case& c : cases) {
    EXPECT_EQ(forge::github::api_url(settings, c.host), c.graphql) << c.host;
    EXPECT_EQ(forge::github::rest_url(settings, c.host), c.rest) << c.host;
  }
  settings.origins["api.github.com"] = "http://127.0.0.1:9";
  EXPECT_EQ(forge::github::api_url(settings, "github.com"), "http://127.0.0.1:9/graphql");
  EXPECT_EQ(forge::github::rest_url(settings, "github.com"), "http://127.0.0.1:9");
}

TEST(GithubGraphql, OnlyAFirstErrorWithAStringMessageFails) {
  struct Case {
    std::string answer;
    std::optional<std::string> message;
  };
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
  };
  for (const Case& c : cases) {
    const auto error = forge::github::graphql_error(json::parse(c.answer), "ghe.test");
    ASSERT_EQ(error.has_value(), c.message.has_value()) << c.answer;
    if (error) {
      EXPECT_EQ(error->kind(), forge::ForgeError::Kind::Message);
      EXPECT_EQ(error->message(), *c.message);
    }
  }
}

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
  EXPECT_EQ(Connection::field(Connection::review_threads), "reviewThreads");

  const model::ForgeRemote remote{"origin", model::ForgeKind::github, "github.com", "octo", "hello", "", std::nullopt};
  EXPECT_EQ(json::serialize(forge::github::pull_request_variables(remote, 42)),
            R"({"owner":"octo","name":"hello","number":42})");
}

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

  const auto reviews = forge::github::parse_page(answer, at + "reviews");
  ASSERT_TRUE(reviews);
  EXPECT_FALSE(reviews->has_next_page);
  EXPECT_EQ(reviews->end_cursor, std::nullopt);

  EXPECT_EQ(forge::github::parse_page(answer, at + "reviewThreads"), std::nullopt);
  EXPECT_EQ(forge::github::parse_page(answer, at + "files"), std::nullopt);
  EXPECT_EQ(forge::github::parse_page(answer, at + "missing"), std::nullopt);
  EXPECT_EQ(forge::github::parse_page(json::parse(R"({"data":null})"), at + "comments"), std::nullopt);
}

TEST(GithubReaders, TextAndCount) {
  const json::value node = json::parse(R"({"title":"Fix","number":3,"additions":5000000000,"deletions":-1,
    "changedFiles":1.5,"big":18446744073709551615,"zero":0,"word":"12","nothing":null})");
  EXPECT_EQ(forge::github::text(node, "title"), "Fix");
  EXPECT_EQ(forge::github::text(node, "number"), "");
  EXPECT_EQ(forge::github::text(node, "missing"), "");
  EXPECT_EQ(forge::github::text(json::parse(R"(["title"])"), "title"), "");

  struct Case {
    std::string key;
    std::optional<std::uint32_t> count;
  };
  const Case cases[] = {
      {"number", 3u},       {"additions", 4294967295u}, {"big", 4294967295u}, {"zero", 0u},
      {"deletions", std::nullopt}, {"changedFiles", std::nullopt}, {"word", std::nullopt},
      {"nothing", std::nullopt},   {"missing", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(forge::github::count(node, c.key), c.count) << c.key;
  EXPECT_EQ(forge::github::count(json::parse("5"), "number"), std::nullopt);

  EXPECT_EQ(forge::github::author(json::parse(R"({"author":{"login":"octo"}})")), "octo");
  EXPECT_EQ(forge::github::author(json::parse(R"({"author":null})")), std::nullopt);
  EXPECT_EQ(forge::github::author(json::parse(R"({"author":{"login":1}})")), std::nullopt);
}

}  // namespace
