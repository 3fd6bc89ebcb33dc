// The GitLab client's addresses, its next-page cursor, its line counts and its readers, as plain
// functions of headers and JSON values.

#include "forge/gitlab.hpp"

#include <cstdint>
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

namespace forge_gitlab_test {

namespace {

namespace json = boost::json;
using forge::ForgeError;
using test_support::ForgeRoute;
using test_support::json_answer;
using forge::gitlab::DiffStats;
using forge::gitlab::PageCursor;
using forge::gitlab::PageToken;
using model::ForgeKind;
using model::ForgeRemote;

// Builds a GitLab remote on gitlab.corp with the given owner and name; the other fields are fixed.
ForgeRemote lab_remote(std::string owner, std::string name) {
  return ForgeRemote{"origin", ForgeKind::gitlab, "gitlab.corp", std::move(owner), std::move(name),
                     "https://gitlab.corp/x", std::nullopt};
}

// describe writes "none" for no cursor. Otherwise it uses cursor_text, which gives a page number
// as digits and a token as "token:" followed by the decoded token.
std::string describe(const std::optional<PageCursor>& cursor) {
  if (!cursor) return "none";
  return forge::gitlab::cursor_text(*cursor);
}

TEST(GitlabAddresses, ProjectByItsWholePathAsOnePiece) {
  forge::Settings settings;
  // Owner and name are joined with "/", and the whole path is then percent-encoded as a single
  // segment: "/" becomes %2F, a space %20, "?" %3F and "#" %23.
  EXPECT_EQ(forge::gitlab::project_url(settings, lab_remote("group/sub", "app")),
            "https://gitlab.corp/api/v4/projects/group%2Fsub%2Fapp");
  EXPECT_EQ(forge::gitlab::project_url(settings, lab_remote("me", "a b?#")),
            "https://gitlab.corp/api/v4/projects/me%2Fa%20b%3F%23");
  EXPECT_EQ(forge::gitlab::graphql_url(settings, "gitlab.corp"), "https://gitlab.corp/api/graphql");
  // An origin set for the host replaces the scheme, host and port, and api_base appends /api/v4 to
  // it.
  settings.origins["gitlab.corp"] = "http://127.0.0.1:8123";
  EXPECT_EQ(forge::gitlab::api_base(settings, "gitlab.corp"), "http://127.0.0.1:8123/api/v4");
}

TEST(GitlabPaging, NextPageFromLinkThenXNextPage) {
  struct Case {
    http::Headers headers;
    std::string next;
  };
  const std::string base = "https://gitlab.corp/api/v4/projects/1/merge_requests";
  // The rel="next" part of the link header is found wherever it stands. A non-empty page_token
  // wins over page, while an empty one is ignored. Once decoded, a page number may carry a leading
  // plus but no space. An x-next-page header is trimmed of surrounding blanks but must fit in 64
  // bits and be unsigned. A rel value with bytes after "next" is not a next link.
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

// sent is the cursor text of the page just read, and no value means the first page.
TEST(GitlabPaging, OnlyAPagePastTheOneReadMovesOn) {
  using forge::gitlab::PageToken;
  struct Case {
    std::optional<std::string> sent;
    forge::gitlab::PageCursor next;
    bool moves_on;
  };
  // A page number moves on only when it is above the one sent, the first page counting as 1. A
  // token moves on when it differs from the one sent. After a token any page number moves on.
  const Case cases[] = {
      {std::nullopt, std::uint64_t{2}, true},
      {std::nullopt, std::uint64_t{1}, false},  // the first page again
      {"2", std::uint64_t{3}, true},
      {"3", std::uint64_t{3}, false},
      {"5", std::uint64_t{2}, false},  // backwards
      {std::nullopt, PageToken{"abc"}, true},
      {"token:abc", PageToken{"abd"}, true},
      {"token:abc", PageToken{"abc"}, false},
      {"token:abc", std::uint64_t{1}, true},  // after a token the page's number is unknown
  };
  for (const Case& c : cases) {
    EXPECT_EQ(forge::gitlab::moves_on(c.sent, c.next), c.moves_on)
        << c.sent.value_or("first") << " -> " << forge::gitlab::cursor_text(c.next);
  }
}

TEST(GitlabLineCounts, NodesReadOneByOne) {
  // A node is kept only when its iid is a decimal string, a leading plus allowed, and additions
  // and deletions are whole numbers from 0 to 9007199254740991. fileCount may be missing or null,
  // but a negative one drops the node. A null summary or a non-object node is dropped.
  const auto parsed = forge::gitlab::parse_diff_stats(json::parse(R"({"data":{"project":{"mergeRequests":{"nodes":[
    {"iid":"7","diffStatsSummary":{"additions":3,"deletions":1,"fileCount":2}},
    {"iid":"8","diffStatsSummary":{"additions":5000000000,"deletions":0,"fileCount":null}},
    {"iid":"+9","diffStatsSummary":{"additions":1,"deletions":1}},
    {"iid":10,"diffStatsSummary":{"additions":1,"deletions":1}},
    {"iid":"11","diffStatsSummary":{"additions":-1,"deletions":1}},
    {"iid":"12","diffStatsSummary":{"additions":1.5,"deletions":1}},
    {"iid":"14","diffStatsSummary":{"additions":9007199254740992,"deletions":1}},
    {"iid":"15","diffStatsSummary":{"additions":1,"deletions":1,"fileCount":-1}},
    {"iid":"16","diffStatsSummary":{"additions":9007199254740991,"deletions":0,"fileCount":0}},
    {"iid":"13","diffStatsSummary":null},
    "not a node",
    {"iid":"7","diffStatsSummary":{"additions":4,"deletions":4,"fileCount":4}}
  ]}}}})"));
  // The second node for iid 7 replaces the first. 5000000000 is kept although it exceeds 32 bits,
  // and iid 16 is kept with the largest allowed count.
  const forge::gitlab::DiffStatsMap expected{
      {7, DiffStats{4, 4, 4}},
      {8, DiffStats{5000000000u, 0, std::nullopt}},
      {9, DiffStats{1, 1, std::nullopt}},
      {16, DiffStats{9007199254740991u, 0, 0}},
  };
  EXPECT_EQ(parsed, expected);
  // An errors answer, or nodes that are no array, give an empty map.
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
  // With numbers asked for, the refused connection still yields an empty map rather than an error.
  EXPECT_TRUE(forge::gitlab::diff_stats(client, settings, lab_remote("g", "a"), "t", numbers).empty());
}

TEST(GitlabReaders, HeadShaAndHelpers) {
  const auto head = [](std::string_view text) { return forge::gitlab::head_sha(json::parse(text)); };
  // A non-empty string sha wins; otherwise a non-empty diff_refs.head_sha is used; otherwise there
  // is no head.
  EXPECT_EQ(head(R"({"sha":"abc","diff_refs":{"head_sha":"def"}})"), "abc");
  EXPECT_EQ(head(R"({"sha":"","diff_refs":{"head_sha":"def"}})"), "def");
  EXPECT_EQ(head(R"({"sha":null,"diff_refs":{"head_sha":"def"}})"), "def");
  EXPECT_EQ(head(R"({"sha":null,"diff_refs":{"head_sha":""}})"), std::nullopt);
  EXPECT_EQ(head(R"([])"), std::nullopt);

  const json::value item = json::parse(R"({"title":"T","iid":3,"author":{"username":"","avatar_url":7}})");
  // An empty username gives no author, and a non-string avatar_url gives no avatar.
  EXPECT_EQ(forge::gitlab::author(item), std::nullopt);
  EXPECT_EQ(forge::gitlab::author(json::parse(R"({"author":{"username":"dev"}})")), "dev");
  EXPECT_EQ(forge::gitlab::author_avatar(item), std::nullopt);
}

TEST(GitlabMoves, RedirectNamesAProjectOnlyUnderTheSameBase) {
  struct Case {
    std::string location;
    std::optional<std::uint64_t> id;
  };
  // The location is resolved against the base. It names a project only with the same scheme, host
  // and port, and with a path of exactly the base followed by "/projects/" and unsigned decimal
  // digits that fit in 64 bits. Any query, trailing slash, sign or other version is refused.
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
  // A base that cannot be read as a URL names nothing.
  EXPECT_EQ(forge::gitlab::moved_project("not a base", "/api/v4/projects/1"), std::nullopt);
}

TEST(GitlabAddresses, MergeRequestListByStateAndCursor) {
  const forge::Settings settings;
  const ForgeRemote remote = lab_remote("group/sub", "app");
  const std::string base = "https://gitlab.corp/api/v4/projects/group%2Fsub%2Fapp/merge_requests?state=";
  const std::string order = "&order_by=updated_at&sort=desc&per_page=50";
  struct Case {
    std::optional<model::PullRequestState> state;
    std::optional<std::string> cursor;
    std::string url;
  };
  // No state means "all", and open becomes "opened". A page number is written normalized, so "+12"
  // becomes 12. A token is sent as page_token, percent-encoded. An empty cursor, page 0, an empty
  // token, a word, a negative number or one past 64 bits is refused.
  const Case cases[] = {
      {std::nullopt, std::nullopt, base + "all" + order},
      {model::PullRequestState::open, std::nullopt, base + "opened" + order},
      {model::PullRequestState::closed, "3", base + "closed" + order + "&page=3"},
      {model::PullRequestState::merged, "+12", base + "merged" + order + "&page=12"},
      {std::nullopt, "token:a b/c", base + "all" + order + "&page_token=a%20b%2Fc"},
      {std::nullopt, "", "invalid"},
      {std::nullopt, "0", "invalid"},
      {std::nullopt, "token:", "invalid"},
      {std::nullopt, "next", "invalid"},
      {std::nullopt, "-1", "invalid"},
      {std::nullopt, "18446744073709551616", "invalid"},
  };
  for (const Case& c : cases) {
    // The view points into the case's own string, which outlives the call.
    const std::optional<std::string_view> cursor = c.cursor ? std::optional<std::string_view>(*c.cursor) : std::nullopt;
    const auto url = forge::gitlab::request_list_url(settings, remote, c.state, cursor);
    EXPECT_EQ(url ? *url : "invalid", c.url) << c.cursor.value_or("(none)");
    if (!url) {
      EXPECT_EQ(url.error().message(), "Could not read the gitlab.corp response: invalid request page");
    }
  }
}

// A merge request with every member the reader looks at.
constexpr std::string_view full_item = R"({
  "iid": 12, "title": "Add caching", "web_url": "https://gitlab.corp/group/sub/app/-/merge_requests/12",
  "state": "merged", "draft": false, "work_in_progress": false, "source_branch": "cache",
  "target_branch": "main", "sha": "3333333333333333333333333333333333333333",
  "squash_commit_sha": "4444444444444444444444444444444444444444",
  "merge_commit_sha": "5555555555555555555555555555555555555555",
  "source_project_id": 7, "target_project_id": 9,
  "author": {"username": "dev", "avatar_url": "https://gitlab.corp/uploads/dev.png"},
  "head_pipeline": {"status": "success"}, "pipeline": {"status": "failed"},
  "detailed_merge_status": "mergeable", "has_conflicts": false, "changes_count": "1000+",
  "updated_at": "2024-05-02T08:00:00.000Z"
})";

// Each member of the patch replaces or adds the same key in full_item, except that "$drop" removes
// that key.
json::value patched_item(std::string_view patch) {
  json::object item = json::parse(full_item).as_object();
  const json::value changes = json::parse(patch);
  for (const auto& [key, value] : changes.as_object()) {
    if (value.is_string() && value.as_string() == "$drop") {
      item.erase(key);
    } else {
      item[key] = value;
    }
  }
  return item;
}

// item_field gives the serialized value of one key of the record, or "skipped" when parse_item
// refuses the item.
std::string item_field(std::string_view patch, std::string_view key) {
  const auto record = forge::gitlab::parse_item(patched_item(patch));
  if (!record) return "skipped";
  return json::serialize(json::parse(model::to_json(*record)).at(key));
}

TEST(GitlabReaders, MergeRequestToRecord) {
  const auto record = forge::gitlab::parse_item(json::parse(full_item));
  ASSERT_TRUE(record);
  // landedOid is the squash commit. crossRepository is true since the source project 7 is not the
  // target 9. checks follow head_pipeline, not pipeline. changedFiles reads "1000+" as 1000. The
  // line counts and review decision are null because the item does not carry them.
  EXPECT_EQ(model::to_json(*record),
            R"({"number":12,"title":"Add caching","url":"https://gitlab.corp/group/sub/app/-/merge_requests/12",)"
            R"("state":"merged","draft":false,"headBranch":"cache","headOid":"3333333333333333333333333333333333333333",)"
            R"("landedOid":"4444444444444444444444444444444444444444","crossRepository":true,"baseBranch":"main",)"
            R"("author":"dev","authorAvatarUrl":"https://gitlab.corp/uploads/dev.png","checks":"passing",)"
            R"("reviewDecision":null,"mergeable":"mergeable","additions":null,"deletions":null,"changedFiles":1000,)"
            R"("updatedAt":"2024-05-02T08:00:00.000Z"})");
}

TEST(GitlabReaders, MergeRequestFieldRules) {
  struct Case {
    std::string patch;
    std::string key;
    std::string value;
  };
  // A bad source branch, iid, state or web_url skips the whole item, but a bad target branch only
  // empties baseBranch. A non-boolean draft counts as false, and work_in_progress is read only
  // when draft is missing. landedOid falls back to merge_commit_sha and is null for a closed
  // request. changes_count must be a decimal string of at most 9007199254740991. A null
  // head_pipeline falls back to pipeline. canceled and manual give null checks here. While
  // checking or syncing, mergeable is null even with conflicts.
  const Case cases[] = {
      {R"({"state":"locked"})", "state", R"("open")"},
      {R"({"state":"opened"})", "state", R"("open")"},
      {R"({"state":"closed"})", "state", R"("closed")"},
      {R"({"state":"all"})", "state", "skipped"},
      {R"({"iid":-3})", "number", "skipped"},
      {R"({"iid":"12"})", "number", "skipped"},
      {R"({"iid":0})", "number", "skipped"},
      {R"({"iid":1e3})", "number", "skipped"},
      {R"({"iid":9223372036854775808})", "number", "skipped"},
      {R"({"iid":9007199254740991})", "number", "9007199254740991"},
      {R"({"source_branch":"cache\u001b[2J"})", "headBranch", "skipped"},
      {R"({"source_branch":"\u202ecache"})", "headBranch", "skipped"},
      {R"({"source_branch":"cache.lock"})", "headBranch", "skipped"},
      {R"({"target_branch":"ma in"})", "baseBranch", R"("")"},
      {R"({"title":"Add\u0000 caching\u009b2J\u202e"})", "title", R"("Add caching2J")"},
      {R"({"author":{"username":"dev\u001b]0;x\u0007"}})", "author", R"("dev]0;x")"},
      {R"({"source_project_id":0})", "crossRepository", "null"},
      {R"({"web_url":null})", "url", "skipped"},
      {R"({"source_branch":"$drop"})", "headBranch", "skipped"},
      {R"({"draft":"$drop","work_in_progress":true})", "draft", "true"},
      {R"({"draft":false,"work_in_progress":true})", "draft", "false"},
      {R"({"draft":"true"})", "draft", "false"},
      {R"({"draft":"$drop","work_in_progress":"$drop"})", "draft", "false"},
      {R"({"sha":""})", "headOid", R"("")"},
      {R"({"sha":null})", "headOid", "null"},
      {R"({"squash_commit_sha":null})", "landedOid", R"("5555555555555555555555555555555555555555")"},
      {R"({"squash_commit_sha":null,"merge_commit_sha":null})", "landedOid", "null"},
      {R"({"state":"closed"})", "landedOid", "null"},
      {R"({"target_project_id":7})", "crossRepository", "false"},
      {R"({"target_project_id":null})", "crossRepository", "null"},
      {R"({"target_branch":1})", "baseBranch", R"("")"},
      {R"({"author":{"username":""}})", "author", "null"},
      {R"({"author":{"username":"u","avatar_url":"/uploads/u.png"}})", "authorAvatarUrl", "null"},
      // The head pipeline when present at all; a status that is no string does not fall back.
      {R"({"head_pipeline":"$drop"})", "checks", R"("failing")"},
      {R"({"head_pipeline":null})", "checks", R"("failing")"},
      {R"({"head_pipeline":{"status":null}})", "checks", "null"},
      {R"({"head_pipeline":{"status":"waiting_for_resource"}})", "checks", R"("pending")"},
      {R"({"head_pipeline":{"status":"scheduled"}})", "checks", R"("pending")"},
      {R"({"head_pipeline":{"status":"canceled"}})", "checks", "null"},
      {R"({"head_pipeline":{"status":"manual"}})", "checks", "null"},
      {R"({"detailed_merge_status":"checking","has_conflicts":true})", "mergeable", "null"},
      {R"({"detailed_merge_status":"approvals_syncing"})", "mergeable", "null"},
      {R"({"detailed_merge_status":"broken_status","has_conflicts":true})", "mergeable", R"("conflicting")"},
      {R"({"detailed_merge_status":"not_approved"})", "mergeable", "null"},
      {R"({"changes_count":"12"})", "changedFiles", "12"},
      {R"({"changes_count":"+7"})", "changedFiles", "7"},
      {R"({"changes_count":12})", "changedFiles", "null"},
      {R"({"changes_count":""})", "changedFiles", "null"},
      {R"({"changes_count":"4294967296"})", "changedFiles", "4294967296"},
      {R"({"changes_count":"9007199254740992"})", "changedFiles", "null"},
      {R"({"updated_at":null})", "updatedAt", R"("")"},
  };
  for (const Case& c : cases) EXPECT_EQ(item_field(c.patch, c.key), c.value) << c.patch;
  // A merge request that is no object gives no record.
  EXPECT_EQ(forge::gitlab::parse_item(json::parse("[]")), std::nullopt);
}

TEST(GitlabReaders, LineCountsKeepAChangedFileCountAlreadyKnown) {
  auto known = forge::gitlab::parse_item(json::parse(full_item));
  auto unknown = forge::gitlab::parse_item(patched_item(R"({"iid":13,"changes_count":"$drop"})"));
  auto absent = forge::gitlab::parse_item(patched_item(R"({"iid":14})"));
  ASSERT_TRUE(known && unknown && absent);
  std::vector<model::PullRequest> records{*known, *unknown, *absent};
  // Stats are matched by number. The entry for 99 matches no record, and record 14 has no entry.
  forge::gitlab::apply_diff_stats(records, {{12, DiffStats{5, 6, 7}}, {13, DiffStats{1, 2, 3}}, {99, DiffStats{}}});
  EXPECT_EQ(records[0].additions, 5u);
  EXPECT_EQ(records[0].deletions, 6u);
  // A changed-file count already read from changes_count is kept. Only a record without one, like
  // 13, takes fileCount.
  EXPECT_EQ(records[0].changed_files, 1000u);
  EXPECT_EQ(records[1].changed_files, 3u);
  EXPECT_EQ(records[2].additions, std::nullopt);
  EXPECT_EQ(records[2].changed_files, 1000u);
}

// ---- Against a fake GitLab host over HTTPS ----

class GitlabWire : public ::testing::Test {
 protected:
  // The fake host serves over TLS. The client trusts its certificate authority and sends
  // gitlab.test to it, with a five-second timeout.
  test_support::FakeForge forge_{test_support::Tls{}};
  http::Client client_{http::ClientOptions{.timeout = std::chrono::seconds(5),
                                           .extra_ca_file = forge_.ca_file(),
                                           .connect_to = {forge_.connect_to("gitlab.test")}}};
  forge::Settings settings_;
  model::ForgeRemote remote_{"origin", ForgeKind::gitlab, "gitlab.test", "group/sub", "app",
                             "https://gitlab.test/group/sub/app", std::nullopt};
  // The project path as it appears on the wire, percent-encoded as one segment.
  const std::string project_ = "/api/v4/projects/group%2Fsub%2Fapp";
};

TEST_F(GitlabWire, ListPageKeepsItsHeadersAndRefusesWhatIsNotJson) {
  forge_.route(ForgeRoute{.path = project_ + "/merge_requests",
                          .answers = {json_answer(200, R"([{"iid":1}])", {{"X-Next-Page", "2"}})}});
  const std::string url = "https://gitlab.test" + project_ + "/merge_requests?state=all";
  // get_page returns the parsed body together with the response headers. The header sent as
  // X-Next-Page is found by next_page.
  auto page = forge::gitlab::get_page(client_, url, "gitlab.test", "glpat-1");
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(json::serialize(page->value), R"([{"iid":1}])");
  EXPECT_EQ(describe(forge::gitlab::next_page(page->headers)), "2");
  const auto requests = forge_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The token travels in private-token, and no authorization header is sent.
  EXPECT_EQ(requests[0].header("private-token"), "glpat-1");
  EXPECT_EQ(requests[0].header("accept"), "application/json");
  EXPECT_FALSE(requests[0].has_header("authorization"));

  // The declared character set is decoded before the JSON is read.
  forge_.answer_next(test_support::ForgeAnswer{
      .headers = {{"Content-Type", "application/json; charset=iso-8859-1"}}, .body = "[\"caf\xe9\"]"});
  // The Latin-1 byte comes back as its UTF-8 encoding.
  EXPECT_EQ(json::serialize(forge::gitlab::get_page(client_, url, "gitlab.test", "t")->value), "[\"caf\xc3\xa9\"]");

  forge_.answer_next(test_support::html_page(200));
  const std::string html = forge::gitlab::get_page(client_, url, "gitlab.test", "t").error().message();
  EXPECT_TRUE(html.starts_with("Could not read the gitlab.test response: ")) << html;
  EXPECT_TRUE(html.ends_with(" at line 1 column 1")) << html;
  forge_.answer_next(json_answer(200, ""));
  const std::string empty = forge::gitlab::get_page(client_, url, "gitlab.test", "t").error().message();
  EXPECT_TRUE(empty.ends_with(" at line 1 column 0")) << empty;
  forge_.answer_next(json_answer(401, R"({"message":"401 Unauthorized"})"));
  // A 401 answer is reported as a refused token rather than a read error.
  EXPECT_EQ(forge::gitlab::get_page(client_, url, "gitlab.test", "t").error().kind(), ForgeError::Kind::TokenRefused);
}

TEST_F(GitlabWire, LineCountsOfAPageInOneRequest) {
  forge_.route(ForgeRoute{
      .method = "POST",
      .path = "/api/graphql",
      .answers = {json_answer(200, R"({"data":{"project":{"mergeRequests":{"nodes":[
        {"iid":"4","diffStatsSummary":{"additions":10,"deletions":2,"fileCount":3}}]}}}})")}});
  const std::vector<std::uint64_t> numbers{4, 12};
  // All numbers go in one GraphQL request. Number 12 is missing from the answer, so it is missing
  // from the map.
  const auto stats = forge::gitlab::diff_stats(client_, settings_, remote_, "glpat-1", numbers);
  EXPECT_EQ(stats, (forge::gitlab::DiffStatsMap{{4, DiffStats{10, 2, 3}}}));
  const auto requests = forge_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("private-token"), "glpat-1");
  // The body carries diff_stats_query, the project path unencoded and the iids as strings.
  EXPECT_EQ(json::parse(requests[0].body),
            json::parse(R"({"query":")" + std::string(forge::gitlab::diff_stats_query) +
                        R"(","variables":{"path":"group/sub/app","iids":["4","12"]}})"));

  // A failure only costs the counts.
  forge_.answer_next(test_support::html_page(502));
  EXPECT_TRUE(forge::gitlab::diff_stats(client_, settings_, remote_, "t", numbers).empty());
}

TEST_F(GitlabWire, HeadOfAMergeRequest) {
  const std::string oid(40, 'b');
  const auto answer_with = [&](const std::string& item) {
    forge_.answer_next(json_answer(200, item));
    return forge::gitlab::pull_request_head(client_, settings_, remote_, "t", 9);
  };
  auto head = answer_with(R"({"sha":")" + oid + R"(","source_project_id":77})");
  ASSERT_TRUE(head) << head.error().message();
  // The head pairs the sha with source_project_id, fetched from the merge request's own address.
  EXPECT_EQ(*head, (forge::gitlab::Head{oid, 77}));
  EXPECT_EQ(forge_.requests().at(0).path, project_ + "/merge_requests/9");

  // A null sha falls back to diff_refs.head_sha, as head_sha does.
  EXPECT_EQ(answer_with(R"({"sha":null,"diff_refs":{"head_sha":")" + oid + R"("},"source_project_id":1})")->oid, oid);
  // A null source project gives its own message, and a missing sha reads as no merge request.
  EXPECT_EQ(answer_with(R"({"sha":")" + oid + R"(","source_project_id":null})").error().message(),
            "The project this merge request comes from is no longer available.");
  EXPECT_EQ(answer_with(R"({"source_project_id":1})").error().message(),
            "Could not read the gitlab.test response: no merge request");
  // A sha that is no object id is refused with the Invalid kind.
  EXPECT_EQ(answer_with(R"({"sha":"x/../../y","source_project_id":1})").error().kind(), ForgeError::Kind::Invalid);
}

TEST_F(GitlabWire, CurrentPathFollowsAMoveToAProjectIdOnce) {
  const std::string base = "https://gitlab.test/api/v4";
  forge_.route(ForgeRoute{.path = "/api/v4/projects/team%2Fold",
                          .answers = {json_answer(301, "", {{"Location", base + "/projects/42"}})}});
  forge_.route(ForgeRoute{.path = "/api/v4/projects/42",
                          .answers = {json_answer(200, R"({"id":42,"path_with_namespace":"group/new"})")}});
  forge_.route(ForgeRoute{.path = "/api/v4/projects/team%2Felsewhere",
                          .answers = {json_answer(301, "", {{"Location", "https://evil.test/api/v4/projects/42"}})}});
  forge_.route(ForgeRoute{.path = "/api/v4/projects/team%2Fpathless", .answers = {json_answer(200, R"({"id":5})")}});

  // The 301 to a project id under the same base is followed once, so two requests are made: the
  // old path, then projects/42.
  EXPECT_EQ(forge::gitlab::current_path_at(client_, base, "gitlab.test", "t", "team/old"), "group/new");
  EXPECT_EQ(forge_.requests().size(), 2u);
  forge_.clear_requests();
  // A redirect to another host fails with the Redirect kind after the first request alone.
  EXPECT_EQ(forge::gitlab::current_path_at(client_, base, "gitlab.test", "t", "team/elsewhere").error().kind(),
            ForgeError::Kind::Redirect);
  EXPECT_EQ(forge_.requests().size(), 1u);  // another host is never asked
  // A project answer without path_with_namespace is an error.
  EXPECT_EQ(forge::gitlab::current_path_at(client_, base, "gitlab.test", "t", "team/pathless").error().message(),
            "Could not read the gitlab.test response: no project path");
}

}  // namespace

}  // namespace forge_gitlab_test
