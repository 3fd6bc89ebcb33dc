// The pieces every pull-request write shares: GraphQL error types, the identity of the pull
// request, the context check, the addresses, and a lost write.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "forge/review.hpp"
#include "forge/writes_fixture.hpp"

namespace forge_writes_test {

namespace {

using namespace std::chrono_literals;
using forge::writes::Code;
using writes_test::parse;

// The expected codes show a precedence rather than a first match. RATE_LIMITED wins wherever it
// sits, NOT_FOUND outranks FORBIDDEN and gives context_changed, and FORBIDDEN beats unknown types.
// Any other non-empty list gives failed, even when its entries are not objects or have a
// non-string type.
TEST(GraphqlErrors, TheWholeListIsSearchedTypeByTypeInAFixedOrder) {
  struct Case {
    const char* answer;
    std::optional<Code> code;
  };
  // Only a non-empty "errors" array yields a code. An empty array, an object, null, an absent key
  // or an answer that is not an object all give nullopt, leaving the outcome to "data".
  const Case cases[] = {
      {R"({"errors":[{"type":"NOT_FOUND"},{"type":"RATE_LIMITED"}]})", Code::rate_limited},
      {R"({"errors":[{"type":"RATE_LIMITED"},{"type":"NOT_FOUND"}]})", Code::rate_limited},
      {R"({"errors":[{"type":"FORBIDDEN"},{"type":"NOT_FOUND"}]})", Code::context_changed},
      {R"({"errors":[{"type":"SOMETHING"},{"type":"FORBIDDEN"}]})", Code::forbidden},
      {R"({"errors":[{"type":"SOMETHING"}]})", Code::failed},
      {R"({"errors":[{"message":"no type"}],"data":{}})", Code::failed},
      {R"({"errors":["NOT_FOUND",{"type":7}]})", Code::failed},
      // Ignored: "data" decides.
      {R"({"errors":[],"data":{}})", std::nullopt},
      {R"({"errors":{"type":"NOT_FOUND"},"data":{}})", std::nullopt},
      {R"({"errors":null})", std::nullopt},
      {R"({"data":{}})", std::nullopt},
      {R"([{"type":"NOT_FOUND"}])", std::nullopt},
  };
  // Streaming the answer after EXPECT_EQ labels each failure with the case that produced it.
  for (const Case& c : cases) EXPECT_EQ(forge::writes::graphql_errors(parse(c.answer)), c.code) << c.answer;
}

// The URL is compared as an exact string, so letter case and a trailing slash both break the
// match. The number must be a JSON integer equal to the one given: 7.0, "7" and -7 are all
// refused, and so is a node missing either key.
TEST(NamesPullRequest, UrlAndNumberMustMatchExactly) {
  const std::string url = "https://ghe.test/o/r/pull/7";
  struct Case {
    const char* node;
    bool names;
  };
  const Case cases[] = {
      {R"({"url":"https://ghe.test/o/r/pull/7","number":7})", true},
      {R"({"url":"https://ghe.test/O/r/pull/7","number":7})", false},  // letter case counts
      {R"({"url":"https://ghe.test/o/r/pull/7/","number":7})", false},
      {R"({"url":"https://ghe.test/o/r/pull/7","number":8})", false},
      {R"({"url":"https://ghe.test/o/r/pull/7","number":7.0})", false},
      {R"({"url":"https://ghe.test/o/r/pull/7","number":"7"})", false},
      {R"({"url":"https://ghe.test/o/r/pull/7","number":-7})", false},
      {R"({"url":"https://ghe.test/o/r/pull/7"})", false},
      {R"({"number":7})", false},
      {R"(null)", false},
  };
  for (const Case& c : cases) {
    const boost::json::value node = parse(c.node);
    // The field names are passed in, so the same check serves GitHub's url/number and, below,
    // GitLab's web_url/iid.
    EXPECT_EQ(forge::writes::names_pull_request(&node, "url", url, "number", 7), c.names) << c.node;
  }
  // A null node pointer is refused rather than dereferenced.
  EXPECT_FALSE(forge::writes::names_pull_request(nullptr, "url", url, "number", 7));
  // Numbers beyond the signed range are compared as they are.
  const boost::json::value big = parse(R"({"web_url":"u","iid":18446744073709551615})");
  // boost::json keeps 18446744073709551615 as an unsigned 64-bit value, so matching UINT64_MAX
  // shows that no signed conversion sits in between.
  EXPECT_TRUE(forge::writes::names_pull_request(&big, "web_url", "u", "iid", UINT64_MAX));
}

// The login is compared with its letter case, and a pull-request number of 0 never matches. The
// account's host and kind must equal the remote's, as the two copies that each change one field
// show.
TEST(SameContext, AccountHostKindAndNumberMustAllMatch) {
  const model::ForgeRemote remote = writes_test::github_remote();
  const model::ForgeAccount account = writes_test::github_account();
  EXPECT_TRUE(forge::writes::same_context(remote, account, "octo", 7));
  EXPECT_FALSE(forge::writes::same_context(remote, account, "Octo", 7));
  EXPECT_FALSE(forge::writes::same_context(remote, account, "octo", 0));
  model::ForgeAccount other_host = account;
  other_host.host = "github.test";
  EXPECT_FALSE(forge::writes::same_context(remote, other_host, "octo", 7));
  model::ForgeAccount other_kind = account;
  other_kind.kind = model::ForgeKind::gitlab;
  EXPECT_FALSE(forge::writes::same_context(remote, other_kind, "octo", 7));
}

TEST(Endpoints, EachForgeAddressesItsPullRequestsWithEncodedNames) {
  forge::Settings settings;
  model::ForgeRemote enterprise = writes_test::github_remote();
  // A space in the owner becomes %20 in every address, while the owner field keeps the raw text.
  enterprise.owner = "o w";
  const forge::writes::Endpoints github = forge::writes::endpoints(settings, enterprise);
  EXPECT_EQ(github.forge, model::ForgeKind::github);
  EXPECT_EQ(github.repository, "https://ghe.test/api/v3/repos/o%20w/r");
  EXPECT_EQ(github.graphql, "https://ghe.test/api/graphql");
  EXPECT_EQ(github.owner, "o w");
  EXPECT_EQ(github.pull_request(7), "https://ghe.test/api/v3/repos/o%20w/r/pulls/7");

  // Only the host github.com switches to the api.github.com base, which drops the /api/v3 and /api
  // prefixes used on other GitHub hosts.
  model::ForgeRemote public_host = writes_test::github_remote();
  public_host.host = "github.com";
  const forge::writes::Endpoints hosted = forge::writes::endpoints(settings, public_host);
  EXPECT_EQ(hosted.repository, "https://api.github.com/repos/o/r");
  EXPECT_EQ(hosted.graphql, "https://api.github.com/graphql");

  // GitLab joins the group path and the project name and encodes them as one segment. Each slash
  // becomes %2F, so "grp/sub" plus "app" gives grp%2Fsub%2Fapp.
  const forge::writes::Endpoints gitlab = forge::writes::endpoints(settings, writes_test::gitlab_remote());
  EXPECT_EQ(gitlab.forge, model::ForgeKind::gitlab);
  EXPECT_EQ(gitlab.repository, "https://gitlab.test/api/v4/projects/grp%2Fsub%2Fapp");
  EXPECT_EQ(gitlab.pull_request(12), "https://gitlab.test/api/v4/projects/grp%2Fsub%2Fapp/merge_requests/12");
}

TEST(Endpoints, OwnersAndNamesOfDotsStayInTheirSegment) {
  // An origin such as "git@ghe.test:../r.git" names the owner "..": the client would fold
  // "/repos/../r" into "/r" and send the token to another address.
  forge::Settings settings;
  struct Case {
    std::string owner;
    std::string name;
    std::string github;  // the pull request's address, after "https://ghe.test/api/v3/repos/"
    std::string gitlab;  // after "https://gitlab.test/api/v4/projects/"
  };
  // On GitHub, a segment made only of dots gets %2E for each dot. Dots inside a longer segment
  // stay, because the slashes around them are already %2F. GitLab never needs %2E, since the whole
  // path is one segment: owner ".." with name "r" gives ..%2Fr.
  const std::vector<Case> cases{
      {"..", "r", "%2E%2E/r/pulls/7", "..%2Fr/merge_requests/7"},
      {"o", "..", "o/%2E%2E/pulls/7", "o%2F../merge_requests/7"},
      {".", ".", "%2E/%2E/pulls/7", ".%2F./merge_requests/7"},
      {"a/../..", "b", "a%2F..%2F../b/pulls/7", "a%2F..%2F..%2Fb/merge_requests/7"},
  };
  for (const Case& c : cases) {
    model::ForgeRemote github = writes_test::github_remote();
    github.owner = c.owner;
    github.name = c.name;
    EXPECT_EQ(forge::writes::endpoints(settings, github).pull_request(7), "https://ghe.test/api/v3/repos/" + c.github)
        << c.owner << " " << c.name;
    // review::repository_url must build the same encoded prefix as endpoints, so addresses built
    // by either function keep dotted names inside their segment.
    EXPECT_EQ(forge::review::repository_url(settings, github) + "/pulls/7", "https://ghe.test/api/v3/repos/" + c.github)
        << c.owner << " " << c.name;
    model::ForgeRemote gitlab = writes_test::gitlab_remote();
    gitlab.owner = c.owner;
    gitlab.name = c.name;
    EXPECT_EQ(forge::writes::endpoints(settings, gitlab).pull_request(7),
              "https://gitlab.test/api/v4/projects/" + c.gitlab)
        << c.owner << " " << c.name;
  }
}

class Exchange : public writes_test::WriteFixture {};

TEST_F(Exchange, AWriteIsFailedOnlyWhenNothingCanHaveReachedTheForge) {
  // No connection: the request never left.
  http::Client refused({.timeout = 2s});
  auto no_server = forge::writes::exchange(
      refused, {.method = http::Method::post,
                .url = "https://127.0.0.1:" + std::to_string(test_support::FakeForge::closed_port()) + "/x"});
  ASSERT_FALSE(no_server.has_value());
  // Nothing was sent, so lost_write reports a plain failure.
  EXPECT_EQ(forge::writes::lost_write(no_server.error()), Code::failed);

  // The request was read, then the connection closed: it may have taken effect.
  forge_.answer_next({.close_without_answer = true});
  auto lost = forge::writes::exchange(client_, {.method = http::Method::put, .url = "https://ghe.test/api/v3/x"});
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(forge::writes::lost_write(lost.error()), Code::outcome_unknown);
  // The fake forge recorded the request, which is why its loss counts as outcome_unknown rather
  // than failed.
  EXPECT_EQ(forge_.requests().size(), 1u);

  // An answer that stops half way is as unknown.
  forge_.answer_next([] {
    // The truncated body would have reported a successful merge. A cut answer is still unknown,
    // because the client never read it whole.
    auto cut = test_support::json_answer(200, R"({"merged":true,"message":"Pull Request successfully merged"})");
    cut.cut_body = true;
    return cut;
  }());
  auto cut = forge::writes::exchange(client_, {.method = http::Method::put, .url = "https://ghe.test/api/v3/x"});
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(forge::writes::lost_write(cut.error()), Code::outcome_unknown);
}

TEST_F(Exchange, AJsonBodyIsSentWithItsType) {
  http::Request request{.method = http::Method::patch, .url = "https://ghe.test/api/v3/repos/o/r/pulls/7"};
  // set_json_body serialises the object and marks the request as JSON. The non-ASCII letter and
  // the newline check that the text survives encoding.
  forge::writes::set_json_body(request, boost::json::object{{"state", "closed"}, {"note", "ü\n"}});
  forge_.answer_next(test_support::json_answer(200, "{}"));
  auto answer = forge::writes::exchange(client_, request);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  ASSERT_EQ(forge_.requests().size(), 1u);
  const test_support::ForgeRequest sent = forge_.requests().at(0);
  EXPECT_EQ(sent.method, "PATCH");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  // Comparing parsed values rather than raw text leaves key order and escape choices free.
  EXPECT_EQ(parse(sent.body), parse(R"({"state":"closed","note":"ü\n"})"));
}

}  // namespace

}  // namespace forge_writes_test
