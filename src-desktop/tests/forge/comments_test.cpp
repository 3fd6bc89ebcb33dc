// Comments and replies: the checks before any request, the status table, the GitHub thread
// look-up read as a plain function of its answer, and whole posts against the HTTPS fake forge.

#include "forge/comments.hpp"

#include <functional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "forge/write_print.hpp"
#include "forge/writes_fixture.hpp"

namespace forge_comments_test {

namespace {

using model::ForgeKind;
using model::PullRequestCommentInput;
using test_support::ForgeAnswer;
using test_support::json_answer;
using Code = model::PullRequestCommentError;

// Picks the fixture's GitHub or GitLab remote by kind. The matching account helper follows below.
model::ForgeRemote remote(ForgeKind kind) {
  return kind == ForgeKind::github ? writes_test::github_remote() : writes_test::gitlab_remote();
}
model::ForgeAccount account(ForgeKind kind) {
  return kind == ForgeKind::github ? writes_test::github_account() : writes_test::gitlab_account();
}

// Pull request 12 as "octo" with body "Thanks!". Passing a thread id turns it into a reply.
PullRequestCommentInput comment(std::optional<std::string> thread = std::nullopt) {
  return {.number = 12, .url = "https://ghe.test/o/r/pull/12", .account_login = "octo", .body = "Thanks!", .thread_id = thread};
}

// Errors are rendered through model::to_json, so the expected strings below carry their JSON
// quotes, for example "\"failed\"".
std::string outcome(const std::expected<void, Code>& result) { return result ? "ok" : model::to_json(result.error()); }

// The rows that combine two faults fix the order of the checks: context first (login, host, forge
// kind, number 0), then the body, then the thread id. So number 0 with an empty body gives
// context_changed, and a 60001-byte body with an empty thread gives invalid_body. The body may be
// at most 60000 bytes and the thread id 1 to 512 bytes.
TEST(CommentValidation, ChecksInOrderBeforeAnyRequest) {
  struct Case {
    std::string name;
    std::function<void(PullRequestCommentInput&, model::ForgeAccount&)> change;
    std::optional<Code> expected;
  };
  using I = PullRequestCommentInput&;
  using A = model::ForgeAccount&;
  const std::vector<Case> cases{
      {"a comment", [](I, A) {}, std::nullopt},
      {"a reply", [](I i, A) { i.thread_id = "PRRT_kwDO"; }, std::nullopt},
      {"another login", [](I i, A) { i.account_login = "you"; }, Code::context_changed},
      {"another host's account", [](I, A a) { a.host = "ghe.test.evil"; }, Code::context_changed},
      {"another forge's account", [](I, A a) { a.kind = ForgeKind::gitlab; }, Code::context_changed},
      {"number 0 and an empty body", [](I i, A) { i.number = 0; i.body = ""; }, Code::context_changed},
      {"an empty body", [](I i, A) { i.body = ""; }, Code::invalid_body},
      {"a blank body", [](I i, A) { i.body = "\n\u00a0 "; }, Code::invalid_body},
      {"60000 bytes", [](I i, A) { i.body = std::string(60000, 'c'); }, std::nullopt},
      {"60001 bytes and a bad thread", [](I i, A) { i.body = std::string(60001, 'c'); i.thread_id = ""; }, Code::invalid_body},
      {"an empty thread id", [](I i, A) { i.thread_id = ""; }, Code::thread_unavailable},
      {"a thread id of 512 bytes", [](I i, A) { i.thread_id = std::string(512, 't'); }, std::nullopt},
      {"a thread id of 513 bytes", [](I i, A) { i.thread_id = std::string(513, 't'); }, Code::thread_unavailable},
  };
  for (const Case& c : cases) {
    // Each case edits a fresh input and account, so one row's change never carries into the next.
    PullRequestCommentInput input = comment();
    model::ForgeAccount acting = account(ForgeKind::github);
    c.change(input, acting);
    EXPECT_EQ(forge::comments::validate(remote(ForgeKind::github), acting, input), c.expected) << c.name;
  }
}

// Client errors map the same way for reads and the write. Only 405, 302 and 500 differ: failed on
// a read, but outcome_unknown on the write, since the comment may already exist.
TEST(CommentStatus, OneTableForReadsAndTheWrite) {
  struct Case {
    long status;
    Code read;
    Code write;
  };
  const std::vector<Case> cases{
      {400, Code::rejected, Code::rejected},
      {409, Code::rejected, Code::rejected},
      {422, Code::rejected, Code::rejected},
      {401, Code::authentication, Code::authentication},
      {403, Code::forbidden, Code::forbidden},
      {404, Code::thread_unavailable, Code::thread_unavailable},
      {410, Code::thread_unavailable, Code::thread_unavailable},
      {429, Code::rate_limited, Code::rate_limited},
      {405, Code::failed, Code::outcome_unknown},
      {302, Code::failed, Code::outcome_unknown},
      {500, Code::failed, Code::outcome_unknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(forge::comments::status_code(c.status, false), c.read) << c.status;
    EXPECT_EQ(forge::comments::status_code(c.status, true), c.write) << c.status;
  }
}

// thread_comment_id takes the first node's fullDatabaseId. It accepts a positive JSON integer or a
// decimal string with an optional leading plus, up to 18446744073709551615. Zero, a sign alone, a
// minus, spaces, a fraction and 18446744073709551616 (one past 64 bits) are all refused. The
// thread's pull request must also match the input's URL and numeric number. An "errors" key makes
// the answer unavailable even when its value is null.
TEST(CommentThread, FirstCommentIdOfAThreadOfThisPullRequest) {
  // Wraps a pullRequest object and a comments.nodes array in the data.node shape the look-up
  // returns.
  const auto answer = [](std::string_view pull_request, std::string_view nodes) {
    return R"({"data":{"node":{"pullRequest":)" + std::string(pull_request) + R"(,"comments":{"nodes":)" +
           std::string(nodes) + "}}}}";
  };
  const std::string mine = R"({"url":"https://ghe.test/o/r/pull/12","number":12})";
  struct Case {
    std::string name;
    std::string answer;
    std::optional<std::uint64_t> id;
  };
  const std::vector<Case> cases{
      {"a number", answer(mine, R"([{"fullDatabaseId":987}])"), 987},
      {"decimal digits", answer(mine, R"([{"fullDatabaseId":"123"}])"), 123},
      {"a leading plus", answer(mine, R"([{"fullDatabaseId":"+18446744073709551615"}])"), 18446744073709551615u},
      {"a number above the signed range", answer(mine, R"([{"fullDatabaseId":18446744073709551615}])"),
       18446744073709551615u},
      {"past 64 bits", answer(mine, R"([{"fullDatabaseId":"18446744073709551616"}])"), std::nullopt},
      {"a sign alone", answer(mine, R"([{"fullDatabaseId":"+"}])"), std::nullopt},
      {"a minus", answer(mine, R"([{"fullDatabaseId":"-5"}])"), std::nullopt},
      {"spaces", answer(mine, R"([{"fullDatabaseId":" 5"}])"), std::nullopt},
      {"zero", answer(mine, R"([{"fullDatabaseId":"0"}])"), std::nullopt},
      {"a fraction", answer(mine, R"([{"fullDatabaseId":5.5}])"), std::nullopt},
      {"no comments", answer(mine, "[]"), std::nullopt},
      {"no id", answer(mine, R"([{}])"), std::nullopt},
      {"another pull request's thread", answer(R"({"url":"https://ghe.test/o/r/pull/13","number":13})", R"([{"fullDatabaseId":1}])"),
       std::nullopt},
      {"the number as text", answer(R"({"url":"https://ghe.test/o/r/pull/12","number":"12"})", R"([{"fullDatabaseId":1}])"),
       std::nullopt},
      {"errors beside the data", R"({"errors":null,"data":{"node":{"pullRequest":)" + mine +
                                     R"(,"comments":{"nodes":[{"fullDatabaseId":1}]}}}})",
       std::nullopt},
      {"no thread", R"({"data":{"node":null}})", std::nullopt},
  };
  for (const Case& c : cases) {
    // The thread id "T" plays no part here. The answer is matched against pull request 12 and its
    // URL from comment().
    const auto found = forge::comments::thread_comment_id(boost::json::parse(c.answer), comment("T"));
    if (c.id) {
      EXPECT_EQ(found, *c.id) << c.name;
    } else {
      EXPECT_EQ(found, std::unexpected(Code::thread_unavailable)) << c.name;
    }
  }
}

// A GitHub top-level comment goes to the issues endpoint, while a GitHub reply needs the numeric
// comment id (55) under pulls. On GitLab the discussion id is percent-encoded, "/" and space
// included, so it stays a single path segment.
TEST(CommentAddresses, ByForgeAndThread) {
  EXPECT_EQ(forge::comments::comment_url(ForgeKind::github, "R", comment(), std::nullopt), "R/issues/12/comments");
  EXPECT_EQ(forge::comments::comment_url(ForgeKind::github, "R", comment("PRRT_x"), 55), "R/pulls/12/comments/55/replies");
  EXPECT_EQ(forge::comments::comment_url(ForgeKind::gitlab, "P", comment(), std::nullopt), "P/merge_requests/12/notes");
  EXPECT_EQ(forge::comments::comment_url(ForgeKind::gitlab, "P", comment("ab/../c d"), std::nullopt),
            "P/merge_requests/12/discussions/ab%2F..%2Fc%20d/notes");
  // Folded away, ".." would turn the reply into a comment on the merge request itself.
  EXPECT_EQ(forge::comments::comment_url(ForgeKind::gitlab, "P", comment(".."), std::nullopt),
            "P/merge_requests/12/discussions/%2E%2E/notes");
}

// ---- Against the fake forge ----

class CommentExchange : public writes_test::WriteFixture {
 protected:
  const std::string github_base = "/api/v3/repos/o/r";
  const std::string gitlab_mr = "/api/v4/projects/grp%2Fsub%2Fapp/merge_requests/12";
  // The pull request is closed, yet the post below still goes through: a closed pull request
  // accepts comments.
  const std::string github_pull = R"({"html_url":"https://ghe.test/o/r/pull/12","number":12,"state":"closed"})";
  // Its web_url equals comment()'s URL, which both forges share here, so the read-back check
  // passes for GitLab too.
  const std::string gitlab_answer = R"({"web_url":"https://ghe.test/o/r/pull/12","iid":12,"state":"merged"})";
  // Pairs pull request 12 with comment id 7, which is why the reply path in the outcomes test ends
  // in /comments/7/replies.
  const std::string thread_of_12 = R"({"data":{"node":{"pullRequest":{"url":"https://ghe.test/o/r/pull/12","number":12},)"
                                   R"("comments":{"nodes":[{"fullDatabaseId":7}]}}}})";

  void route(std::string method, std::string path, std::vector<ForgeAnswer> answers) {
    forge_.route({.method = std::move(method), .path = std::move(path), .answers = std::move(answers)});
  }
  std::expected<void, Code> post(ForgeKind kind, const PullRequestCommentInput& input) {
    return forge::comments::post(client_, settings_, remote(kind), account(kind),
                                 kind == ForgeKind::github ? writes_test::github_token : writes_test::gitlab_token, input);
  }
  // Counts requests to one exact path, whatever their method.
  std::size_t sent_to(const std::string& path) const {
    std::size_t count = 0;
    for (const auto& request : forge_.requests()) count += request.path == path;
    return count;
  }
  // Lists each request as "METHOD path" in order, so a test can assert the whole sequence.
  std::vector<std::string> wire() const {
    std::vector<std::string> lines;
    for (const auto& request : forge_.requests()) lines.push_back(request.method + " " + request.path);
    return lines;
  }
};

// Every post reads the pull or merge request first and then writes once. A closed GitHub pull
// request and a merged GitLab one are both accepted.
TEST_F(CommentExchange, OnAClosedPullRequestAndInAGitlabThread) {
  route("GET", github_base + "/pulls/12", {json_answer(200, github_pull)});
  route("POST", github_base + "/issues/12/comments", {json_answer(201, "{}")});
  EXPECT_EQ(outcome(post(ForgeKind::github, comment())), "ok");
  EXPECT_EQ(wire(), (std::vector<std::string>{"GET " + github_base + "/pulls/12", "POST " + github_base + "/issues/12/comments"}));
  // The raw body is compared as text, so it must be exactly this compact JSON.
  EXPECT_EQ(forge_.requests()[1].body, R"({"body":"Thanks!"})");
  EXPECT_EQ(forge_.requests()[1].header("authorization"), "Bearer " + std::string(writes_test::github_token));

  forge_.clear_requests();
  route("GET", gitlab_mr, {json_answer(200, gitlab_answer)});
  route("POST", gitlab_mr + "/discussions/d%2F1/notes", {json_answer(201, "{}")});
  EXPECT_EQ(outcome(post(ForgeKind::gitlab, comment("d/1"))), "ok");
  EXPECT_EQ(wire(), (std::vector<std::string>{"GET " + gitlab_mr, "POST " + gitlab_mr + "/discussions/d%2F1/notes"}));
  EXPECT_EQ(forge_.requests()[1].header("private-token"), writes_test::gitlab_token);

  // Only the requests are cleared. The GET route for the merge request stays in place and answers
  // again for this post.
  forge_.clear_requests();
  route("POST", gitlab_mr + "/notes", {json_answer(201, "{}")});
  EXPECT_EQ(outcome(post(ForgeKind::gitlab, comment())), "ok");
  EXPECT_EQ(wire(), (std::vector<std::string>{"GET " + gitlab_mr, "POST " + gitlab_mr + "/notes"}));
}

// A GitHub reply takes three steps: read the pull request, look the thread up over GraphQL by its
// id, then reply under the comment id (123) that the look-up returned.
TEST_F(CommentExchange, GithubReplyLooksTheThreadUpFirst) {
  route("GET", github_base + "/pulls/12", {json_answer(200, github_pull)});
  forge_.route({.method = "POST",
                .path = "/api/graphql",
                .graphql = "PullRequestReviewThread",
                .variables = R"({"id":"PRRT_1"})",
                .answers = {json_answer(200, R"({"data":{"node":{"pullRequest":{"url":"https://ghe.test/o/r/pull/12","number":12},)"
                                             R"("comments":{"nodes":[{"fullDatabaseId":"123"}]}}}})")}});
  route("POST", github_base + "/pulls/12/comments/123/replies", {json_answer(201, "{}")});
  EXPECT_EQ(outcome(post(ForgeKind::github, comment("PRRT_1"))), "ok");
  EXPECT_EQ(wire(), (std::vector<std::string>{"GET " + github_base + "/pulls/12", "POST /api/graphql",
                                              "POST " + github_base + "/pulls/12/comments/123/replies"}));
  // The look-up body is compared as raw text, so the query must be sent exactly as thread_query.
  EXPECT_EQ(forge_.requests()[1].body, R"({"query":")" + std::string(forge::comments::thread_query) +
                                           R"(","variables":{"id":"PRRT_1"}})");

  // A thread of another pull request gets no reply.
  forge_.clear_requests();
  // The look-up now answers that the thread belongs to pull request 99, so the pass has to stop
  // before writing.
  forge_.route({.method = "POST",
                .path = "/api/graphql",
                .answers = {json_answer(200, R"({"data":{"node":{"pullRequest":{"url":"https://ghe.test/o/r/pull/99","number":99},)"
                                             R"("comments":{"nodes":[{"fullDatabaseId":"123"}]}}}})")}});
  EXPECT_EQ(outcome(post(ForgeKind::github, comment("PRRT_1"))), R"("thread_unavailable")");
  // Only the read and the look-up were sent; no reply went out.
  EXPECT_EQ(forge_.requests().size(), 2u);
}

// Each case names the answers for the read, the look-up and the write, plus how many requests
// should reach the look-up and reply paths. A case that omits an answer expects its step never to
// run. Read failures give context_changed, thread_unavailable or failed. A failed look-up never
// reaches the write. A write that fails without a clear refusal is outcome_unknown.
TEST_F(CommentExchange, OutcomesOfTheReadsAndTheWrite) {
  struct Case {
    std::string name;
    ForgeAnswer read;
    std::optional<ForgeAnswer> look_up;
    std::optional<ForgeAnswer> write;
    std::string expected;
    std::size_t look_ups;
    std::size_t writes;
  };
  const auto pull = json_answer(200, R"({"html_url":"https://ghe.test/o/r/pull/12","number":12,"state":"open"})");
  ForgeAnswer lost;
  lost.close_without_answer = true;
  const std::vector<Case> cases{
      {"another pull request", json_answer(200, R"({"html_url":"https://ghe.test/o/r/pull/1","number":12})"),
       std::nullopt, std::nullopt, R"("context_changed")", 0, 0},
      {"a read 404", json_answer(404, "{}"), std::nullopt, std::nullopt, R"("thread_unavailable")", 0, 0},
      {"a read 502 page", test_support::html_page(502), std::nullopt, std::nullopt, R"("failed")", 0, 0},
      {"a read 200 page", test_support::html_page(200), std::nullopt, std::nullopt, R"("failed")", 0, 0},
      {"a read without an answer", lost, std::nullopt, std::nullopt, R"("failed")", 0, 0},
      {"a look-up 401", pull, json_answer(401, "{}"), std::nullopt, R"("authentication")", 1, 0},
      {"a look-up with errors", pull, json_answer(200, R"({"errors":[{"type":"NOT_FOUND"}],"data":{"node":null}})"),
       std::nullopt, R"("thread_unavailable")", 1, 0},
      {"a write 422", pull, json_answer(200, thread_of_12), json_answer(422, "{}"), R"("rejected")", 1, 1},
      {"a write 410", pull, json_answer(200, thread_of_12), json_answer(410, "{}"), R"("thread_unavailable")", 1, 1},
      {"a write 500", pull, json_answer(200, thread_of_12), test_support::html_page(500), R"("outcome_unknown")", 1, 1},
      {"a write without an answer", pull, json_answer(200, thread_of_12), lost, R"("outcome_unknown")", 1, 1},
  };
  for (const Case& c : cases) {
    forge_.clear_routes();
    forge_.clear_requests();
    // The look-up and the write are routed only when the case supplies an answer for them.
    route("GET", github_base + "/pulls/12", {c.read});
    if (c.look_up) route("POST", "/api/graphql", {*c.look_up});
    if (c.write) route("POST", github_base + "/pulls/12/comments/7/replies", {*c.write});
    EXPECT_EQ(outcome(post(ForgeKind::github, comment("PRRT_1"))), c.expected) << c.name;
    // A read may go out twice (libcurl sends a GET again when a reused connection closes without
    // an answer); the look-up and the write never do.
    EXPECT_EQ(sent_to("/api/graphql"), c.look_ups) << c.name;
    EXPECT_EQ(sent_to(github_base + "/pulls/12/comments/7/replies"), c.writes) << c.name;
  }
}

// Validation refuses a 513-byte thread id and an empty body before the network is touched, so the
// fake forge records nothing.
TEST_F(CommentExchange, RefusedBeforeAnyRequest) {
  EXPECT_EQ(outcome(post(ForgeKind::github, comment(std::string(513, 'x')))), R"("thread_unavailable")");
  PullRequestCommentInput empty = comment();
  empty.body = "";
  EXPECT_EQ(outcome(post(ForgeKind::gitlab, empty)), R"("invalid_body")");
  EXPECT_TRUE(forge_.requests().empty());
}

// The request is built and sent directly to a port with no listener. Because it never left, the
// result is failed rather than outcome_unknown.
TEST_F(CommentExchange, AWriteThatNeverLeftIsFailed) {
  const std::string base = "https://127.0.0.1:" + std::to_string(test_support::FakeForge::closed_port()) + github_base;
  http::Request request = forge::comments::request(model::ForgeKind::github, writes_test::github_token, http::Method::post, base + "/issues/12/comments");
  EXPECT_EQ(forge::comments::write(client_, request, model::ForgeKind::github), std::unexpected(Code::failed));
}

}  // namespace

}  // namespace forge_comments_test
