#include "agent/links/request_url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace agent_links_request_url_test {

namespace {

using agent::links::parse_request_url;
using agent::links::RequestTarget;

TEST(ParseRequestUrl, AcceptsOnlyTheTwoRequestForms) {
  struct Case {
    std::string url;
    std::optional<RequestTarget> target;
  };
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

agent::model::ThreadPullRequest entry(std::string url) {
  agent::model::ThreadPullRequest pr;
  pr.number = 1;
  pr.url = std::move(url);
  return pr;
}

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
  for (const Case& c : cases) {
    EXPECT_EQ(agent::links::same_request_key(entry(c.a), entry(c.b)), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(agent::links::same_request_key(entry(c.b), entry(c.a)), c.same) << c.b << " vs " << c.a;
  }
}

}  // namespace

}  // namespace agent_links_request_url_test
