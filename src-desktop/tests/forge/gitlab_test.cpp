// The GitLab client's addresses, its next-page cursor, its line counts and its readers, as plain
// functions of headers and JSON values.

#include "forge/gitlab.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "forge/print.hpp"

namespace {

namespace json = boost::json;
using forge::gitlab::DiffStats;
using forge::gitlab::PageCursor;
using forge::gitlab::PageToken;
using model::ForgeKind;
using model::ForgeRemote;

ForgeRemote lab_remote(std::string owner, std::string name) {
  return ForgeRemote{"origin", ForgeKind::gitlab, "gitlab.corp", std::move(owner), std::move(name),
                     "https://gitlab.corp/x", std::nullopt};
}

std::string describe(const std::optional<PageCursor>& cursor) {
  if (!cursor) return "none";
  return forge::gitlab::cursor_text(*cursor);
}

TEST(GitlabAddresses, ProjectByItsWholePathAsOnePiece) {
  forge::Settings settings;
  EXPECT_EQ(forge::gitlab::project_url(settings, lab_remote("group/sub", "app")),
            "https://gitlab.corp/api/v4/projects/group%2Fsub%2Fapp");
  EXPECT_EQ(forge::gitlab::project_url(settings, lab_remote("me", "a b?#")),
            "https://gitlab.corp/api/v4/projects/me%2Fa%20b%3F%23");
  EXPECT_EQ(forge::gitlab::graphql_url(settings, "gitlab.corp"), "https://gitlab.corp/api/graphql");
  settings.origins["gitlab.corp"] = "http://127.0.0.1:8123";
  EXPECT_EQ(forge::gitlab::api_base(settings, "gitlab.corp"), "http://127.0.0.1:8123/api/v4");
}

TEST(GitlabPaging, NextPageFromLinkThenXNextPage) {
  struct Case {
    http::Headers headers;
    std::string next;
  };
  const std::string base = "https://gitlab.corp/api/v4/projects/1/merge_requests";
  const Case cases[] = {
      {{{"link", "<" + base + "?page=2&per_page=50>; rel=\"next\", <" + base + "?page=9>; rel=\"last\""}}, "2"},
      {{{"link", "<" + base + "?page=9>; rel=\"last\", <" + base + "?page=3>; rel=\"next\""}}, "3"},
      {{{"link", "<" + base + "?page=2&page_token=abc%20d+e>; rel=\"next\""}}, "token:abc d e"},
      {{{"link", "<" + base + "?page_token=&page=4>; rel=\"next\""}}, "4"},
      // Form decoding: "%2B" is a plus sign, "+" a space.
      {{{"link", "<" + base + "?page=%2B5>; rel=\"next\""}}, "5"},
      {{{"link", "<" + base + "?page=+5>; rel=\"next\""}, {"x-next-page", "5"}}, "none"},
      // A next link that decides against a cursor is final, whatever "x-next-page" says.
      {{{"link", "<" + base + "?page=two>; rel=\"next\""}, {"x-next-page", "2"}}, "none"},
      {{{"link", base + "?page=2; rel=\"next\""}, {"x-next-page", "2"}}, "none"},
      {{{"link", "<not a url>; rel=\"next\""}, {"x-next-page", "2"}}, "none"},
      // A next link without either parameter lets the later parts and then the header decide.
      {{{"link", "<" + base + ">; rel=\"next\", <" + base + "?page=7>; rel=\"next\""}}, "7"},
      {{{"link", "<" + base + "?per_page=50>; rel=\"next\""}, {"x-next-page", "6"}}, "6"},
      {{{"link", "<" + base + "?page=9>; rel=\"last\""}, {"x-next-page", " 8 "}}, "8"},
      {{{"link", "<" + base + "?page=2>; rel=\"next\xc3\xa9\""}, {"x-next-page", "3"}}, "3"},
      {{{"x-next-page", ""}}, "none"},
      {{{"x-next-page", "+4"}}, "4"},
      {{{"x-next-page", "18446744073709551616"}}, "none"},
      {{{"x-next-page", "-1"}}, "none"},
      {{}, "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(forge::gitlab::next_page(c.headers)), c.next) << c.headers.front().second;
  }
}

TEST(GitlabLineCounts, NodesReadOneByOne) {
  const auto parsed = forge::gitlab::parse_diff_stats(json::parse(R"({"data":{"project":{"mergeRequests":{"nodes":[
    {"iid":"7","diffStatsSummary":{"additions":3,"deletions":1,"fileCount":2}},
    {"iid":"8","diffStatsSummary":{"additions":5000000000,"deletions":0,"fileCount":null}},
    {"iid":"+9","diffStatsSummary":{"additions":1,"deletions":1}},
    {"iid":10,"diffStatsSummary":{"additions":1,"deletions":1}},
    {"iid":"11","diffStatsSummary":{"additions":-1,"deletions":1}},
    {"iid":"12","diffStatsSummary":{"additions":1.5,"deletions":1}},
    {"iid":"13","diffStatsSummary":null},
    "not a node",
    {"iid":"7","diffStatsSummary":{"additions":4,"deletions":4,"fileCount":4}}
  ]}}}})"));
  const forge::gitlab::DiffStatsMap expected{
      {7, DiffStats{4, 4, 4}},
      {8, DiffStats{4294967295u, 0, std::nullopt}},
      {9, DiffStats{1, 1, std::nullopt}},
  };
  EXPECT_EQ(parsed, expected);
  EXPECT_TRUE(forge::gitlab::parse_diff_stats(json::parse(R"({"errors":[{"message":"x"}]})")).empty());
  EXPECT_TRUE(forge::gitlab::parse_diff_stats(json::parse(R"({"data":{"project":{"mergeRequests":{"nodes":{}}}}})")).empty());
}

TEST(GitlabLineCounts, NoNumbersNoRequest) {
  // Every host answers at a port nobody listens on; an empty list must not even try.
  forge::Settings settings;
  settings.origins["gitlab.corp"] = "http://127.0.0.1:1";
  const http::Client client;
  EXPECT_TRUE(forge::gitlab::diff_stats(client, settings, lab_remote("g", "a"), "t", {}).empty());
  const std::vector<std::uint64_t> numbers{1, 2};
  EXPECT_TRUE(forge::gitlab::diff_stats(client, settings, lab_remote("g", "a"), "t", numbers).empty());
}

TEST(GitlabReaders, HeadShaAndHelpers) {
  const auto head = [](std::string_view text) { return forge::gitlab::head_sha(json::parse(text)); };
  EXPECT_EQ(head(R"({"sha":"abc","diff_refs":{"head_sha":"def"}})"), "abc");
  EXPECT_EQ(head(R"({"sha":"","diff_refs":{"head_sha":"def"}})"), "def");
  EXPECT_EQ(head(R"({"sha":null,"diff_refs":{"head_sha":"def"}})"), "def");
  EXPECT_EQ(head(R"({"sha":null,"diff_refs":{"head_sha":""}})"), std::nullopt);
  EXPECT_EQ(head(R"([])"), std::nullopt);

  const json::value item = json::parse(R"({"title":"T","iid":3,"author":{"username":"","avatar_url":7}})");
  EXPECT_EQ(forge::gitlab::text(item, "title"), "T");
  EXPECT_EQ(forge::gitlab::text(item, "iid"), "");
  EXPECT_EQ(forge::gitlab::text(item, "missing"), "");
  EXPECT_EQ(forge::gitlab::text(json::parse("[1]"), "title"), "");
  EXPECT_EQ(forge::gitlab::author(item), std::nullopt);
  EXPECT_EQ(forge::gitlab::author(json::parse(R"({"author":{"username":"dev"}})")), "dev");
  EXPECT_EQ(forge::gitlab::author_avatar(item), std::nullopt);
}

TEST(GitlabMoves, RedirectNamesAProjectOnlyUnderTheSameBase) {
  struct Case {
    std::string location;
    std::optional<std::uint64_t> id;
  };
  const Case cases[] = {
      {"https://gitlab.corp/api/v4/projects/42", 42},
      {"/api/v4/projects/42", 42},
      {"projects/42", std::nullopt},  // relative to ".../api/v4" it leaves the base
      {"https://gitlab.corp/api/v4/projects/42?x=1", std::nullopt},
      {"https://elsewhere.test/api/v4/projects/42", std::nullopt},
      {"http://gitlab.corp/api/v4/projects/42", std::nullopt},
      {"https://gitlab.corp:8443/api/v4/projects/42", std::nullopt},
      {"https://gitlab.corp/api/v4/projects/4a2", std::nullopt},
      {"https://gitlab.corp/api/v4/projects/+42", std::nullopt},
      {"https://gitlab.corp/api/v4/projects/42/", std::nullopt},
      {"https://gitlab.corp/api/v4/projects/", std::nullopt},
      {"https://gitlab.corp/api/v4/projects/18446744073709551616", std::nullopt},
      {"https://gitlab.corp/api/v3/projects/42", std::nullopt},
      {"https://gitlab.corp/api/v4/projectsX/42", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(forge::gitlab::moved_project("https://gitlab.corp/api/v4", c.location), c.id) << c.location;
  }
  EXPECT_EQ(forge::gitlab::moved_project("not a base", "/api/v4/projects/1"), std::nullopt);
}

}  // namespace
