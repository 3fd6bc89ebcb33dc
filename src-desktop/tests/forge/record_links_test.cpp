// The forge's own page addresses in pull-request records, against the HTTPS fake forge playing a
// hostile GitHub Enterprise host ("ghe.test") and a hostile GitLab host ("gitlab.test"): an address
// that does not lead over https to the forge's own host reaches no answer, and its record stays.

#include "forge/record_links.hpp"

#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "forge/create.hpp"
#include "forge/pull_request_reads.hpp"
#include "forge/writes_fixture.hpp"
#include "model/pull_request_conversation.hpp"

namespace forge_record_links_test {

namespace {

namespace json = boost::json;
using test_support::json_answer;

// One address a forge may send as a page. When kept is false, the record must still arrive, with
// its address blanked rather than the record dropped.
struct LinkCase {
  std::string link;  // "{host}" is the forge's host
  bool kept;
};

// What a hostile forge may send as a pull request's page.
const std::vector<LinkCase> link_cases = {
    {"https://{host}/o/r/pull/1", true},
    {"HTTPS://{HOST}/o/r/pull/1", true},
    {"javascript:alert(1)", false},
    {"data:text/html,<script>alert(1)</script>", false},
    {"file:///etc/passwd", false},
    {"http://{host}/o/r/pull/1", false},
    {" https://{host}/o/r/pull/1", false},
    {"https://{host}/o/r/pull/1" + std::string(1, '\0') + "#x", false},
    {"https://evil.example/o/r/pull/1", false},
    {"https://{host}.evil.example/o/r/pull/1", false},
    {"https://{host}@evil.example/o/r/pull/1", false},
    {"https://me:secret@{host}/o/r/pull/1", false},
};

std::string fill(std::string text, std::string_view host) {
  std::string upper(host);
  for (char& c : upper) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  const auto replace = [&text](std::string_view from, std::string_view to) {
    // The next search starts after the inserted text, so replacement text that contains the
    // placeholder is never replaced again.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  };
  replace("{host}", host);
  replace("{HOST}", upper);
  return text;
}

// Runs on WriteFixture, whose forge_, client_ and settings_ serve both forges' answers over HTTPS.
class OwnLinks : public writes_test::WriteFixture {
 protected:
  // The pages answered for the cases, in order, as the records' numbers 1, 2, ... carry them.
  void expect_pages(const std::vector<model::PullRequest>& records, std::string_view host) const {
    // Fewer records than cases means a refused address cost a whole record, not just its url.
    ASSERT_EQ(records.size(), link_cases.size()) << "a record was dropped";
    for (std::size_t i = 0; i < records.size(); ++i) {
      const std::string sent = fill(link_cases[i].link, host);
      EXPECT_EQ(records[i].number, i + 1);
      // The sent link is printed as a JSON string, so the NUL byte and the leading space of some
      // cases stay visible in a failure.
      EXPECT_EQ(records[i].url, link_cases[i].kept ? sent : "") << json::serialize(json::value(sent));
    }
  }
};

TEST_F(OwnLinks, ListedPullRequestsShowOnlyPagesOnTheForgesOwnHost) {
  json::array nodes;
  for (std::size_t i = 0; i < link_cases.size(); ++i) {
    // Numbers start at 1 so expect_pages can tie record i back to case i.
    nodes.push_back(json::object{{"number", i + 1},
                                 {"url", fill(link_cases[i].link, "ghe.test")},
                                 {"state", "OPEN"},
                                 {"headRefName", "feat"}});
  }
  json::object page{{"pageInfo", {{"hasNextPage", false}, {"endCursor", nullptr}}}, {"nodes", std::move(nodes)}};
  const json::object answer{{"data", {{"repository", {{"pullRequests", std::move(page)}}}}}};
  // Every GraphQL request is a POST to one path, so the route is picked by a piece of the list
  // query's text.
  forge_.route({.method = "POST", .path = "/api/graphql", .graphql = "pullRequests(first: $first",
                .answers = {json_answer(200, json::serialize(answer))}});
  const auto github = forge::pull_requests(client_, settings_, writes_test::github_remote(), writes_test::github_token,
                                           std::nullopt, std::nullopt);
  ASSERT_TRUE(github) << github.error().message();
  expect_pages(github->pull_requests, "ghe.test");

  json::array items;
  for (std::size_t i = 0; i < link_cases.size(); ++i) {
    items.push_back(json::object{{"iid", i + 1},
                                 {"web_url", fill(link_cases[i].link, "gitlab.test")},
                                 {"state", "opened"},
                                 {"source_branch", "feat"}});
  }
  // GitLab names the project by its whole path percent-encoded into one segment, here grp/sub/app.
  forge_.route({.path = "/api/v4/projects/grp%2Fsub%2Fapp/merge_requests",
                .answers = {json_answer(200, json::serialize(items))}});
  const auto gitlab = forge::pull_requests(client_, settings_, writes_test::gitlab_remote(), writes_test::gitlab_token,
                                           std::nullopt, std::nullopt);
  ASSERT_TRUE(gitlab) << gitlab.error().message();
  expect_pages(gitlab->pull_requests, "gitlab.test");
}

// The forge has already created the pull request, so a refused page address must not turn that
// success into an error. Only the url is blanked, and the new number still reaches the caller.
TEST_F(OwnLinks, ACreatedPullRequestWithAForeignPageIsStillCreated) {
  const model::PullRequestCreateInput input{.account_login = "octo", .head_branch = "feat", .base_branch = "main",
                                            .title = "Add it"};
  forge_.route({.method = "POST",
                .path = "/api/v3/repos/o/r/pulls",
                .answers = {json_answer(201, R"json({"number":42,"state":"open","html_url":"javascript:alert(1)",)json"
                                             R"("head":{"ref":"feat"},"base":{"ref":"main"}})")}});
  const auto github =
      forge::create::create(client_, settings_, writes_test::github_remote(), writes_test::github_token, input);
  ASSERT_TRUE(github);
  EXPECT_EQ(github->number, 42u);
  EXPECT_EQ(github->url, "");

  forge_.route({.method = "POST",
                .path = "/api/v4/projects/grp%2Fsub%2Fapp/merge_requests",
                .answers = {json_answer(201, R"({"iid":5,"state":"opened",)"
                                             R"("web_url":"https://gitlab.test@evil.example/grp/sub/app/-/merge_requests/5",)"
                                             R"("source_branch":"feat","target_branch":"main"})")}});
  const auto gitlab =
      forge::create::create(client_, settings_, writes_test::gitlab_remote(), writes_test::gitlab_token, input);
  ASSERT_TRUE(gitlab);
  EXPECT_EQ(gitlab->number, 5u);
  EXPECT_EQ(gitlab->url, "");
}

// Only the pull request's page and the comment and review pages are held to the forge's own host
// over https. The author picture and check links keep any address, as the existing notes say.
TEST(KeepOwnLinks, EveryPageOfADetailAndNothingElse) {
  model::PullRequestDetail detail;
  detail.pull_request.url = "https://ghe.test.evil.example/o/r/pull/7";
  detail.pull_request.author_avatar_url = "https://pictures.example/a.png";  // the avatar cache's to judge
  model::PullRequestCheck check;
  check.url = "http://ci.example/build/1";  // checks may point at other services
  detail.checks = std::vector<model::PullRequestCheck>{check};
  model::PullRequestConversation conversation;
  model::PullRequestComment own;
  own.url = "https://ghe.test/o/r/pull/7#issuecomment-1";
  model::PullRequestComment foreign;
  foreign.url = "data:text/html,<script>alert(1)</script>";
  conversation.comments = {own, foreign};
  model::PullRequestReview review;
  // The host matches but the scheme is plain http, so this review page is refused too.
  review.url = "http://ghe.test/o/r/pull/7#pullrequestreview-2";
  conversation.reviews = {review};
  model::PullRequestThread thread;
  thread.comments = {foreign, own};
  conversation.threads = {thread};
  detail.conversation = conversation;

  forge::keep_own_links(detail, "ghe.test");
  EXPECT_EQ(detail.pull_request.url, "");
  EXPECT_EQ(detail.pull_request.author_avatar_url, "https://pictures.example/a.png");
  EXPECT_EQ(detail.checks->at(0).url, "http://ci.example/build/1");
  const auto& kept = *detail.conversation;
  EXPECT_EQ(kept.comments[0].url, own.url);
  // Refused conversation addresses become nullopt, while the pull request's url, a plain string,
  // becomes empty. Order within comments and threads is kept, so each refusal is checked at its
  // own index.
  EXPECT_EQ(kept.comments[1].url, std::nullopt);
  EXPECT_EQ(kept.reviews[0].url, std::nullopt);
  EXPECT_EQ(kept.threads[0].comments[0].url, std::nullopt);
  EXPECT_EQ(kept.threads[0].comments[1].url, own.url);
}

// clean_logins removes C0 and C1 control characters and the right-to-left override from every
// login a detail shows. This covers reviewers, approvers, comment, review and thread authors.
// Printable text around those characters stays, so "rev\x1b]0;PWNED\x07" becomes "rev]0;PWNED".
TEST(CleanLogins, EveryLoginADetailShowsLosesItsControlsAndOverrides) {
  model::PullRequestDetail detail;
  detail.reviewers = std::vector<model::PullRequestReviewer>{{.login = "rev\x1b]0;PWNED\x07"}};
  detail.approvals = model::PullRequestApprovals{.approved_by = {"ok", "app\u202eroved"}};
  model::PullRequestConversation conversation;
  model::PullRequestComment comment;
  comment.author = "dev\x1b[2J";
  model::PullRequestComment empty;
  // Built with an explicit length of 3 so the NUL byte is kept. All three bytes are removed, and
  // an author with nothing left becomes nullopt rather than an empty name.
  empty.author = std::string("\x1b\x07\0", 3);
  conversation.comments = {comment, empty};
  model::PullRequestReview review;
  review.author = "rev\u0085iewer";
  conversation.reviews = {review};
  model::PullRequestThread thread;
  thread.comments = {comment};
  conversation.threads = {thread};
  detail.conversation = conversation;

  forge::clean_logins(detail);
  EXPECT_EQ(detail.reviewers->at(0).login, "rev]0;PWNED");
  EXPECT_EQ(detail.approvals->approved_by, (std::vector<std::string>{"ok", "approved"}));
  const auto& cleaned = *detail.conversation;
  EXPECT_EQ(cleaned.comments[0].author, "dev[2J");
  EXPECT_EQ(cleaned.comments[1].author, std::nullopt);  // nothing left to show
  EXPECT_EQ(cleaned.reviews[0].author, "reviewer");
  EXPECT_EQ(cleaned.threads[0].comments[0].author, "dev[2J");
}

}  // namespace

}  // namespace forge_record_links_test
