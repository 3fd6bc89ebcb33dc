/*
 * Table-driven checks of the request-link helpers: parse_request_url turning an address into a
 * RequestTarget, same_request_key comparing two thread entries, RequestTarget::matches against a
 * forge remote, and the stub and from_host builders of thread entries. Each row pairs an input
 * with its exact expected result. A std::nullopt target means the address is refused. Each loop
 * prints the input on failure so the broken row is named.
 */
#include "agent/links/request_url.hpp"
#include "model/forge.hpp"
#include "model/pull_request.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace agent_links_request_url_test {

namespace {

using agent::links::parse_request_url;
using agent::links::RequestTarget;

// The rows show that surrounding whitespace, a trailing slash, a query, a fragment and any path
// after the number are cut away. Host and path keep their letter case, and trailing .git suffixes
// are dropped, twice in r.git.git. The number must be a positive decimal that fits in 64 bits. A
// leading plus and leading zeros are allowed, so +12 gives 12 and 007 gives 7.
TEST(ParseRequestUrl, AcceptsOnlyTheTwoRequestForms) {
  struct Case {
    std::string url;
    std::optional<RequestTarget> target;
  };
  // The merge-request marker is searched for before /pull/, which is why
  // a/pull/b/-/merge_requests/3 gives the project a/pull/b. The scheme must be exactly lower-case
  // http or https and the host non-empty. The project needs two or more segments, none of them
  // empty. A /pull/ inside the query does not count.
  const std::vector<Case> cases = {
      // GitHub form, with everything that is cut away around it.
      {"https://github.com/o/r/pull/7", RequestTarget{"github.com", "o/r", 7, false}},
      {"  https://ghe.corp/o/r/pull/7/files?diff=split#top \n", RequestTarget{"ghe.corp", "o/r", 7, false}},
      {"https://github.com/o/r/pull/12/", RequestTarget{"github.com", "o/r", 12, false}},
      {"https://github.com/o/r/pull/12?tab=checks", RequestTarget{"github.com", "o/r", 12, false}},
      {"https://github.com/o/r/pull/12#discussion/x", RequestTarget{"github.com", "o/r", 12, false}},
      {"http://git.local:8443/o/r/pull/5", RequestTarget{"git.local:8443", "o/r", 5, false}},
      {"https://GitHub.COM/Owner/Repo/pull/3", RequestTarget{"GitHub.COM", "Owner/Repo", 3, false}},
      {"https://github.com/o/r.git.git/pull/9", RequestTarget{"github.com", "o/r", 9, false}},
      // GitLab form; its marker is looked for first.
      {"https://gitlab.com/group/sub/proj/-/merge_requests/12",
       RequestTarget{"gitlab.com", "group/sub/proj", 12, true}},
      {"https://gitlab.com/a/pull/b/-/merge_requests/3", RequestTarget{"gitlab.com", "a/pull/b", 3, true}},
      {"https://gitlab.com/g/p.git/-/merge_requests/4/diffs", RequestTarget{"gitlab.com", "g/p", 4, true}},
      // Numbers.
      {"https://github.com/o/r/pull/+12", RequestTarget{"github.com", "o/r", 12, false}},
      {"https://github.com/o/r/pull/007", RequestTarget{"github.com", "o/r", 7, false}},
      {"https://github.com/o/r/pull/18446744073709551615",
       RequestTarget{"github.com", "o/r", 18446744073709551615ULL, false}},
      {"https://github.com/o/r/pull/18446744073709551616", std::nullopt},
      {"https://github.com/o/r/pull/0", std::nullopt},
      {"https://github.com/o/r/pull/+0", std::nullopt},
      {"https://github.com/o/r/pull/+", std::nullopt},
      {"https://github.com/o/r/pull/-3", std::nullopt},
      {"https://github.com/o/r/pull/abc", std::nullopt},
      {"https://github.com/o/r/pull/12abc", std::nullopt},
      {"https://github.com/o/r/pull/", std::nullopt},
      {"https://github.com/o/r/pull//5", std::nullopt},
      // Project paths.
      {"https://github.com/repo/pull/1", std::nullopt},
      {"https://github.com//o/r/pull/1", std::nullopt},
      {"https://github.com/pull/1", std::nullopt},
      {"https://gitlab.com/-/merge_requests/1", std::nullopt},
      // Schemes and hosts.
      {"ftp://github.com/o/r/pull/1", std::nullopt},
      {"HTTPS://github.com/o/r/pull/1", std::nullopt},
      {"Http://github.com/o/r/pull/1", std::nullopt},
      {"github.com/o/r/pull/1", std::nullopt},
      {"https:///o/r/pull/1", std::nullopt},
      {"https://github.com", std::nullopt},
      // Other pages of a repository.
      {"https://github.com/o/r/issues/1", std::nullopt},
      {"https://github.com/o/r/pulls", std::nullopt},
      {"https://github.com/o/r?x=/pull/1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_request_url(c.url), c.target) << c.url;
  }
}

// Both sides of a comparison get number 1, so that field cannot tell them apart and only the URL
// decides.
agent::model::ThreadPullRequest entry(std::string url) {
  agent::model::ThreadPullRequest pr;
  pr.number = 1;
  pr.url = std::move(url);
  return pr;
}

// Letter case, scheme, .git, a leading plus and the two request forms are ignored. A port is part
// of the host. An address that does not parse equals nothing, not even itself.
TEST(SameRequestKey, ComparesHostPathAndNumberIgnoringCaseAndForm) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"https://github.com/o/r/pull/7", "https://github.com/o/r/pull/7/files", true},
      {"https://GitHub.com/O/R/pull/7", "http://github.com/o/r.git/pull/+7", true},
      {"https://git.corp/o/r/pull/7", "https://git.corp/o/r/-/merge_requests/7", true},
      {"https://github.com/o/r/pull/7", "https://github.com/o/r/pull/8", false},
      {"https://github.com/o/r/pull/7", "https://github.com/o/other/pull/7", false},
      {"https://github.com/o/r/pull/7", "https://github.com:8443/o/r/pull/7", false},
      {"https://github.com/o/r/pull/7", "https://github.com/o/r", false},
      {"not a url", "not a url", false},
  };
  // Each pair is checked in both orders, so the comparison must be symmetric.
  for (const Case& c : cases) {
    EXPECT_EQ(agent::links::same_request_key(entry(c.a), entry(c.b)), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(agent::links::same_request_key(entry(c.b), entry(c.a)), c.same) << c.b << " vs " << c.a;
  }
}

// Host and owner/name are compared with letters folded. A different path matches only once
// moved_from names it, and the request form is never compared.
TEST(RequestTarget, MatchesItsRepositoryOrItsFormerPathLettersFolded) {
  ::model::ForgeRemote remote;
  remote.host = "github.com";
  remote.owner = "new-owner";
  remote.name = "repo";
  const auto target = [](std::string url) { return *parse_request_url(url); };

  EXPECT_TRUE(target("https://GitHub.com/New-Owner/Repo/pull/1").matches(remote));
  EXPECT_FALSE(target("https://github.com/old-owner/repo/pull/1").matches(remote)) << "no former path known";
  EXPECT_FALSE(target("https://ghe.corp/new-owner/repo/pull/1").matches(remote)) << "another host";
  EXPECT_FALSE(target("https://github.com/new-owner/repo2/pull/1").matches(remote));
  // Setting the former path only now shows the same target turning from a mismatch into a match.
  remote.moved_from = "Old-Owner/Repo";
  EXPECT_TRUE(target("https://github.com/old-owner/repo/pull/1").matches(remote));
  EXPECT_TRUE(target("https://github.com/new-owner/repo/-/merge_requests/1").matches(remote))
      << "the form is not compared with the forge";
}

// stub trims the title and falls back to # plus the number when the title is missing or blank. It
// cuts the title to 200 characters, not bytes: long_title holds 199 a's and a two-byte é as
// characters 1 to 200, so é stays whole and tail goes. The URL is rebuilt in the target's own form
// and letter case.
TEST(Stub, IsTitledByTheGivenTitleCutOrByItsNumber) {
  const RequestTarget github{"GitHub.com", "O/R", 7, false};
  const RequestTarget gitlab{"gitlab.example", "group/sub/app", 12, true};
  struct Case {
    std::string_view name;
    RequestTarget target;
    std::optional<std::string> title;
    std::string expected_title;
    std::string expected_url;
  };
  const std::string long_title = std::string(199, 'a') + "\u00e9" + "tail";
  const Case cases[] = {
      {"a title, trimmed", github, "  Fix it \n", "Fix it", "https://GitHub.com/O/R/pull/7"},
      {"no title", github, std::nullopt, "#7", "https://GitHub.com/O/R/pull/7"},
      {"a blank title", gitlab, "   ", "#12", "https://gitlab.example/group/sub/app/-/merge_requests/12"},
      {"250 characters", github, std::string(250, 'x'), std::string(200, 'x'), "https://GitHub.com/O/R/pull/7"},
      {"cut at a character, not a byte", github, long_title, std::string(199, 'a') + "\u00e9",
       "https://GitHub.com/O/R/pull/7"},
  };
  // Every stub starts open, with no branches and no link time, whatever its target or title.
  for (const auto& c : cases) {
    const auto entry = agent::links::stub(c.target, c.title);
    EXPECT_EQ(entry.title, c.expected_title) << c.name;
    EXPECT_EQ(entry.url, c.expected_url) << c.name;
    EXPECT_EQ(entry.number, c.target.number) << c.name;
    EXPECT_EQ(entry.state, ::model::PullRequestState::open) << c.name;
    EXPECT_TRUE(entry.head_branch.empty() && entry.base_branch.empty()) << c.name;
    EXPECT_FALSE(entry.linked_at_ms) << c.name;
  }
}

// from_host copies number, title, url, state, draft and both branches, and marks the entry with
// the branch source.
TEST(FromHost, CopiesTheForgesRecord) {
  ::model::PullRequest pull;
  pull.number = 9;
  pull.title = "Land it";
  pull.url = "https://github.com/o/r/pull/9";
  pull.state = ::model::PullRequestState::merged;
  pull.draft = true;
  pull.head_branch = "feature";
  pull.base_branch = "main";
  const auto entry = agent::links::from_host(pull);
  EXPECT_EQ(entry.number, 9u);
  EXPECT_EQ(entry.title, "Land it");
  EXPECT_EQ(entry.url, pull.url);
  EXPECT_EQ(entry.state, ::model::PullRequestState::merged);
  EXPECT_TRUE(entry.draft);
  EXPECT_EQ(entry.head_branch, "feature");
  EXPECT_EQ(entry.base_branch, "main");
  EXPECT_EQ(entry.source, agent::model::ThreadPullRequestSource::branch);
}

}  // namespace

}  // namespace agent_links_request_url_test
