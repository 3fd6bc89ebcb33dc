/*
 * Tests the hosted-repository search from input to page. It covers checking owner and repository
 * names, turning the user's input into GitHub search text or a GitLab check, mapping a failed
 * response's status and headers to a reason with an optional retry time, and decoding GitHub and
 * GitLab answers into one page of repositories. Bad input is refused as invalid_input. An answer
 * that does not fit is refused whole as failed, with none of its items kept. Both forges' decode
 * tables share DecodeCase and check, so they are judged by the same measure.
 */
#include "forge/repositories.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "forge/print.hpp"

#include "forge/transport.hpp"

namespace forge_repositories_test {

namespace {

using forge::repositories::Page;
using model::HostedRepository;
using model::RepositorySearchError;
using model::RepositorySearchInput;
using model::RepositorySearchPage;
using model::RepositorySearchReason;
using Reason = RepositorySearchReason;

// Builds an expected error. retry_at is in whole seconds on the same scale as the test clock
// below, so a retry-after of 60 at 1,000,000 gives 1,000,060.
RepositorySearchError because(Reason reason, std::optional<std::int64_t> retry_at = std::nullopt) {
  return {reason, retry_at};
}

TEST(RepositoryNames, GithubOwnersAndNames) {
  // Names of 1 to 100 ASCII letters, digits, '-', '.' and '_' pass. "." and ".." are refused,
  // while "..." and names that start or end with a dot pass.
  for (const std::string& name : std::initializer_list<std::string>{"a", "octo-cat", "a.b_c", "...", ".x", "x.", std::string(100, 'n'), "Z9"})
    EXPECT_TRUE(forge::repositories::valid_name(name)) << name;
  for (const std::string& name : std::initializer_list<std::string>{"", ".", "..", std::string(101, 'n'), "a b", "a/b", "é", "a+b", "a\tb"})
    EXPECT_FALSE(forge::repositories::valid_name(name)) << name;
}

// The search text, the word "list" for the user's own repositories, or the refusal.
struct QueryCase {
  std::string query;
  std::string owner;
  // Pages count from 1; page 0 is refused.
  std::uint32_t page;
  std::optional<std::string> text;  // "list": no search text; nullopt: invalidInput
  // The host must match exactly, as the last cases show: "GitHub.com" and an empty host are
  // refused.
  std::string host = "github.com";
};

TEST(GithubSearchText, BuiltFromTheInputOrRefused) {
  // "owner/name" with no owner, or with the same owner in another case, becomes an exact repo:
  // search. Any other text is split on whitespace, including U+3000 and U+00A0, into quoted words
  // searched in names, with user: added for an owner. Blank query and owner list the user's own
  // repositories, which takes pages 1 to 10000. A search stops at page 20, which is 20 × 50 = 1000
  // results. The query is limited to 200 bytes after trimming, and an owner must itself be a valid
  // name.
  const QueryCase cases[] = {
      {"octo/hello-world", "", 1, "repo:octo/hello-world fork:true"},
      {"octo/hello-world", "OCTO", 1, "repo:octo/hello-world fork:true"},
      {"octo/hello-world", "someone", 1, R"("octo/hello-world" in:name fork:true user:someone)"},
      {"a/b/c", "", 1, R"("a/b/c" in:name fork:true)"},
      {"a/", "", 1, R"("a/" in:name fork:true)"},
      // Typed double quotes and backslashes are escaped inside each quoted word.
      {R"(alpha "beta gamma")", "", 1, R"("alpha" "\"beta" "gamma\"" in:name fork:true)"},
      {R"(a\b)", "", 1, R"("a\\b" in:name fork:true)"},
      {"  spaced \u3000 words\u00a0", "", 1, R"("spaced" "words" in:name fork:true)"},
      {"", "octo", 1, "in:name fork:true user:octo"},
      {"  ", " octo ", 2, "in:name fork:true user:octo"},
      // Listing the user's own repositories pages without the search limit.
      {"", "", 1, "list"},
      {" ", "  ", 21, "list"},
      {"", "", 10000, "list"},
      {"x", "", 20, R"("x" in:name fork:true)"},
      {"x", "", 21, std::nullopt},
      {"", "octo", 21, std::nullopt},
      {"", "", 0, std::nullopt},
      {"", "", 10001, std::nullopt},
      // Length counts bytes after trimming.
      {"  " + std::string(200, 'q') + "  ", "", 1, "\"" + std::string(200, 'q') + "\" in:name fork:true"},
      {std::string(201, 'q'), "", 1, std::nullopt},
      // Control characters anywhere, the ends included, are refused before trimming.
      {"a\tb", "", 1, std::nullopt},
      {"\tfoo", "", 1, std::nullopt},
      {"foo\n", "", 1, std::nullopt},
      {"foo\u0085", "", 1, std::nullopt},
      {"foo\u009f", "", 1, std::nullopt},
      {"foo\x7f", "", 1, std::nullopt},
      {"x", "bad owner", 1, std::nullopt},
      {"x", "..", 1, std::nullopt},
      {"x", "", 1, std::nullopt, "GitHub.com"},
      {"x", "", 1, std::nullopt, ""},
  };
  for (const QueryCase& c : cases) {
    // The input is built as host, query, owner, page, in that order.
    auto text = forge::repositories::search_query({c.host, c.query, c.owner, c.page});
    const std::string label = c.host + " [" + c.query + "] [" + c.owner + "] " + std::to_string(c.page);
    if (!c.text) {
      ASSERT_FALSE(text.has_value()) << label;
      EXPECT_EQ(text.error(), because(Reason::invalid_input)) << label;
    } else if (*c.text == "list") {
      ASSERT_TRUE(text.has_value()) << label;
      // Success with no text tells the caller to list rather than search.
      EXPECT_EQ(*text, std::nullopt) << label;
    } else {
      ASSERT_TRUE(text.has_value()) << label;
      EXPECT_EQ(*text, c.text) << label;
    }
  }
}

// GitLab input takes pages 1 to 10000 with no 20-page search limit, and an owner of whitespace
// only counts as none. A non-blank owner, a query over 200 bytes, a control character and a host
// with a port are refused.
TEST(GitlabSearchInput, TakesNoOwnerAndNoSearchPageLimit) {
  struct Case {
    RepositorySearchInput input;
    bool valid;
  };
  const Case cases[] = {
      {{"gitlab.com", "app", "", 1}, true},
      {{"gitlab.com", "", "", 500}, true},
      {{"gitlab.com", "app", "", 10000}, true},
      {{"gitlab.com", "app", "group", 1}, false},
      {{"gitlab.com", "app", " ", 1}, true},
      {{"gitlab.com", "app", "", 0}, false},
      {{"gitlab.com", "app", "", 10001}, false},
      {{"gitlab.com", std::string(201, 'a'), "", 1}, false},
      {{"gitlab.com", "a\rb", "", 1}, false},
      {{"gitlab.com:8080", "app", "", 1}, false},
  };
  for (const Case& c : cases) {
    auto checked = forge::repositories::check_gitlab_input(c.input);
    EXPECT_EQ(checked.has_value(), c.valid) << c.input.host << " " << c.input.query << " " << c.input.owner;
    if (!checked) {
      EXPECT_EQ(checked.error(), because(Reason::invalid_input));
    }
  }
}

// The status decides first. 400 and 422 are bad input whatever the headers, and 401 is
// authentication. Only 403 and 429 can be rate limits, and 429 always is. A 403 is rate_limited
// only with x-ratelimit-remaining exactly "0", so "00" stays forbidden, or with a retry-after of
// visible text, even empty. Any other status is failed, 500 with retry-after included.
TEST(SearchFailures, StatusAndHeadersGiveTheReasonAndRetryTime) {
  using namespace std::chrono;
  // A fixed clock makes every retry time exact.
  const system_clock::time_point now{seconds(1'000'000)};
  struct Case {
    long status;
    http::Headers headers;
    RepositorySearchError error;
  };
  // A retry-after that reads as a non-negative whole number, with an optional '+', is added to
  // now: "+60" gives 1,000,060 and "0" gives now itself. Otherwise the first reset header present
  // decides, x-ratelimit-reset before ratelimit-reset, taken as is with an optional sign. An empty
  // or non-numeric reset gives no time, but one with bytes beyond visible ASCII is passed over, so
  // "caf\xc3\xa9" lets ratelimit-reset 5 decide. A date, a negative retry-after or an overflowing
  // number falls through to the reset headers.
  const Case cases[] = {
      {400, {}, because(Reason::invalid_input)},
      {422, {{"x-ratelimit-remaining", "0"}}, because(Reason::invalid_input)},
      {401, {{"retry-after", "5"}}, because(Reason::authentication)},
      {403, {}, because(Reason::forbidden)},
      {403, {{"x-ratelimit-remaining", "1"}, {"x-ratelimit-reset", "1700000000"}}, because(Reason::forbidden)},
      {403, {{"x-ratelimit-remaining", "00"}}, because(Reason::forbidden)},
      {403, {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", "1700000000"}}, because(Reason::rate_limited, 1700000000)},
      {403, {{"x-ratelimit-remaining", "0"}}, because(Reason::rate_limited)},
      // A "retry-after" of any visible value is a rate limit, even empty; only a number dates it.
      {403, {{"retry-after", ""}}, because(Reason::rate_limited)},
      {403, {{"retry-after", "60"}}, because(Reason::rate_limited, 1'000'060)},
      {403, {{"retry-after", "\x01"}}, because(Reason::forbidden)},
      {429, {}, because(Reason::rate_limited)},
      {429, {{"retry-after", "+60"}, {"x-ratelimit-reset", "7"}}, because(Reason::rate_limited, 1'000'060)},
      {429, {{"retry-after", "0"}}, because(Reason::rate_limited, 1'000'000)},
      {429, {{"retry-after", "-5"}, {"x-ratelimit-reset", "1700000000"}}, because(Reason::rate_limited, 1700000000)},
      {429, {{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}, because(Reason::rate_limited)},
      {429, {{"retry-after", "99999999999999999999"}, {"ratelimit-reset", "8"}}, because(Reason::rate_limited, 8)},
      // The first reset header present decides, even when it does not read as a number.
      {429, {{"x-ratelimit-reset", ""}, {"ratelimit-reset", "5"}}, because(Reason::rate_limited)},
      {429, {{"x-ratelimit-reset", "soon"}, {"ratelimit-reset", "5"}}, because(Reason::rate_limited)},
      {429, {{"x-ratelimit-reset", "caf\xc3\xa9"}, {"ratelimit-reset", "5"}}, because(Reason::rate_limited, 5)},
      {429, {{"ratelimit-reset", "-3"}}, because(Reason::rate_limited, -3)},
      {429, {{"ratelimit-reset", "+9"}}, because(Reason::rate_limited, 9)},
      {429, {{"ratelimit-reset", "+-9"}}, because(Reason::rate_limited)},
      {429, {{"ratelimit-reset", "1.5"}}, because(Reason::rate_limited)},
      {302, {{"location", "https://elsewhere/"}}, because(Reason::failed)},
      {304, {}, because(Reason::failed)},
      {402, {}, because(Reason::failed)},
      {404, {}, because(Reason::failed)},
      {500, {{"retry-after", "5"}}, because(Reason::failed)},
  };
  for (const Case& c : cases) {
    std::string label = std::to_string(c.status);
    for (const auto& [name, value] : c.headers) label += " " + name + "=" + value;
    EXPECT_EQ(forge::repositories::response_error(c.status, c.headers, now), c.error) << label;
    // The shared rate_limited test must be true exactly where the reason is rate_limited, so both
    // readings of one response agree.
    EXPECT_EQ(forge::rate_limited(c.status, c.headers), c.error.reason == Reason::rate_limited) << label;
  }
}

// The expected records take the owner from owner.login and the name from name; the full_name "x"
// never appears in them.
std::string github_item(std::string_view owner, std::string_view name, bool is_private) {
  return R"({"id":1,"name":")" + std::string(name) + R"(","full_name":"x","private":)" + (is_private ? "true" : "false") +
         R"(,"owner":{"login":")" + std::string(owner) + R"(","id":2,"type":"User"},"fork":false})";
}

// The total is spliced in as raw JSON so cases can send a negative, fractional or quoted total.
std::string search_answer(std::string_view total, bool incomplete, const std::string& items) {
  return R"({"total_count":)" + std::string(total) + R"(,"incomplete_results":)" + (incomplete ? "true" : "false") +
         R"(,"items":[)" + items + "]}";
}

// nullopt: the answer is refused (failed).
struct DecodeCase {
  std::string label;
  std::string answer;
  bool search;
  std::uint32_t page;
  http::Headers headers;
  std::optional<RepositorySearchPage> page_read;
};

// A refusal must be failed and nothing else. An accepted answer must match the whole page,
// including the next page and both flags.
void check(const DecodeCase& c, const Page& got) {
  if (!c.page_read) {
    ASSERT_FALSE(got.has_value()) << c.label;
    EXPECT_EQ(got.error(), because(Reason::failed)) << c.label;
  } else {
    ASSERT_TRUE(got.has_value()) << c.label;
    EXPECT_EQ(*got, *c.page_read) << c.label;
  }
}

// A page holds at most 50 repositories; later items are never read, and the page is marked
// incomplete. A search has a next page while page × 50 is below both the total and 1000, and
// limited is set when the total is over 1000. So total 1000 at page 19 gives next 20, and total
// 5000 at page 20 gives none. A list's next page needs a link entry with a quoted rel="next" and
// only visible ASCII. Both kinds take the number as this page plus one, and an empty page never
// has a next page.
TEST(GithubAnswers, ReadIntoPagesOrRefusedWhole) {
  const HostedRepository octo{"gh.example", "octo", "hello", false, "https://gh.example/octo/hello.git",
                              "git@gh.example:octo/hello.git"};
  const HostedRepository secret{"gh.example", "Team.X", "tool_2", true, "https://gh.example/Team.X/tool_2.git",
                                "git@gh.example:Team.X/tool_2.git"};
  const std::string two = github_item("octo", "hello", false) + "," + github_item("Team.X", "tool_2", true);
  const auto page_of = [](std::vector<HostedRepository> repos, std::optional<std::uint32_t> next, bool incomplete,
                          bool limited) { return RepositorySearchPage{std::move(repos), next, incomplete, limited}; };
  // A forge that answers more than a page: the first 50 are kept, the 51st (unacceptable) never read.
  std::string overfull;
  for (int i = 0; i < 50; ++i) overfull += github_item("octo", "hello", false) + ",";
  overfull += github_item("bad login", "hello", false);
  // The 50 copies read before the cut. The 51st item, with its unacceptable login, would refuse
  // the whole answer if it were read.
  const std::vector<HostedRepository> fifty(50, octo);
  const DecodeCase cases[] = {
      {"search, more than a page", search_answer("120", false, overfull), true, 1, {}, page_of(fifty, 2, true, false)},
      {"list, more than a page", "[" + overfull + "]", false, 1, {}, page_of(fifty, std::nullopt, true, false)},
      {"search, more pages", search_answer("120", false, two), true, 2, {}, page_of({octo, secret}, 3, false, false)},
      {"search, last page", search_answer("120", false, two), true, 3, {}, page_of({octo, secret}, std::nullopt, false, false)},
      {"search, incomplete", search_answer("3", true, two), true, 1, {}, page_of({octo, secret}, std::nullopt, true, false)},
      {"search, empty page", search_answer("120", false, ""), true, 1, {}, page_of({}, std::nullopt, false, false)},
      {"search, 1000 exactly", search_answer("1000", false, two), true, 19, {}, page_of({octo, secret}, 20, false, false)},
      {"search, more than can be paged", search_answer("5000", false, two), true, 20, {}, page_of({octo, secret}, std::nullopt, false, true)},
      {"search, limited but more", search_answer("1001", false, two), true, 1, {}, page_of({octo, secret}, 2, false, true)},
      {"search, extra keys", R"({"x":1,"items":[)" + github_item("octo", "hello", false) + R"(],"total_count":1,"incomplete_results":false})",
       true, 1, {}, page_of({octo}, std::nullopt, false, false)},
      {"list, next link", "[" + two + "]", false, 4,
       {{"link", R"(<https://gh.example/api/v3/user/repos?page=5>; rel="next", <https://gh.example/api/v3/user/repos?page=9>; rel="last")"}},
       page_of({octo, secret}, 5, false, false)},
      {"list, spaced parameter", "[" + two + "]", false, 1, {{"link", R"(<u>; type="x" ;  rel="next"  )"}}, page_of({octo, secret}, 2, false, false)},
      {"list, only last and prev", "[" + two + "]", false, 1, {{"link", R"(<u>; rel="prev", <v>; rel="last")"}}, page_of({octo, secret}, std::nullopt, false, false)},
      {"list, unquoted rel", "[" + two + "]", false, 1, {{"link", "<u>; rel=next"}}, page_of({octo, secret}, std::nullopt, false, false)},
      {"list, not visible", "[" + two + "]", false, 1, {{"link", "<u\xc3\xa9>; rel=\"next\""}}, page_of({octo, secret}, std::nullopt, false, false)},
      {"list, no link", "[" + two + "]", false, 1, {}, page_of({octo, secret}, std::nullopt, false, false)},
      {"list, empty page with next", "[]", false, 1, {{"link", R"(<u>; rel="next")"}}, page_of({}, std::nullopt, false, false)},
      {"search answer as a list", "[" + two + "]", true, 1, {}, std::nullopt},
      {"list answer as a search", search_answer("2", false, two), false, 1, {}, std::nullopt},
      {"no total", R"({"incomplete_results":false,"items":[]})", true, 1, {}, std::nullopt},
      {"negative total", search_answer("-1", false, ""), true, 1, {}, std::nullopt},
      {"fractional total", search_answer("1.0", false, ""), true, 1, {}, std::nullopt},
      {"total as text", search_answer(R"("5")", false, ""), true, 1, {}, std::nullopt},
      {"flag as text", R"({"total_count":0,"incomplete_results":"no","items":[]})", true, 1, {}, std::nullopt},
      {"items not a list", R"({"total_count":0,"incomplete_results":false,"items":{}})", true, 1, {}, std::nullopt},
      {"one item without private", "[" + github_item("octo", "hello", false) + R"(,{"name":"n","owner":{"login":"o"}}])", false, 1, {}, std::nullopt},
      {"private as text", R"([{"name":"n","owner":{"login":"o"},"private":"true"}])", false, 1, {}, std::nullopt},
      {"owner without login", R"([{"name":"n","owner":{"name":"o"},"private":true}])", false, 1, {}, std::nullopt},
      {"owner as text", R"([{"name":"n","owner":"o","private":true}])", false, 1, {}, std::nullopt},
      {"null name", R"([{"name":null,"owner":{"login":"o"},"private":true}])", false, 1, {}, std::nullopt},
      {"unacceptable login", "[" + github_item("bad login", "hello", false) + "]", false, 1, {}, std::nullopt},
      {"unacceptable name", "[" + github_item("octo", "..", false) + "]", false, 1, {}, std::nullopt},
      {"item not an object", "[1]", false, 1, {}, std::nullopt},
  };
  for (const DecodeCase& c : cases) {
    const boost::json::value answer = boost::json::parse(c.answer);
    // The search flag must match the answer's shape: an object for a search, an array for a list,
    // or the answer is refused.
    check(c, forge::repositories::decode("gh.example", answer, c.search, c.page, c.headers));
  }
}

// An empty visibility_json leaves the key out, so a missing visibility can be tested apart from
// null.
std::string gitlab_item(std::string_view path, std::string_view visibility_json) {
  std::string item = R"({"id":5,"name":"n","path_with_namespace":")" + std::string(path) + "\"";
  if (!visibility_json.empty()) item += R"(,"visibility":)" + std::string(visibility_json);
  return item + "}";
}

// path_with_namespace splits at its last '/' into owner and name. Only "private" visibility makes
// a repository private; internal, missing and null do not, but a non-string visibility refuses the
// answer. A path needs 2 to 21 segments of 1 to 255 bytes with no dot segment and no leading
// slash. A next page is this page plus one when x-next-page holds non-blank text and the page is
// not empty.
TEST(GitlabAnswers, ReadIntoPagesOrRefusedWhole) {
  const auto repo = [](std::string owner, std::string name, bool is_private) {
    return HostedRepository{"gl.example", owner, name, is_private,
                            "https://gl.example/" + owner + "/" + name + ".git",
                            "git@gl.example:" + owner + "/" + name + ".git"};
  };
  const auto page_of = [](std::vector<HostedRepository> repos, std::optional<std::uint32_t> next) {
    return RepositorySearchPage{std::move(repos), next, false, false};
  };
  std::string twenty;
  // Builds "g0/g1/…/g19", twenty segments, so adding "/app" reaches the 21-segment bound and
  // "/g20/app" passes it.
  for (int i = 0; i < 20; ++i) twenty += (i ? "/" : "") + std::string("g") + std::to_string(i);
  const std::string mixed = gitlab_item("group/sub/app", R"("private")") + "," + gitlab_item("me/tool", R"("internal")") +
                            "," + gitlab_item("me/site", "") + "," + gitlab_item("me/doc", "null");
  const std::vector<HostedRepository> mixed_repos{repo("group/sub", "app", true), repo("me", "tool", false),
                                                  repo("me", "site", false), repo("me", "doc", false)};
  std::string overfull;
  for (int i = 0; i < 50; ++i) overfull += gitlab_item("me/tool", R"("internal")") + ",";
  overfull += gitlab_item("app", "");  // unacceptable, and past the page: never read
  // The cut page keeps the 50 items read, takes its next page from the header, and is marked
  // incomplete.
  RepositorySearchPage cut = page_of(std::vector<HostedRepository>(50, repo("me", "tool", false)), 2);
  cut.incomplete = true;
  const DecodeCase cases[] = {
      {"more than a page", "[" + overfull + "]", false, 1, {{"x-next-page", "2"}}, cut},
      {"visibilities", "[" + mixed + "]", false, 1, {}, page_of(mixed_repos, std::nullopt)},
      {"next page whatever its number", "[" + mixed + "]", false, 2, {{"x-next-page", "7"}}, page_of(mixed_repos, 3)},
      {"empty next page", "[" + mixed + "]", false, 2, {{"x-next-page", ""}}, page_of(mixed_repos, std::nullopt)},
      {"blank next page", "[" + mixed + "]", false, 2, {{"x-next-page", " \t"}}, page_of(mixed_repos, std::nullopt)},
      {"empty list with a next page", "[]", false, 2, {{"x-next-page", "3"}}, page_of({}, std::nullopt)},
      {"twenty namespace segments", "[" + gitlab_item(twenty + "/app", "") + "]", false, 1, {}, page_of({repo(twenty, "app", false)}, std::nullopt)},
      {"long names", "[" + gitlab_item(std::string(255, 'g') + "/" + std::string(255, 'p'), "") + "]", false, 1, {},
       page_of({repo(std::string(255, 'g'), std::string(255, 'p'), false)}, std::nullopt)},
      {"twenty-one segments", "[" + gitlab_item(twenty + "/g20/app", "") + "]", false, 1, {}, std::nullopt},
      {"name too long", "[" + gitlab_item("g/" + std::string(256, 'p'), "") + "]", false, 1, {}, std::nullopt},
      {"no namespace", "[" + mixed + "," + gitlab_item("app", "") + "]", false, 1, {}, std::nullopt},
      {"empty segment", "[" + gitlab_item("group//app", "") + "]", false, 1, {}, std::nullopt},
      {"dot segment", "[" + gitlab_item("group/../app", "") + "]", false, 1, {}, std::nullopt},
      {"leading slash", "[" + gitlab_item("/app", "") + "]", false, 1, {}, std::nullopt},
      {"visibility as number", "[" + gitlab_item("g/app", "5") + "]", false, 1, {}, std::nullopt},
      {"missing path", R"([{"id":1,"visibility":"public"}])", false, 1, {}, std::nullopt},
      {"not a list", R"({"message":"x"})", false, 1, {}, std::nullopt},
  };
  for (const DecodeCase& c : cases) {
    const boost::json::value answer = boost::json::parse(c.answer);
    check(c, forge::repositories::decode_gitlab("gl.example", answer, c.page, c.headers));
  }
}

// Only ASCII letters, digits and "-._~" stay as they are. Every other byte becomes %XX in
// upper-case hex, each byte of a multi-byte UTF-8 character included, as "ü" becomes "%C3%BC".
TEST(ForgeAddresses, PercentEncodingKeepsOnlyUnreservedBytes) {
  EXPECT_EQ(forge::percent_encode("a b/\xc3\xbc"), "a%20b%2F%C3%BC");
  EXPECT_EQ(forge::percent_encode(R"(repo:o/n "x\" -._~)"), "repo%3Ao%2Fn%20%22x%5C%22%20-._~");
}

}  // namespace

}  // namespace forge_repositories_test
