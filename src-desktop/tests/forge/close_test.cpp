// Closing and reopening pull requests: the status table, the target checks, and whole passes
// against the HTTPS fake forge (the exact requests, and nothing written after a failed check).

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "forge/close.hpp"
#include "forge/writes_fixture.hpp"

namespace forge_close_test {

namespace {

using model::PullRequestStateChange;
using model::PullRequestStateInput;
using E = model::PullRequestStateError;
using test_support::ForgeAnswer;
using test_support::json_answer;
using writes_test::parse;

// Answers built by the helpers below echo this URL. The read-back check compares it exactly: a
// copy that differs only in the case of one letter ("o/R") is refused as context_changed.
const std::string github_url = "https://ghe.test/o/r/pull/7";
const std::string gitlab_url = "https://gitlab.test/grp/sub/app/-/merge_requests/12";

// Builds a request for pull request 7, acting as "octo". The refusal tests show that a different
// login ("someone-else") is rejected before anything is read.
PullRequestStateInput github_input(PullRequestStateChange change = PullRequestStateChange::close) {
  return {7, github_url, "octo", change};
}
PullRequestStateInput gitlab_input(PullRequestStateChange change = PullRequestStateChange::close) {
  return {12, gitlab_url, "octo", change};
}

// Builds the GraphQL answer shape that check_github_target reads, with the number fixed at 7. The
// state is pasted in verbatim so that casing cases such as "open" reach the check unchanged.
std::string graphql_state(std::string_view state, std::string_view url = github_url) {
  return R"({"data":{"repository":{"pullRequest":{"url":")" + std::string(url) + R"(","number":7,"state":")" +
         std::string(state) + R"("}}}})";
}
// Builds the GitLab REST answer for merge request 12, whose iid and web_url match gitlab_input,
// with the given state.
std::string gitlab_state(std::string_view state) {
  return R"({"iid":12,"web_url":")" + gitlab_url + R"(","state":")" + std::string(state) + R"("})";
}

// Each row gives one status code and its headers, plus the expected error for a read, a GitHub
// write and a GitLab write. Reads and writes differ because only a write can have taken effect. A
// 5xx is failed on a read but outcome_unknown on a write. A 404 means context_changed on a read,
// forbidden on a GitHub write and failed on a GitLab write. A 403 counts as rate_limited only with
// a retry-after header or x-ratelimit-remaining "0".
TEST(StateStatusError, OneRowPerStatus) {
  const http::Headers none;
  // A retry-after header with an empty value still turns a 403 into rate_limited, so the header's
  // presence is what decides.
  const http::Headers retry_after{{"retry-after", ""}};
  const http::Headers spent{{"x-ratelimit-remaining", "0"}};
  // A remaining count of "10" leaves a 403 as forbidden: only a spent limit of "0" counts.
  const http::Headers left{{"x-ratelimit-remaining", "10"}};
  struct Case {
    long status;
    const http::Headers* headers;
    E read;
    E github_write;
    E gitlab_write;
  };
  const Case cases[] = {
      {401, &none, E::authentication, E::authentication, E::authentication},
      {403, &none, E::forbidden, E::forbidden, E::forbidden},
      {403, &left, E::forbidden, E::forbidden, E::forbidden},
      {403, &retry_after, E::rate_limited, E::rate_limited, E::rate_limited},
      {403, &spent, E::rate_limited, E::rate_limited, E::rate_limited},
      {404, &none, E::context_changed, E::forbidden, E::failed},
      {410, &none, E::context_changed, E::failed, E::failed},
      {400, &none, E::failed, E::refused, E::refused},
      {405, &none, E::failed, E::refused, E::refused},
      {406, &none, E::failed, E::failed, E::failed},
      {409, &none, E::failed, E::refused, E::refused},
      {422, &none, E::failed, E::refused, E::refused},
      {429, &none, E::rate_limited, E::rate_limited, E::rate_limited},
      {500, &none, E::failed, E::outcome_unknown, E::outcome_unknown},
      {502, &none, E::failed, E::outcome_unknown, E::outcome_unknown},
      {599, &none, E::failed, E::outcome_unknown, E::outcome_unknown},
      {301, &none, E::failed, E::failed, E::failed},
      {304, &none, E::failed, E::failed, E::failed},
      {418, &none, E::failed, E::failed, E::failed},
      {600, &none, E::failed, E::failed, E::failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Write requests name their forge because the two forges map a write 404 differently.
    const forge::statuses::Request github_write{.write = true, .forge = model::ForgeKind::github};
    const forge::statuses::Request gitlab_write{.write = true, .forge = model::ForgeKind::gitlab};
    // A value-initialised Request has write false, so it takes the read column.
    EXPECT_EQ(forge::close::status_error(c.status, {}, *c.headers), c.read);
    EXPECT_EQ(forge::close::status_error(c.status, github_write, *c.headers), c.github_write);
    EXPECT_EQ(forge::close::status_error(c.status, gitlab_write, *c.headers), c.gitlab_write);
  }
}

// The answer must carry the input's URL and number 7, plus the state the change starts from,
// spelled exactly: "OPEN" for close, "CLOSED" for reopen. A missing pull request or repository is
// context_changed, while a missing state field is state_changed. In the errors array, RATE_LIMITED
// takes priority over NOT_FOUND in the same list, and an unknown type is failed.
TEST(StateTargets, GithubAnswerMustShowTheSamePullRequestInTheStartingState) {
  struct Case {
    std::string answer;
    PullRequestStateChange change;
    std::optional<E> code;
  };
  const std::vector<Case> cases = {
      {graphql_state("OPEN"), PullRequestStateChange::close, std::nullopt},
      {graphql_state("CLOSED"), PullRequestStateChange::reopen, std::nullopt},
      {graphql_state("MERGED"), PullRequestStateChange::close, E::state_changed},
      {graphql_state("MERGED"), PullRequestStateChange::reopen, E::state_changed},
      {graphql_state("CLOSED"), PullRequestStateChange::close, E::state_changed},
      {graphql_state("open"), PullRequestStateChange::close, E::state_changed},
      {graphql_state("OPEN", "https://ghe.test/o/R/pull/7"), PullRequestStateChange::close, E::context_changed},
      {R"({"data":{"repository":{"pullRequest":null}}})", PullRequestStateChange::close, E::context_changed},
      {R"({"data":{"repository":null}})", PullRequestStateChange::close, E::context_changed},
      {R"({"data":{"repository":{"pullRequest":{"url":")" + github_url + R"(","number":8,"state":"OPEN"}}}})",
       PullRequestStateChange::close, E::context_changed},
      {R"({"data":{"repository":{"pullRequest":{"url":")" + github_url + R"(","number":7}}}})",
       PullRequestStateChange::close, E::state_changed},
      {R"({"data":null,"errors":[{"type":"NOT_FOUND","message":"Could not resolve"}]})",
       PullRequestStateChange::close, E::context_changed},
      {R"({"errors":[{"type":"NOT_FOUND"},{"type":"RATE_LIMITED"}]})", PullRequestStateChange::close,
       E::rate_limited},
      {R"({"errors":[{"type":"FORBIDDEN"}]})", PullRequestStateChange::close, E::forbidden},
      {R"({"errors":[{"type":"INTERNAL"}]})", PullRequestStateChange::close, E::failed},
      // An empty list of errors is no error.
      {R"({"errors":[],"data":{"repository":{"pullRequest":{"url":")" + github_url +
           R"(","number":7,"state":"OPEN"}}}})",
       PullRequestStateChange::close, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    const PullRequestStateInput input = github_input(c.change);
    // required_state turns the change into the starting state the check demands, so a close
    // against "CLOSED" fails as state_changed.
    auto checked =
        forge::close::check_github_target(parse(c.answer), input, forge::close::required_state(model::ForgeKind::github, c.change));
    // Success must match exactly the cases that expect no code. The error is compared only when
    // both sides agree it failed, which avoids calling error() on a value.
    EXPECT_EQ(checked.has_value(), !c.code);
    if (c.code && !checked) {
      EXPECT_EQ(checked.error(), *c.code);
    }
  }
}

// On GitLab the starting states are "opened" for close and "closed" for reopen. "merged" and
// "locked" are state_changed. A mismatched iid or web_url, or an answer that is not an object at
// all, is context_changed.
TEST(StateTargets, GitlabAnswerMustShowTheSameMergeRequestInTheStartingState) {
  struct Case {
    std::string answer;
    PullRequestStateChange change;
    std::optional<E> code;
  };
  const std::vector<Case> cases = {
      {gitlab_state("opened"), PullRequestStateChange::close, std::nullopt},
      {gitlab_state("closed"), PullRequestStateChange::reopen, std::nullopt},
      {gitlab_state("merged"), PullRequestStateChange::reopen, E::state_changed},
      {gitlab_state("locked"), PullRequestStateChange::close, E::state_changed},
      {R"({"iid":13,"web_url":")" + gitlab_url + R"(","state":"opened"})", PullRequestStateChange::close,
       E::context_changed},
      {R"({"iid":12,"web_url":"https://gitlab.test/other","state":"opened"})", PullRequestStateChange::close,
       E::context_changed},
      {R"([])", PullRequestStateChange::close, E::context_changed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    auto checked = forge::close::check_gitlab_target(parse(c.answer), gitlab_input(c.change),
                                                     forge::close::required_state(model::ForgeKind::gitlab, c.change));
    EXPECT_EQ(checked.has_value(), !c.code);
    if (c.code && !checked) {
      EXPECT_EQ(checked.error(), *c.code);
    }
  }
}

// Passes through set_state with the fixture's client, settings and per-forge remote, account and
// token, and adds routes on the fake forge for the GitHub read and write.
class StateChange : public writes_test::WriteFixture {
 protected:
  forge::close::Outcome github(PullRequestStateInput input) {
    return forge::close::set_state(client_, settings_, writes_test::github_remote(), writes_test::github_account(),
                                   writes_test::github_token, input);
  }
  forge::close::Outcome gitlab(PullRequestStateInput input) {
    return forge::close::set_state(client_, settings_, writes_test::gitlab_remote(), writes_test::gitlab_account(),
                                   writes_test::gitlab_token, input);
  }
  void github_target(std::string state) {
    forge_.route({.method = "POST", .path = "/api/graphql", .graphql = "pullRequest(number: $number) { url number state }",
                  .answers = {json_answer(200, graphql_state(state))}});
  }
  void github_write(ForgeAnswer answer) {
    forge_.route({.method = "PATCH", .path = "/api/v3/repos/o/r/pulls/7", .answers = {std::move(answer)}});
  }
  // The project path grp/sub/app is percent-encoded into one segment, the way the GitLab API names
  // a project by its full path.
  static constexpr const char* mr_path = "/api/v4/projects/grp%2Fsub%2Fapp/merge_requests/12";
};

// A close is exactly one GraphQL read followed by one PATCH. The count of two shows that nothing
// further is read back after the write.
TEST_F(StateChange, GithubCloseReadsBackThenPatchesOnce) {
  github_target("OPEN");
  github_write(json_answer(200, R"({"number":7,"state":"closed"})"));
  auto closed = github(github_input());
  ASSERT_TRUE(closed.has_value()) << testing::PrintToString(closed.error());

  const auto requests = forge_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/graphql");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + std::string(writes_test::github_token));
  EXPECT_EQ(requests[0].header("user-agent"), "vantrel/0.1");
  // The body is compared as parsed JSON, so key order and spacing do not matter. The query must
  // still be the exact state_query text with owner, name and number variables.
  EXPECT_EQ(body_of(0), parse(R"({"query":")" + std::string(forge::close::state_query) +
                              R"(","variables":{"owner":"o","name":"r","number":7}})"));
  EXPECT_EQ(requests[1].method, "PATCH");
  EXPECT_EQ(requests[1].path, "/api/v3/repos/o/r/pulls/7");
  EXPECT_EQ(requests[1].header("accept"), "application/vnd.github+json");
  EXPECT_EQ(body_of(1), parse(R"({"state":"closed"})"));
}

TEST_F(StateChange, GitlabReopenReadsTheMergeRequestThenPutsTheEvent) {
  // The read route names no method. The request list below confirms that it arrives as a GET.
  forge_.route({.path = mr_path, .answers = {json_answer(200, gitlab_state("closed"))}});
  forge_.route({.method = "PUT", .path = mr_path, .answers = {json_answer(200, gitlab_state("opened"))}});
  auto reopened = gitlab(gitlab_input(PullRequestStateChange::reopen));
  ASSERT_TRUE(reopened.has_value()) << testing::PrintToString(reopened.error());

  const auto requests = forge_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("private-token"), writes_test::gitlab_token);
  // GitLab authenticates with the private-token header alone; no Authorization header is sent.
  EXPECT_FALSE(requests[0].has_header("authorization"));
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(body_of(1), parse(R"({"state_event":"reopen"})"));
}

// Of the three refused changes, only the merged one and the GitLab one reach the forge, each with
// a single read. The account and number-0 refusals send nothing, which is why two requests are
// recorded in total.
TEST_F(StateChange, AFailedCheckSendsNoWrite) {
  // Merged since the user looked: closing it is refused before any write.
  github_target("MERGED");
  EXPECT_EQ(github(github_input()), std::unexpected(E::state_changed));
  // Another account of the same host, or number 0: nothing is even read.
  EXPECT_EQ(github({7, github_url, "someone-else", PullRequestStateChange::close}), std::unexpected(E::context_changed));
  EXPECT_EQ(github({0, github_url, "octo", PullRequestStateChange::close}), std::unexpected(E::context_changed));
  // A vanished merge request is out of date, not a failure.
  forge_.route({.path = mr_path, .answers = {json_answer(404, R"({"message":"404 Not found"})")}});
  // A GitLab read answered with 404 maps to context_changed, matching the read column of the
  // status table.
  EXPECT_EQ(gitlab(gitlab_input()), std::unexpected(E::context_changed));

  const auto requests = forge_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[1].method, "GET");
}

// Once the PATCH has gone out, any answer that does not prove the new state is outcome_unknown,
// because the change may have landed. That covers a 200 with another state or no state, a page
// that is not JSON, a 5xx and a dropped connection. Clear refusals (409, 422) are refused, a 404
// is forbidden, and a spent limit is rate_limited.
TEST_F(StateChange, TheWriteAnswerDecides) {
  struct Case {
    const char* name;
    ForgeAnswer answer;
    forge::close::Outcome outcome;
  };
  // Makes the fake forge close the connection without sending any response.
  ForgeAnswer lost{.close_without_answer = true};
  const std::vector<Case> cases = {
      {"another state", json_answer(200, R"({"state":"open"})"), std::unexpected(E::outcome_unknown)},
      {"no state", json_answer(200, R"({"number":7})"), std::unexpected(E::outcome_unknown)},
      {"not JSON", test_support::html_page(200), std::unexpected(E::outcome_unknown)},
      {"conflict", json_answer(409, R"({"message":"conflict"})"), std::unexpected(E::refused)},
      {"unprocessable", json_answer(422, R"({"message":"Validation Failed"})"), std::unexpected(E::refused)},
      {"no right", json_answer(404, R"({"message":"Not Found"})"), std::unexpected(E::forbidden)},
      {"server", test_support::html_page(502), std::unexpected(E::outcome_unknown)},
      {"lost answer", lost, std::unexpected(E::outcome_unknown)},
      {"limit", json_answer(403, "{}", {{"x-ratelimit-remaining", "0"}}), std::unexpected(E::rate_limited)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both routes and recorded requests are reset, so a case neither gets an earlier case's answer
    // nor inherits its request count.
    forge_.clear_routes();
    forge_.clear_requests();
    github_target("OPEN");
    github_write(c.answer);
    EXPECT_EQ(github(github_input()), c.outcome);
    // Two requests means the read plus exactly one PATCH, whatever the answer was.
    EXPECT_EQ(forge_.requests().size(), 2u);  // never retried
  }
}

// When the read fails nothing has been written, so a 502, an HTML page or a dropped connection is
// simply failed rather than outcome_unknown. A 401 is authentication and a 410 is context_changed.
// The single recorded request shows that no write follows.
TEST_F(StateChange, TheReadAnswerDecides) {
  struct Case {
    const char* name;
    ForgeAnswer answer;
    E code;
  };
  const std::vector<Case> cases = {
      {"server", test_support::html_page(502), E::failed},
      {"not JSON", test_support::html_page(200), E::failed},
      {"token", json_answer(401, R"({"message":"Bad credentials"})"), E::authentication},
      {"gone", json_answer(410, "{}"), E::context_changed},
      {"lost answer", ForgeAnswer{.close_without_answer = true}, E::failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forge_.clear_routes();
    forge_.clear_requests();
    forge_.route({.method = "POST", .path = "/api/graphql", .answers = {c.answer}});
    EXPECT_EQ(github(github_input()), std::unexpected(c.code));
    EXPECT_EQ(forge_.requests().size(), 1u);
  }
}

TEST_F(StateChange, AWriteThatCannotConnectIsFailed) {
  // The read reaches the forge; the write's address has nothing listening.
  github_target("OPEN");
  // set_state_at takes the endpoints directly. This lets the repository address point at a port
  // with no listener while the GraphQL address still reaches the fake forge.
  forge::writes::Endpoints endpoints = forge::writes::endpoints(settings_, writes_test::github_remote());
  endpoints.repository =
      "https://127.0.0.1:" + std::to_string(test_support::FakeForge::closed_port()) + "/api/v3/repos/o/r";
  // A write that never connects sent nothing, so it is failed, not outcome_unknown.
  EXPECT_EQ(forge::close::set_state_at(client_, endpoints, writes_test::github_token, github_input()),
            std::unexpected(E::failed));
  // Only the read is recorded.
  EXPECT_EQ(forge_.requests().size(), 1u);
}

}  // namespace

}  // namespace forge_close_test
