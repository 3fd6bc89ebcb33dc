// Merging pull requests: the input checks, the rules of the status table, the target checks, GitLab's squash
// option, and whole passes against the HTTPS fake forge.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "forge/merge.hpp"
#include "forge/writes_fixture.hpp"

namespace forge_merge_test {

namespace {

using namespace std::chrono_literals;
using model::MergeMethod;
using model::PullRequestMergeInput;
using E = model::PullRequestMergeError;
using test_support::ForgeAnswer;
using test_support::json_answer;
using writes_test::head;
using writes_test::parse;

const std::string github_url = "https://ghe.test/o/r/pull/7";
const std::string gitlab_url = "https://gitlab.test/grp/sub/app/-/merge_requests/12";
// A well-formed 40-character lower-case hex head that differs from writes_test::head. It stands
// for the head the forge reports once the branch has moved.
const std::string other_head = "89abcdef0123456789abcdef0123456789abcdef";

PullRequestMergeInput github_input(MergeMethod method = MergeMethod::merge) {
  // Number 7 and github_url match what open_pull_request reports, so each case differs only in the
  // field it edits.
  return {7, github_url, std::string(head), "octo", method};
}
PullRequestMergeInput gitlab_input(MergeMethod method = MergeMethod::merge) {
  // Number 12 and gitlab_url match merge_request's iid and web_url, so the default GitLab input
  // passes the target check.
  return {12, gitlab_url, std::string(head), "octo", method};
}

// The GraphQL answer of the merge read: the pull request's fields and the repository's flags.
std::string github_target(std::string_view pull_request_fields,
                          std::string_view flags = R"("mergeCommitAllowed":true,"squashMergeAllowed":true,"rebaseMergeAllowed":true)") {
  // The flags come before pullRequest inside repository, giving
  // {"data":{"repository":{FLAGS,"pullRequest":{FIELDS}}}}. A caller passing its own flags can
  // drop one or give it a non-boolean value.
  return R"({"data":{"repository":{)" + std::string(flags) + R"(,"pullRequest":{)" + std::string(pull_request_fields) +
         "}}}}";
}
// With the default oid the result passes every GitHub target check. Passing other_head is enough
// to produce a moved head.
std::string open_pull_request(std::string_view oid = head) {
  return R"("url":")" + github_url + R"(","number":7,"state":"OPEN","headRefOid":")" + std::string(oid) + R"(")";
}
// The "fine" GitLab case expects success with the default sha, so this default must be the
// reviewed head. Callers that pass their own fields replace the state and sha together.
std::string merge_request(std::string_view more = R"("state":"opened","sha":"0123456789abcdef0123456789abcdef01234567")") {
  return R"({"iid":12,"web_url":")" + gitlab_url + R"(",)" + std::string(more) + "}";
}

template <class T>
void expect_code(const std::expected<T, E>& outcome, std::optional<E> code) {
  // Success must hold exactly when no code is expected. error() is read only when both sides
  // failed, so an unexpected success is reported once and never dereferences a missing error.
  EXPECT_EQ(outcome.has_value(), !code);
  if (code && !outcome) {
    EXPECT_EQ(outcome.error(), *code);
  }
}

// validate needs no network and checks in a fixed order: first the remote and account context,
// then the head's form, then whether the forge supports the method. The paired cases with two
// faults each pin that order.
TEST(MergeValidate, ChecksTheContextThenTheHeadThenTheMethod) {
  const model::ForgeRemote github = writes_test::github_remote();
  const model::ForgeRemote gitlab = writes_test::gitlab_remote();
  struct Case {
    const char* name;
    model::ForgeRemote remote;
    model::ForgeAccount account;
    PullRequestMergeInput input;
    std::optional<E> code;
  };
  // Copies the input, applies one edit and returns the copy, so every case states only its
  // difference from the default input.
  auto with = [](PullRequestMergeInput input, auto change) {
    change(input);
    return input;
  };
  model::ForgeAccount other_host = writes_test::github_account();
  // The account is the same except for its host, which no longer matches the remote's ghe.test.
  other_host.host = "github.test";
  // Heads are accepted at 40 or 64 lower-case hex characters. An upper-case letter, 39 characters
  // or an empty string gives head_changed. Number 0, another login, another host or another forge
  // kind gives context_changed.
  const std::vector<Case> cases = {
      {"fine", github, writes_test::github_account(), github_input(), std::nullopt},
      {"rebase on GitHub", github, writes_test::github_account(), github_input(MergeMethod::rebase), std::nullopt},
      {"squash on GitLab", gitlab, writes_test::gitlab_account(), gitlab_input(MergeMethod::squash), std::nullopt},
      {"64-digit head", github, writes_test::github_account(),
       with(github_input(), [](auto& i) { i.head_oid = std::string(64, 'a'); }), std::nullopt},
      {"other login", github, writes_test::github_account(),
       with(github_input(), [](auto& i) { i.account_login = "octocat"; }), E::context_changed},
      {"other host", github, other_host, github_input(), E::context_changed},
      {"other kind", github, writes_test::gitlab_account(), github_input(), E::context_changed},
      {"number 0", github, writes_test::github_account(), with(github_input(), [](auto& i) { i.number = 0; }),
       E::context_changed},
      // The context is checked before the head.
      {"number 0 and bad head", github, writes_test::github_account(),
       with(github_input(), [](auto& i) { i.number = 0, i.head_oid = "x"; }), E::context_changed},
      {"upper-case head", github, writes_test::github_account(),
       with(github_input(), [](auto& i) { i.head_oid = "0123456789ABCDEF0123456789abcdef01234567"; }), E::head_changed},
      {"short head", github, writes_test::github_account(),
       with(github_input(), [](auto& i) { i.head_oid = std::string(39, 'a'); }), E::head_changed},
      {"empty head", github, writes_test::github_account(), with(github_input(), [](auto& i) { i.head_oid = ""; }),
       E::head_changed},
      {"rebase on GitLab", gitlab, writes_test::gitlab_account(), gitlab_input(MergeMethod::rebase),
       E::method_not_allowed},
      // The head is checked before the method.
      {"rebase on GitLab with a bad head", gitlab, writes_test::gitlab_account(),
       with(gitlab_input(MergeMethod::rebase), [](auto& i) { i.head_oid = "HEAD"; }), E::head_changed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_code(forge::merge::validate(c.remote, c.account, c.input), c.code);
  }
}

// status_error turns an HTTP status, the kind of request and its headers into an error. A read is
// the default-constructed Request; a write names its forge, because GitHub and GitLab give 401 and
// 404 different meanings on a merge.
TEST(MergeStatusError, EachRuleDecidesItsOutcome) {
  const http::Headers none;
  // The retry-after header is present but empty, and that is still enough to mark the limit as
  // spent on a 403.
  const http::Headers spent{{"retry-after", ""}};
  // Ten requests remain, so a 403 with these headers is a refusal and not a rate limit.
  const http::Headers left{{"x-ratelimit-remaining", "10"}};
  const forge::statuses::Request read{};
  const forge::statuses::Request github_merge{.write = true, .forge = model::ForgeKind::github};
  const forge::statuses::Request gitlab_merge{.write = true, .forge = model::ForgeKind::gitlab};
  struct Case {
    const char* rule;
    long status;
    const http::Headers* headers;
    forge::statuses::Request request;
    E code;
  };
  // Tracing two rows shows the rules. A 403 with spent headers on a GitLab merge gives
  // rate_limited before the 403 row applies. The same headers with 500 on a merge give
  // outcome_unknown, because they count only on 403.
  const Case cases[] = {
      {"a refused token fails the read as authentication", 401, &none, read, E::authentication},
      {"GitLab answers a merge the account may not do with 401: forbidden", 401, &none, gitlab_merge, E::forbidden},
      {"a spent rate limit wins over the 403 row", 403, &spent, gitlab_merge, E::rate_limited},
      {"a 403 with rate limit left is forbidden", 403, &left, read, E::forbidden},
      {"429 is the rate limit whatever the request", 429, &none, github_merge, E::rate_limited},
      {"a pull request gone under the read is the user's stale view", 410, &none, read, E::context_changed},
      {"GitHub hides a merge the account may not do behind 404", 404, &none, github_merge, E::forbidden},
      {"GitLab's 404 to the merge is a plain failure", 404, &none, gitlab_merge, E::failed},
      {"a refused merge (405, 406, 422) is not mergeable", 406, &none, gitlab_merge, E::not_mergeable},
      {"409 to the merge means the head moved", 409, &none, github_merge, E::head_changed},
      {"the same 409 under the read changed nothing", 409, &none, read, E::failed},
      {"a server error under the merge may have merged", 503, &none, github_merge, E::outcome_unknown},
      {"a server error under the read changed nothing", 500, &none, read, E::failed},
      {"the rate-limit headers count on 403 alone", 500, &spent, gitlab_merge, E::outcome_unknown},
      {"any other status fails even the merge", 418, &none, gitlab_merge, E::failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(forge::merge::status_error(c.status, c.request, *c.headers), c.code);
  }
}

// check_github_target reads the merge-read answer and looks at errors before data. It then
// requires the same URL, state OPEN, a headRefOid equal to the reviewed head, and a boolean true
// for the requested method's flag.
TEST(MergeTargets, GithubPullRequestMustBeOpenAtTheReviewedHeadWithTheMethodAllowed) {
  struct Case {
    const char* name;
    std::string answer;
    MergeMethod method;
    std::optional<E> code;
  };
  // The "errors first" case splices a full data object after an errors array. substr(8) drops the
  // 8 leading characters {"data": from github_target's output, so the result is
  // {"errors":[...],"data":{"repository":...}}.
  const std::vector<Case> cases = {
      {"fine", github_target(open_pull_request()), MergeMethod::squash, std::nullopt},
      {"errors first", R"({"errors":[{"type":"FORBIDDEN"}],"data":)" + github_target(open_pull_request()).substr(8),
       MergeMethod::merge, E::forbidden},
      {"not found", R"({"errors":[{"type":"NOT_FOUND"}],"data":{"repository":null}})", MergeMethod::merge,
       E::context_changed},
      {"no repository", R"({"data":{"repository":null}})", MergeMethod::merge, E::context_changed},
      {"no pull request", R"({"data":{"repository":{"mergeCommitAllowed":true,"pullRequest":null}}})",
       MergeMethod::merge, E::context_changed},
      {"another url",
       github_target(R"("url":"https://ghe.test/o/r/pull/8","number":7,"state":"OPEN","headRefOid":")" +
                     std::string(head) + R"(")"),
       MergeMethod::merge, E::context_changed},
      {"closed", github_target(R"("url":")" + github_url + R"(","number":7,"state":"CLOSED","headRefOid":")" +
                               std::string(head) + R"(")"),
       MergeMethod::merge, E::not_open},
      {"merged", github_target(R"("url":")" + github_url + R"(","number":7,"state":"MERGED","headRefOid":")" +
                               std::string(head) + R"(")"),
       MergeMethod::merge, E::not_open},
      {"moved head", github_target(open_pull_request(other_head)), MergeMethod::merge, E::head_changed},
      {"no head", github_target(R"("url":")" + github_url + R"(","number":7,"state":"OPEN")"), MergeMethod::merge,
       E::head_changed},
      {"squash off",
       github_target(open_pull_request(), R"("mergeCommitAllowed":true,"squashMergeAllowed":false,"rebaseMergeAllowed":true)"),
       MergeMethod::squash, E::method_not_allowed},
      {"rebase absent", github_target(open_pull_request(), R"("mergeCommitAllowed":true,"squashMergeAllowed":true)"),
       MergeMethod::rebase, E::method_not_allowed},
      {"flag not a boolean", github_target(open_pull_request(), R"("mergeCommitAllowed":"true")"), MergeMethod::merge,
       E::method_not_allowed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case varies only the method; the input otherwise matches open_pull_request's URL,
    // number and head.
    expect_code(forge::merge::check_github_target(parse(c.answer), github_input(c.method)), c.code);
  }
}

// check_gitlab_target requires the iid to match and the state to be opened. It takes the head from
// sha, falling back to diff_refs.head_sha when sha is empty. Only a boolean false in
// user.can_merge is forbidden; a string or an absent field passes.
TEST(MergeTargets, GitlabMergeRequestMustBeOpenAtTheReviewedHeadAndMergeableByTheUser) {
  // A sha fragment set to the reviewed head, reused by the cases that add other fields after the
  // state.
  const std::string sha = R"("sha":")" + std::string(head) + R"(")";
  struct Case {
    const char* name;
    std::string answer;
    std::optional<E> code;
  };
  const std::vector<Case> cases = {
      {"fine", merge_request(), std::nullopt},
      {"head from diff refs", merge_request(R"("state":"opened","sha":"","diff_refs":{"head_sha":")" + std::string(head) + R"("})"),
       std::nullopt},
      {"can merge", merge_request(R"("state":"opened",)" + sha + R"(,"user":{"can_merge":true})"), std::nullopt},
      {"can merge not a boolean", merge_request(R"("state":"opened",)" + sha + R"(,"user":{"can_merge":"no"})"),
       std::nullopt},
      {"may not merge", merge_request(R"("state":"opened",)" + sha + R"(,"user":{"can_merge":false})"), E::forbidden},
      {"another number", R"({"iid":13,"web_url":")" + gitlab_url + R"(","state":"opened",)" + sha + "}",
       E::context_changed},
      {"merged", merge_request(R"("state":"merged",)" + sha), E::not_open},
      {"locked", merge_request(R"("state":"locked",)" + sha), E::not_open},
      {"empty sha, no head in diff refs", merge_request(R"("state":"opened","sha":"","diff_refs":{"base_sha":"x"})"),
       E::head_changed},
      {"moved head", merge_request(R"("state":"opened","sha":")" + other_head + R"(")"), E::head_changed},
      // The head is checked before the right to merge.
      {"moved head, may not merge",
       merge_request(R"("state":"opened","sha":")" + other_head + R"(","user":{"can_merge":false})"), E::head_changed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_code(forge::merge::check_gitlab_target(parse(c.answer), gitlab_input()), c.code);
  }
}

// The order of the vector is compared too: default_on puts squash first and default_off puts merge
// first. Unknown or non-string values, a missing key, or a project that was never read all leave
// merge alone.
TEST(MergeMethods, GitlabProjectSquashOptionGivesTheAllowedMethods) {
  using V = std::vector<MergeMethod>;
  struct Case {
    std::optional<std::string> project;
    V methods;
  };
  const std::vector<Case> cases = {
      {R"({"squash_option":"never"})", V{MergeMethod::merge}},
      {R"({"squash_option":"always"})", V{MergeMethod::squash}},
      {R"({"squash_option":"default_on"})", V{MergeMethod::squash, MergeMethod::merge}},
      {R"({"squash_option":"default_off"})", V{MergeMethod::merge, MergeMethod::squash}},
      {R"({"squash_option":"sometimes"})", V{MergeMethod::merge}},
      {R"({"squash_option":true})", V{MergeMethod::merge}},
      {R"({})", V{MergeMethod::merge}},
      {std::nullopt, V{MergeMethod::merge}},
  };
  for (const Case& c : cases) {
    // A project that was not read (nullopt) is traced as "(not read)" so its case can still be
    // named.
    SCOPED_TRACE(c.project.value_or("(not read)"));
    const std::optional<boost::json::value> project =
        c.project ? std::optional<boost::json::value>(parse(*c.project)) : std::nullopt;
    EXPECT_EQ(forge::merge::allowed_methods(project), c.methods);
  }
}

// Fixture whose helpers route the fake forge's answer for each step of a merge. github() and
// gitlab() call forge::merge::merge with one forge's writes_test remote, account and token.
class Merge : public writes_test::WriteFixture {
 protected:
  forge::merge::Outcome github(PullRequestMergeInput input) {
    return forge::merge::merge(client_, settings_, writes_test::github_remote(), writes_test::github_account(),
                               writes_test::github_token, input);
  }
  forge::merge::Outcome gitlab(PullRequestMergeInput input) {
    return forge::merge::merge(client_, settings_, writes_test::gitlab_remote(), writes_test::gitlab_account(),
                               writes_test::gitlab_token, input);
  }
  void github_read(std::string answer) {
    forge_.route({.method = "POST", .path = "/api/graphql", .graphql = "mergeCommitAllowed squashMergeAllowed",
                  .answers = {json_answer(200, std::move(answer))}});
  }
  void github_write(ForgeAnswer answer) {
    forge_.route({.method = "PUT", .path = "/api/v3/repos/o/r/pulls/7/merge", .answers = {std::move(answer)}});
  }
  // A GitLab merge makes two GETs before the PUT. The first fetches the merge request, answered
  // with merge_request()'s opened record at the reviewed head. The second fetches the project,
  // whose squash option sets the allowed methods.
  void gitlab_reads(ForgeAnswer project) {
    forge_.route({.path = mr_path, .answers = {json_answer(200, merge_request())}});
    forge_.route({.path = project_path, .answers = {std::move(project)}});
  }
  // Records "METHOD path" for each request in order, so a test can assert the exact sequence of
  // calls.
  std::vector<std::string> methods_sent() const {
    std::vector<std::string> out;
    for (const auto& request : forge_.requests()) out.push_back(request.method + " " + request.path);
    return out;
  }
  // grp/sub/app is sent as one path segment, with each "/" encoded as %2F.
  static constexpr const char* project_path = "/api/v4/projects/grp%2Fsub%2Fapp";
  static constexpr const char* mr_path = "/api/v4/projects/grp%2Fsub%2Fapp/merge_requests/12";
};

// The read body is merge_query with owner o, name r and number 7 as variables. The PUT body
// carries the reviewed head as sha and the method as merge_method.
TEST_F(Merge, GithubSquashReadsTheFlagsThenPutsTheReviewedHead) {
  github_read(github_target(open_pull_request()));
  github_write(json_answer(200, R"({"sha":"feed","merged":true,"message":"Pull Request successfully merged"})"));
  auto merged = github(github_input(MergeMethod::squash));
  // Prints the error on failure, so a wrong route shows which error merge returned.
  ASSERT_TRUE(merged.has_value()) << testing::PrintToString(merged.error());
  ASSERT_EQ(forge_.requests().size(), 2u);
  EXPECT_EQ(body_of(0), parse(R"({"query":")" + std::string(forge::merge::merge_query) +
                              R"(","variables":{"owner":"o","name":"r","number":7}})"));
  EXPECT_EQ(body_of(1), parse(R"({"sha":")" + std::string(head) + R"(","merge_method":"squash"})"));
  EXPECT_EQ(forge_.requests()[1].header("authorization"), "Bearer " + std::string(writes_test::github_token));
}

// Once the PUT has been sent, only a JSON body whose merged is boolean true counts as success. A
// false, a string, non-JSON, a server error or a time-out give outcome_unknown. 409 and 405 are
// definite refusals.
TEST_F(Merge, GithubWriteAnswers) {
  struct Case {
    const char* name;
    ForgeAnswer answer;
    forge::merge::Outcome outcome;
  };
  ForgeAnswer slow = json_answer(200, R"({"merged":true})");
  slow.delay = 5s;  // past the client's time-out: the merge may have happened
  const std::vector<Case> cases = {
      {"merged false", json_answer(200, R"({"merged":false})"), std::unexpected(E::outcome_unknown)},
      {"merged as text", json_answer(200, R"({"merged":"true"})"), std::unexpected(E::outcome_unknown)},
      {"not JSON", test_support::html_page(200), std::unexpected(E::outcome_unknown)},
      {"head moved", json_answer(409, R"({"message":"Head branch was modified."})"), std::unexpected(E::head_changed)},
      {"not mergeable", json_answer(405, R"({"message":"Pull Request is not mergeable"})"),
       std::unexpected(E::not_mergeable)},
      {"server", test_support::html_page(502), std::unexpected(E::outcome_unknown)},
      {"time-out", slow, std::unexpected(E::outcome_unknown)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Routes and requests are cleared each round, so every round starts from its own read and
    // write answers and counts only its own traffic.
    forge_.clear_routes();
    forge_.clear_requests();
    github_read(github_target(open_pull_request()));
    github_write(c.answer);
    EXPECT_EQ(github(github_input()), c.outcome);
    // There are two requests even on a time-out: the write was sent, and no second write follows
    // it.
    EXPECT_EQ(forge_.requests().size(), 2u);
  }
}

// A moved head found by the read stops the merge before any PUT. An upper-case head, or rebase on
// GitLab, is refused by validate before any request at all.
TEST_F(Merge, NothingIsWrittenWhenTheTargetOrInputIsWrong) {
  github_read(github_target(open_pull_request(other_head)));
  EXPECT_EQ(github(github_input()), std::unexpected(E::head_changed));
  EXPECT_EQ(forge_.requests().size(), 1u);
  forge_.clear_requests();
  // Refused before any request.
  PullRequestMergeInput upper = github_input();
  upper.head_oid = "0123456789ABCDEF0123456789ABCDEF01234567";
  EXPECT_EQ(github(upper), std::unexpected(E::head_changed));
  EXPECT_EQ(gitlab(gitlab_input(MergeMethod::rebase)), std::unexpected(E::method_not_allowed));
  EXPECT_TRUE(forge_.requests().empty());
}

// default_off still allows squash, so the PUT body carries squash true next to the head.
TEST_F(Merge, GitlabMergePutsTheHeadAndSquashFlag) {
  gitlab_reads(json_answer(200, R"({"squash_option":"default_off"})"));
  forge_.route({.method = "PUT",
                .path = std::string(mr_path) + "/merge",
                .answers = {json_answer(200, merge_request(R"("state":"merged")"))}});
  auto merged = gitlab(gitlab_input(MergeMethod::squash));
  ASSERT_TRUE(merged.has_value()) << testing::PrintToString(merged.error());
  EXPECT_EQ(methods_sent(), (std::vector<std::string>{"GET " + std::string(mr_path), "GET " + std::string(project_path),
                                                      "PUT " + std::string(mr_path) + "/merge"}));
  EXPECT_EQ(body_of(2), parse(R"({"sha":")" + std::string(head) + R"(","squash":true})"));
}

// A 403 on the project read is not an error. The allowed methods fall back to merge alone, so
// squash is refused after two GETs and no PUT is sent.
TEST_F(Merge, GitlabProjectThatCannotBeReadAllowsOnlyAPlainMerge) {
  gitlab_reads(json_answer(403, R"({"message":"403 Forbidden"})"));
  EXPECT_EQ(gitlab(gitlab_input(MergeMethod::squash)), std::unexpected(E::method_not_allowed));
  EXPECT_EQ(forge_.requests().size(), 2u);

  forge_.clear_requests();
  forge_.route({.method = "PUT",
                .path = std::string(mr_path) + "/merge",
                .answers = {json_answer(200, merge_request(R"("state":"opened")"))}});
  // Sent, but the answer does not say merged.
  EXPECT_EQ(gitlab(gitlab_input(MergeMethod::merge)), std::unexpected(E::outcome_unknown));
  ASSERT_EQ(forge_.requests().size(), 3u);
  // A plain merge sends squash false with the reviewed head.
  EXPECT_EQ(body_of(2), parse(R"({"sha":")" + std::string(head) + R"(","squash":false})"));
}

// "always" allows only squash and "never" allows only merge. Either refusal comes before any PUT,
// as the all-GET check below shows.
TEST_F(Merge, GitlabProjectOptionRefusesTheOtherMethod) {
  gitlab_reads(json_answer(200, R"({"squash_option":"always"})"));
  EXPECT_EQ(gitlab(gitlab_input(MergeMethod::merge)), std::unexpected(E::method_not_allowed));
  forge_.clear_routes();
  gitlab_reads(json_answer(200, R"({"squash_option":"never"})"));
  EXPECT_EQ(gitlab(gitlab_input(MergeMethod::squash)), std::unexpected(E::method_not_allowed));
  for (const auto& request : forge_.requests()) EXPECT_EQ(request.method, "GET");
}

// Unlike a 403, a 429 or 401 on the project read ends the merge with rate_limited or
// authentication instead of narrowing the methods.
TEST_F(Merge, GitlabProjectReadStopsOnRateLimitAndRefusedToken) {
  gitlab_reads(json_answer(429, "{}"));
  EXPECT_EQ(gitlab(gitlab_input()), std::unexpected(E::rate_limited));
  forge_.clear_routes();
  gitlab_reads(json_answer(401, R"({"message":"401 Unauthorized"})"));
  EXPECT_EQ(gitlab(gitlab_input()), std::unexpected(E::authentication));
  forge_.clear_routes();
  // On the merge write itself, 401 means the account may not merge.
  gitlab_reads(json_answer(200, R"({"squash_option":"default_off"})"));
  forge_.route({.method = "PUT", .path = std::string(mr_path) + "/merge", .answers = {json_answer(401, "{}")}});
  EXPECT_EQ(gitlab(gitlab_input()), std::unexpected(E::forbidden));
}

}  // namespace

}  // namespace forge_merge_test
