// Reviews: the checks before any request, the rules of the status table, the request bodies sent to each forge,
// and whole reviews against the HTTPS fake forge, counting every request it saw.

#include "forge/review.hpp"

#include <functional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "forge/write_print.hpp"
#include "forge/writes_fixture.hpp"

namespace forge_review_test {

namespace {

using model::DiffSide;
using model::ForgeKind;
using model::PullRequestReviewCode;
using model::PullRequestReviewInput;
using model::ReviewLineComment;
using model::ReviewVerdict;
using test_support::ForgeAnswer;
using test_support::json_answer;
using Code = model::PullRequestReviewCode;

// A 40-digit lower-case hex head that passes validation; the 64-digit and upper-case cases are
// built from it.
const std::string oid = "0123456789abcdef0123456789abcdef01234567";
// A head different from oid. When the merge request reports it, the reviewed head oid has to be
// found among the versions.
const std::string old_oid = "89abcdef0123456789abcdef0123456789abcdef";

// GitHub remote for github and GitLab remote for every other kind, matching the ReviewExchange
// paths.
model::ForgeRemote remote(ForgeKind kind) {
  return kind == ForgeKind::github ? writes_test::github_remote() : writes_test::gitlab_remote();
}
// The acting account for the same forge; validate compares it with the remote's host and kind.
model::ForgeAccount account(ForgeKind kind) {
  return kind == ForgeKind::github ? writes_test::github_account() : writes_test::gitlab_account();
}

ReviewLineComment line_comment() { return {.path = "src/a.cpp", .side = DiffSide::right, .line = 3, .body = "nit"}; }

// A comment-verdict review of pull request 7 at head oid, with a non-blank body and no line
// comments, so it passes validate on both forges.
PullRequestReviewInput review(ReviewVerdict verdict = ReviewVerdict::comment) {
  return {.number = 7,
          .url = "https://ghe.test/o/r/pull/7",
          .head_oid = oid,
          .account_login = "octo",
          .verdict = verdict,
          .body = "Looks good.",
          .comments = {}};
}

// Success prints "ok"; an error prints its JSON object, such as {"code":"rejected","posted":1}.
std::string outcome(const forge::review::Outcome& result) {
  return result ? "ok" : model::to_json(result.error());
}

// The case names show which check wins when several fail. For example, number 0 with a bad head
// gives context_changed, so the target checks run before the head format check.
TEST(ReviewValidation, ChecksInOrderBeforeAnyRequest) {
  struct Case {
    std::string name;
    ForgeKind kind;
    // change edits a fresh copy of the input and the account.
    std::function<void(PullRequestReviewInput&, model::ForgeAccount&)> change;
    std::optional<Code> expected;
  };
  using I = PullRequestReviewInput&;
  using A = model::ForgeAccount&;
  // The login compare is case-sensitive ("Octo" against "octo"). The head must be lower-case hex
  // of 40 or 64 digits. A body may be up to 60000 bytes. White space alone, including U+3000 and
  // U+00A0, counts as empty. An empty body is allowed with a line comment or an approval. On
  // GitLab a blank change request is invalid_input before it is verdict_unavailable.
  const std::vector<Case> cases{
      {"a plain comment review", ForgeKind::github, [](I, A) {}, std::nullopt},
      {"another login", ForgeKind::github, [](I i, A) { i.account_login = "Octo"; }, Code::context_changed},
      {"an account of another host", ForgeKind::github, [](I, A a) { a.host = "other.test"; }, Code::context_changed},
      {"an account of another forge", ForgeKind::github, [](I, A a) { a.kind = ForgeKind::gitlab; }, Code::context_changed},
      {"number 0 before a bad head", ForgeKind::github, [](I i, A) { i.number = 0; i.head_oid = "x"; }, Code::context_changed},
      {"an upper-case head", ForgeKind::github, [](I i, A) { i.head_oid = "0123456789ABCDEF0123456789abcdef01234567"; },
       Code::invalid_input},
      {"a 64-digit head", ForgeKind::github, [](I i, A) { i.head_oid = oid + oid.substr(0, 24); }, std::nullopt},
      {"a body of 60000 bytes", ForgeKind::github, [](I i, A) { i.body = std::string(60000, 'x'); }, std::nullopt},
      {"a body of 60001 bytes", ForgeKind::github, [](I i, A) { i.body = std::string(60001, 'x'); }, Code::invalid_input},
      {"only white space to say", ForgeKind::github, [](I i, A) { i.body = " \t\n\u3000\u00a0"; }, Code::invalid_input},
      {"no body but a line comment", ForgeKind::github, [](I i, A) { i.body = ""; i.comments = {line_comment()}; },
       std::nullopt},
      {"an approval with nothing to say", ForgeKind::github,
       [](I i, A) { i.verdict = ReviewVerdict::approve; i.body = ""; }, std::nullopt},
      {"an empty approval on GitLab", ForgeKind::gitlab, [](I i, A) { i.verdict = ReviewVerdict::approve; i.body = ""; },
       std::nullopt},
      {"an approval with a bad line comment", ForgeKind::github,
       [](I i, A) {
         i.verdict = ReviewVerdict::approve;
         i.comments = {line_comment()};
         i.comments[0].line = 0;
       },
       Code::invalid_input},
      {"changes requested on GitHub", ForgeKind::github, [](I i, A) { i.verdict = ReviewVerdict::request_changes; },
       std::nullopt},
      {"changes requested on GitLab", ForgeKind::gitlab, [](I i, A) { i.verdict = ReviewVerdict::request_changes; },
       Code::verdict_unavailable},
      {"an empty change request on GitLab", ForgeKind::gitlab,
       [](I i, A) { i.verdict = ReviewVerdict::request_changes; i.body = " "; }, Code::invalid_input},
  };
  // Each case starts from review() and its forge's account, so only the named change differs.
  for (const Case& c : cases) {
    PullRequestReviewInput input = review();
    model::ForgeAccount acting = account(c.kind);
    c.change(input, acting);
    // validate returns nullopt when the input may be sent, otherwise the code of the first failing
    // check.
    EXPECT_EQ(forge::review::validate(remote(c.kind), acting, input), c.expected) << c.name;
  }
}

// valid_comment checks one line comment on its own.
TEST(ReviewValidation, LineComments) {
  struct Case {
    std::string name;
    std::function<void(ReviewLineComment&)> change;
    bool valid;
  };
  using C = ReviewLineComment&;
  // Rules seen in the rows: the body is 1 to 60000 bytes and not blank (U+2028 counts as white
  // space); the path is at most 4096 bytes and not blank; line, paired_line and start_line start
  // at 1. A same-side range may not start after its line (3..3 passes, 4..3 fails), while a start
  // on the other side is not compared, so left 90 with right 3 passes.
  const std::vector<Case> cases{
      {"one line", [](C) {}, true},
      {"a blank body", [](C c) { c.body = " \n\u2028"; }, false},
      {"a body of 60000 bytes", [](C c) { c.body = std::string(60000, 'b'); }, true},
      {"a body of 60001 bytes", [](C c) { c.body = std::string(60001, 'b'); }, false},
      {"a blank path", [](C c) { c.path = "  "; }, false},
      {"a path of 4096 bytes", [](C c) { c.path = std::string(4096, 'p'); }, true},
      {"a path of 4097 bytes", [](C c) { c.path = std::string(4097, 'p'); }, false},
      {"line 0", [](C c) { c.line = 0; }, false},
      {"paired line 0", [](C c) { c.paired_line = 0; }, false},
      {"paired line 1", [](C c) { c.paired_line = 1; }, true},
      {"start line 0", [](C c) { c.start_line = 0; }, false},
      {"a range ending where it starts", [](C c) { c.start_line = 3; }, true},
      {"a range starting after its end", [](C c) { c.start_line = 4; }, false},
      {"the same, its start side given", [](C c) { c.start_line = 4; c.start_side = DiffSide::right; }, false},
      {"a start on the other side, any line", [](C c) { c.start_line = 90; c.start_side = DiffSide::left; }, true},
  };
  // Each case edits a fresh line_comment(), so only its one change is judged.
  for (const Case& c : cases) {
    ReviewLineComment comment = line_comment();
    c.change(comment);
    EXPECT_EQ(forge::review::valid_comment(comment), c.valid) << c.name;
  }
}

// status_code maps an HTTP status, the request (read or write, and which forge) and the answer
// headers to one code; each row's name states its rule.
TEST(ReviewStatus, EachRuleDecidesItsOutcome) {
  const http::Headers none;
  // A remaining count of "0" marks a spent rate limit; "12" means some is left.
  const http::Headers spent{{"x-ratelimit-remaining", "0"}};
  const http::Headers left{{"x-ratelimit-remaining", "12"}};
  // The default Request serves as the read. The writes set write and the forge, since GitHub and
  // GitLab differ on 401 and 404.
  const forge::statuses::Request read{};
  const forge::statuses::Request github_write{.write = true, .forge = ForgeKind::github};
  const forge::statuses::Request gitlab_write{.write = true, .forge = ForgeKind::gitlab};
  struct Case {
    const char* rule;
    long status;
    const http::Headers* headers;
    forge::statuses::Request request;
    Code code;
  };
  // A spent limit turns 403 into rate_limited. Yet a 503 with the same header stays
  // outcome_unknown, and a refusal status under the read is failed, because nothing was written.
  const std::vector<Case> cases{
      {"a refused token fails the read as authentication", 401, &none, read, Code::authentication},
      {"GitLab answers a write the account may not do with 401: forbidden", 401, &none, gitlab_write,
       Code::forbidden},
      {"a spent rate limit wins over the 403 row", 403, &spent, github_write, Code::rate_limited},
      {"a 403 with rate limit left is forbidden", 403, &left, gitlab_write, Code::forbidden},
      {"429 is the rate limit whatever the request", 429, &none, read, Code::rate_limited},
      {"a pull request gone under the read is the user's stale view", 404, &none, read, Code::context_changed},
      {"GitHub hides a review the account may not post behind 404", 404, &none, github_write, Code::forbidden},
      {"GitLab's 404 to a write is a refusal", 404, &none, gitlab_write, Code::rejected},
      {"a write the forge refuses (400, 405, 409, 422) is rejected", 422, &none, github_write, Code::rejected},
      {"the same refusal under the read changed nothing", 400, &none, read, Code::failed},
      {"a write answered 410 may have been posted", 410, &none, gitlab_write, Code::outcome_unknown},
      {"any other status under a write may have been posted", 503, &spent, github_write, Code::outcome_unknown},
      {"any other status under the read changed nothing", 304, &none, read, Code::failed},
  };
  // SCOPED_TRACE prints the rule of a failing row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    // Headers are held by pointer so the rows can share the three header sets.
    EXPECT_EQ(forge::review::status_code(c.status, c.request, *c.headers), c.code);
  }
}

// check_target compares the read's answer with the input. The URL and number must match, and the
// state must be the forge's open word: "open" on GitHub, "opened" on GitLab.
TEST(ReviewTarget, SamePullRequestStillOpen) {
  struct Case {
    ForgeKind kind;
    std::string answer;
    std::optional<Code> expected;
  };
  // A missing state is not_open. A number written as "7" or 7.0 fails, so it must be a JSON
  // integer. A GitLab-shaped answer or an array fails a GitHub check, and iid -7 fails on GitLab.
  const std::vector<Case> cases{
      {ForgeKind::github, R"({"html_url":"https://ghe.test/o/r/pull/7","number":7,"state":"open"})", std::nullopt},
      {ForgeKind::github, R"({"html_url":"https://ghe.test/o/r/pull/7","number":7,"state":"closed"})", Code::not_open},
      {ForgeKind::github, R"({"html_url":"https://ghe.test/o/r/pull/7","number":7})", Code::not_open},
      {ForgeKind::github, R"({"html_url":"https://ghe.test/o/r/pull/8","number":7,"state":"open"})",
       Code::context_changed},
      {ForgeKind::github, R"({"html_url":"https://ghe.test/o/r/pull/7","number":"7","state":"open"})",
       Code::context_changed},
      {ForgeKind::github, R"({"html_url":"https://ghe.test/o/r/pull/7","number":7.0,"state":"open"})",
       Code::context_changed},
      {ForgeKind::github, R"({"web_url":"https://ghe.test/o/r/pull/7","iid":7,"state":"opened"})",
       Code::context_changed},
      {ForgeKind::github, R"([{"html_url":"https://ghe.test/o/r/pull/7","number":7,"state":"open"}])",
       Code::context_changed},
      {ForgeKind::gitlab, R"({"web_url":"https://ghe.test/o/r/pull/7","iid":7,"state":"opened"})", std::nullopt},
      {ForgeKind::gitlab, R"({"web_url":"https://ghe.test/o/r/pull/7","iid":7,"state":"merged"})", Code::not_open},
      {ForgeKind::gitlab, R"({"web_url":"https://ghe.test/o/r/pull/7","iid":-7,"state":"opened"})",
       Code::context_changed},
  };
  // Each answer is parsed and checked against review(), pull request 7.
  for (const Case& c : cases)
    EXPECT_EQ(forge::review::check_target(c.kind, boost::json::parse(c.answer), review()), c.expected) << c.answer;
}

TEST(ReviewBodies, GithubReviewSendsRangesOnlyWhenTheyAreMoreThanOneLine) {
  // request_changes becomes the event REQUEST_CHANGES.
  PullRequestReviewInput input = review(ReviewVerdict::request_changes);
  input.body = " \n";  // blank: no "body" key
  ReviewLineComment single = line_comment();
  single.start_line = 3;  // the same line on the same side
  // old_path and paired_line are not sent to GitHub; the expected first comment has only path,
  // body, line and side.
  single.old_path = "src/old.cpp";
  single.paired_line = 2;
  ReviewLineComment across = line_comment();
  across.line = 2;
  across.start_line = 9;
  across.start_side = DiffSide::left;
  // A same-side range from 2 to 6 is sent with start_side repeated as LEFT.
  ReviewLineComment range{.path = "b", .side = DiffSide::left, .line = 6, .start_line = 2, .body = "range"};
  input.comments = {single, across, range};
  // Key order is commit_id, event, body when not blank, then comments. Each comment has path,
  // body, line and side, plus the start pair only for a real range.
  EXPECT_EQ(boost::json::serialize(forge::review::github_review(input)),
            R"({"commit_id":")" + oid + R"(","event":"REQUEST_CHANGES","comments":[)"
            R"({"path":"src/a.cpp","body":"nit","line":3,"side":"RIGHT"},)"
            R"({"path":"src/a.cpp","body":"nit","line":2,"side":"RIGHT","start_line":9,"start_side":"LEFT"},)"
            R"({"path":"b","body":"range","line":6,"side":"LEFT","start_line":2,"start_side":"LEFT"}]})");

  PullRequestReviewInput plain = review(ReviewVerdict::approve);
  plain.body = "  Fine\n";  // sent as written
  EXPECT_EQ(boost::json::serialize(forge::review::github_review(plain)),
            R"({"commit_id":")" + oid + R"(","event":"APPROVE","body":"  Fine\n","comments":[]})");
  // The default comment verdict sends the event COMMENT.
  EXPECT_NE(boost::json::serialize(forge::review::github_review(review())).find(R"("event":"COMMENT")"),
            std::string::npos);
}

// gitlab_discussion builds a discussion body anchored by the three refs and a text position.
TEST(ReviewBodies, GitlabDiscussionPlacesTheLastLineOnBothSides) {
  // The refs are given in the order base, start, head.
  const forge::review::DiffRefs refs{"b1", "s1", "h1"};
  ReviewLineComment right = line_comment();
  right.paired_line = 2;
  right.start_line = 1;  // not sent: GitLab places a range on its last line
  // Without old_path, old_path repeats path.
  EXPECT_EQ(boost::json::serialize(forge::review::gitlab_discussion(right, refs)),
            R"({"body":"nit","position":{"base_sha":"b1","start_sha":"s1","head_sha":"h1","position_type":"text",)"
            R"("old_path":"src/a.cpp","new_path":"src/a.cpp","new_line":3,"old_line":2}})");
  // A left-side comment puts its line in old_line, leaves new_line null, and sends old_path and
  // path separately.
  ReviewLineComment left{.path = "new.cpp", .old_path = "old.cpp", .side = DiffSide::left, .line = 5, .body = "why"};
  EXPECT_EQ(boost::json::serialize(forge::review::gitlab_discussion(left, refs)),
            R"({"body":"why","position":{"base_sha":"b1","start_sha":"s1","head_sha":"h1","position_type":"text",)"
            R"("old_path":"old.cpp","new_path":"new.cpp","new_line":null,"old_line":5}})");
  // Without a paired line, the other side of a right-side comment is null.
  right.paired_line.reset();
  EXPECT_NE(boost::json::serialize(forge::review::gitlab_discussion(right, refs)).find(R"("new_line":3,"old_line":null)"),
            std::string::npos);
}

// diff_refs takes the three key names, so one reader serves both the merge request's diff_refs
// (…_sha) and a version entry (…_commit_sha).
TEST(ReviewBodies, DiffRefsNeedThreeStrings) {
  const auto refs = [](std::string_view text) {
    return forge::review::diff_refs(boost::json::parse(text), "base_sha", "start_sha", "head_sha");
  };
  // Extra keys are ignored.
  EXPECT_EQ(refs(R"({"base_sha":"b","start_sha":"s","head_sha":"h","x":1})"), (forge::review::DiffRefs{"b", "s", "h"}));
  // A missing key, a null or a non-object answer each give nullopt.
  EXPECT_EQ(refs(R"({"base_sha":"b","start_sha":"s"})"), std::nullopt);
  EXPECT_EQ(refs(R"({"base_sha":"b","start_sha":null,"head_sha":"h"})"), std::nullopt);
  EXPECT_EQ(refs(R"(["b","s","h"])"), std::nullopt);
  EXPECT_EQ(forge::review::diff_refs(boost::json::parse(R"({"base_commit_sha":"b","start_commit_sha":"s","head_commit_sha":"h"})"),
                                     "base_commit_sha", "start_commit_sha", "head_commit_sha"),
            (forge::review::DiffRefs{"b", "s", "h"}));
}

// ---- Against the fake forge ----

class ReviewExchange : public writes_test::WriteFixture {
 protected:
  // The GitHub pull request 7 path on the fake forge.
  const std::string github_pulls = "/api/v3/repos/o/r/pulls/7";
  // Merge request 7 of the project grp/sub/app, encoded as one segment.
  const std::string gitlab_mr = "/api/v4/projects/grp%2Fsub%2Fapp/merge_requests/7";

  // A pull request answer that passes check_target for review(); state can be overridden.
  std::string github_pull(std::string_view state = "open") const {
    return R"({"html_url":"https://ghe.test/o/r/pull/7","number":7,"state":")" + std::string(state) + R"("})";
  }
  // A GitLab answer whose diff_refs head is head. When head is the reviewed oid, the tests below
  // post without reading versions.
  std::string gitlab_mr_answer(std::string_view head, std::string_view state = "opened") const {
    return R"({"web_url":"https://ghe.test/o/r/pull/7","iid":7,"state":")" + std::string(state) +
           R"(","diff_refs":{"base_sha":"mb","start_sha":"ms","head_sha":")" + std::string(head) + R"("}})";
  }
  void route(std::string method, std::string path, std::vector<ForgeAnswer> answers) {
    forge_.route({.method = std::move(method), .path = std::move(path), .answers = std::move(answers)});
  }
  // Calls submit with the forge's remote, account and token, and the fixture's client and
  // settings.
  forge::review::Outcome submit(ForgeKind kind, const PullRequestReviewInput& input) {
    return forge::review::submit(client_, settings_, remote(kind), account(kind),
                                 kind == ForgeKind::github ? writes_test::github_token : writes_test::gitlab_token, input);
  }
  // Counts requests to one exact path, whatever their method or query.
  std::size_t sent_to(const std::string& path) const {
    std::size_t count = 0;
    for (const auto& request : forge_.requests()) count += request.path == path;
    return count;
  }
  // "METHOD path?query" of every request recorded.
  std::vector<std::string> wire() const {
    std::vector<std::string> lines;
    for (const auto& request : forge_.requests())
      lines.push_back(request.method + " " + request.path + (request.query.empty() ? "" : "?" + request.query));
    return lines;
  }
};

TEST_F(ReviewExchange, GithubReadsBackThenWritesOneReview) {
  // The read is routed as GET and the review as POST on the same base path.
  route("GET", github_pulls, {json_answer(200, github_pull())});
  route("POST", github_pulls + "/reviews", {json_answer(200, R"({"id":1})")});
  PullRequestReviewInput input = review();
  input.comments = {line_comment()};
  EXPECT_EQ(outcome(submit(ForgeKind::github, input)), "ok");
  // Exactly one GET read and then one POST.
  EXPECT_EQ(wire(), (std::vector<std::string>{"GET " + github_pulls, "POST " + github_pulls + "/reviews"}));
  const auto requests = forge_.requests();
  // The sent body is github_review's serialization of the same input.
  EXPECT_EQ(requests[1].body, boost::json::serialize(forge::review::github_review(input)));
  EXPECT_EQ(requests[1].header("content-type"), "application/json");
  // Every request, read and write alike, carries the bearer token, the GitHub media type and the
  // user agent.
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("authorization"), "Bearer " + std::string(writes_test::github_token));
    EXPECT_EQ(request.header("accept"), "application/vnd.github+json");
    EXPECT_EQ(request.header("user-agent"), "vantrel/0.1");
  }
}

TEST_F(ReviewExchange, GithubOutcomesOfTheReadAndTheWrite) {
  struct Case {
    std::string name;
    ForgeAnswer read;
    std::optional<ForgeAnswer> write;
    std::string expected;
    std::size_t writes;
  };
  // An answer that closes the connection without replying.
  ForgeAnswer lost;
  lost.close_without_answer = true;
  // Read failures stop before any write (0 writes) and are failed, since nothing was posted. Write
  // failures are outcome_unknown unless the status names a refusal. The header written
  // X-RateLimit-Remaining still counts, and a 2xx write whose body is not JSON is a success.
  const std::vector<Case> cases{
      {"closed since the user looked", json_answer(200, github_pull("closed")), std::nullopt, R"({"code":"not_open"})", 0},
      {"another pull request", json_answer(200, R"({"html_url":"https://ghe.test/o/r/pull/8","number":7,"state":"open"})"),
       std::nullopt, R"({"code":"context_changed"})", 0},
      {"gone", json_answer(404, R"({"message":"Not Found"})"), std::nullopt, R"({"code":"context_changed"})", 0},
      {"a read 401", json_answer(401, "{}"), std::nullopt, R"({"code":"authentication"})", 0},
      {"a read 503", test_support::html_page(503), std::nullopt, R"({"code":"failed"})", 0},
      {"an HTML page for 200", test_support::html_page(200), std::nullopt, R"({"code":"failed"})", 0},
      {"a read without an answer", lost, std::nullopt, R"({"code":"failed"})", 0},
      {"a refused review", json_answer(200, github_pull()), json_answer(422, R"({"message":"Unprocessable"})"),
       R"({"code":"rejected"})", 1},
      {"a write 404", json_answer(200, github_pull()), json_answer(404, "{}"), R"({"code":"forbidden"})", 1},
      {"a write 410", json_answer(200, github_pull()), json_answer(410, "{}"), R"({"code":"outcome_unknown"})", 1},
      {"a write 503", json_answer(200, github_pull()), test_support::html_page(503), R"({"code":"outcome_unknown"})", 1},
      {"a write without an answer", json_answer(200, github_pull()), lost, R"({"code":"outcome_unknown"})", 1},
      {"a spent rate limit", json_answer(200, github_pull()),
       json_answer(403, "{}", {{"X-RateLimit-Remaining", "0"}}), R"({"code":"rate_limited"})", 1},
      {"a 2xx whose body is not JSON", json_answer(200, github_pull()), test_support::html_page(201), "ok", 1},
  };
  for (const Case& c : cases) {
    forge_.clear_routes();
    forge_.clear_requests();
    // The read answer of each case.
    route("GET", github_pulls, {c.read});
    if (c.write) route("POST", github_pulls + "/reviews", {*c.write});
    EXPECT_EQ(outcome(submit(ForgeKind::github, review())), c.expected) << c.name;
    // A read may go out twice (libcurl sends a GET again when a reused connection closes without
    // an answer); the write never does.
    EXPECT_EQ(sent_to(github_pulls + "/reviews"), c.writes) << c.name;
  }
}

// An approval with no body takes only the read and the approve call; no note is posted.
TEST_F(ReviewExchange, GitlabApprovalAloneIsTwoRequests) {
  route("GET", gitlab_mr, {json_answer(200, gitlab_mr_answer(oid))});
  route("POST", gitlab_mr + "/approve", {json_answer(201, "{}")});
  PullRequestReviewInput input = review(ReviewVerdict::approve);
  input.body = "";
  EXPECT_EQ(outcome(submit(ForgeKind::gitlab, input)), "ok");
  EXPECT_EQ(wire(), (std::vector<std::string>{"GET " + gitlab_mr, "POST " + gitlab_mr + "/approve"}));
  const auto requests = forge_.requests();
  // The approval pins sha to the reviewed head.
  EXPECT_EQ(requests[1].body, R"({"sha":")" + oid + R"("})");
  // GitLab takes the token in private-token and no authorization header.
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("private-token"), writes_test::gitlab_token);
    EXPECT_FALSE(request.has_header("authorization"));
  }
}

TEST_F(ReviewExchange, GitlabAnchorsCommentsToTheVersionTheUserReviewed) {
  // The merge request moved on; the reviewed head is the second version of the second page.
  route("GET", gitlab_mr, {json_answer(200, gitlab_mr_answer("f" + oid.substr(1)))});
  // A full page of 100 entries without the reviewed head makes the search ask for the next page.
  std::string first_page = "[";
  for (int i = 0; i < 100; ++i)
    first_page += std::string(i ? "," : "") + R"({"base_commit_sha":"b","start_commit_sha":"s","head_commit_sha":"other"})";
  first_page += "]";
  // The page 1 route matches on page alone; the page 2 route also requires per_page=100.
  forge_.route({.path = gitlab_mr + "/versions", .parameters = {{"page", "1"}}, .answers = {json_answer(200, first_page)}});
  forge_.route({.path = gitlab_mr + "/versions",
                .parameters = {{"page", "2"}, {"per_page", "100"}},
                .answers = {json_answer(200, R"([{"base_commit_sha":"b","start_commit_sha":"s","head_commit_sha":"x"},)"
                                             R"({"base_commit_sha":"vb","start_commit_sha":"vs","head_commit_sha":")" +
                                                 oid + R"("}])")}});
  route("POST", gitlab_mr + "/discussions", {json_answer(201, "{}")});
  route("POST", gitlab_mr + "/notes", {json_answer(201, "{}")});
  PullRequestReviewInput input = review();
  input.comments = {line_comment(), line_comment()};
  input.comments[1].line = 8;
  EXPECT_EQ(outcome(submit(ForgeKind::gitlab, input)), "ok");
  // Order: the read, version pages until the head is found, one discussion per comment, then the
  // note with the body.
  EXPECT_EQ(wire(), (std::vector<std::string>{
                        "GET " + gitlab_mr,
                        "GET " + gitlab_mr + "/versions?per_page=100&page=1",
                        "GET " + gitlab_mr + "/versions?per_page=100&page=2",
                        "POST " + gitlab_mr + "/discussions",
                        "POST " + gitlab_mr + "/discussions",
                        "POST " + gitlab_mr + "/notes",
                    }));
  const auto requests = forge_.requests();
  // Both discussions use the refs of the matching version (vb, vs, oid), not the merge request's
  // current diff_refs.
  EXPECT_EQ(requests[3].body, boost::json::serialize(forge::review::gitlab_discussion(input.comments[0], {"vb", "vs", oid})));
  EXPECT_EQ(requests[4].body, boost::json::serialize(forge::review::gitlab_discussion(input.comments[1], {"vb", "vs", oid})));
  // The note carries the review body only.
  EXPECT_EQ(requests[5].body, R"({"body":"Looks good."})");
}

TEST_F(ReviewExchange, GitlabVersionSearchStopsAfterTenPages) {
  route("GET", gitlab_mr, {json_answer(200, gitlab_mr_answer(old_oid))});
  std::string full_page = "[";
  // 100 entries per page keeps the search going.
  for (int i = 0; i < 100; ++i)
    full_page += std::string(i ? "," : "") + R"({"base_commit_sha":"b","start_commit_sha":"s","head_commit_sha":"other"})";
  full_page += "]";
  // Every page answers the same full list, so the reviewed head is never found.
  route("GET", gitlab_mr + "/versions", {json_answer(200, full_page)});
  PullRequestReviewInput input = review();
  input.comments = {line_comment()};
  EXPECT_EQ(outcome(submit(ForgeKind::gitlab, input)), R"({"code":"head_changed"})");
  // One read plus ten version pages makes 11 requests, the last for page=10; then head_changed,
  // with nothing posted.
  EXPECT_EQ(forge_.requests().size(), 11u);
  EXPECT_EQ(forge_.requests().back().query, "per_page=100&page=10");

  // A version page that is not a list ends the search the same way; a failing one ends the review.
  forge_.clear_requests();
  // A page that is an object ends the search after one page: the read plus one page makes 2
  // requests.
  route("GET", gitlab_mr + "/versions", {json_answer(200, R"({"message":"odd"})")});
  EXPECT_EQ(outcome(submit(ForgeKind::gitlab, input)), R"({"code":"head_changed"})");
  EXPECT_EQ(forge_.requests().size(), 2u);
  // A 403 on a version read gives forbidden, not head_changed.
  route("GET", gitlab_mr + "/versions", {json_answer(403, "{}")});
  EXPECT_EQ(outcome(submit(ForgeKind::gitlab, input)), R"({"code":"forbidden"})");
}

TEST_F(ReviewExchange, GitlabHeadInNoVersionPostsNothing) {
  route("GET", gitlab_mr, {json_answer(200, gitlab_mr_answer(old_oid))});
  // A page shorter than 100 entries ends the search after page 1.
  route("GET", gitlab_mr + "/versions",
        {json_answer(200, R"([{"base_commit_sha":"b","start_commit_sha":"s","head_commit_sha":"x"}])")});
  PullRequestReviewInput input = review();
  input.comments = {line_comment()};
  EXPECT_EQ(outcome(submit(ForgeKind::gitlab, input)), R"({"code":"head_changed"})");
  EXPECT_EQ(wire(), (std::vector<std::string>{"GET " + gitlab_mr, "GET " + gitlab_mr + "/versions?per_page=100&page=1"}));

  // Without line comments no refs are looked for.
  forge_.clear_requests();
  // With no comments the refs are not needed, so the read is followed only by the note.
  input.comments.clear();
  route("POST", gitlab_mr + "/notes", {json_answer(201, "{}")});
  EXPECT_EQ(outcome(submit(ForgeKind::gitlab, input)), "ok");
  EXPECT_EQ(wire(), (std::vector<std::string>{"GET " + gitlab_mr, "POST " + gitlab_mr + "/notes"}));
}

// When GitLab posting stops part way, the error carries posted, the number of writes that
// succeeded before it.
TEST_F(ReviewExchange, GitlabFailurePartWayCountsWhatWasPosted) {
  struct Case {
    std::string name;
    std::size_t comments;
    ReviewVerdict verdict;
    std::vector<ForgeAnswer> discussions;
    ForgeAnswer note;
    ForgeAnswer approval;
    std::string expected;
    std::size_t writes;
  };
  const ForgeAnswer created = json_answer(201, "{}");
  ForgeAnswer lost;
  lost.close_without_answer = true;
  // Writes go discussions, then the note, then the approval, and stop at the first failure. Three
  // comments with the second refused give posted 1 after 2 writes. A 401 on the approval is
  // forbidden, and a 404 on a discussion is rejected. A lost or 502 answer is not counted in
  // posted.
  const std::vector<Case> cases{
      {"the second of three discussions refused", 3, ReviewVerdict::comment,
       {created, json_answer(422, R"({"message":"bad position"})")}, created, created,
       R"({"code":"rejected","posted":1})", 2},
      {"the note forbidden after two discussions", 2, ReviewVerdict::comment, {created}, json_answer(403, "{}"), created,
       R"({"code":"forbidden","posted":2})", 3},
      {"the first write answered with a 502 page", 1, ReviewVerdict::comment, {test_support::html_page(502)}, created,
       created, R"({"code":"outcome_unknown","posted":0})", 1},
      {"the approval refused after a discussion and the note", 1, ReviewVerdict::approve, {created}, created,
       json_answer(401, "{}"), R"({"code":"forbidden","posted":2})", 3},
      {"the approval lost after the note", 0, ReviewVerdict::approve, {created}, created, lost,
       R"({"code":"outcome_unknown","posted":1})", 2},
      {"a rate limit on the note", 0, ReviewVerdict::comment, {created}, json_answer(429, "{}"), created,
       R"({"code":"rate_limited","posted":0})", 1},
      {"a discussion the forge no longer has a place for", 1, ReviewVerdict::comment, {json_answer(404, "{}")}, created,
       created, R"({"code":"rejected","posted":0})", 1},
  };
  for (const Case& c : cases) {
    forge_.clear_routes();
    forge_.clear_requests();
    route("GET", gitlab_mr, {json_answer(200, gitlab_mr_answer(oid))});
    // The discussions route gets its answers in order, one per discussion request.
    route("POST", gitlab_mr + "/discussions", c.discussions);
    route("POST", gitlab_mr + "/notes", {c.note});
    route("POST", gitlab_mr + "/approve", {c.approval});
    PullRequestReviewInput input = review(c.verdict);
    // c.comments copies of the same line comment.
    input.comments.assign(c.comments, line_comment());
    EXPECT_EQ(outcome(submit(ForgeKind::gitlab, input)), c.expected) << c.name;
    // One read plus the writes sent before posting stopped.
    EXPECT_EQ(forge_.requests().size(), 1 + c.writes) << c.name;
  }
}

// All three are refused by validation, so the fake forge sees no request.
TEST_F(ReviewExchange, RefusedBeforeAnyRequest) {
  EXPECT_EQ(outcome(submit(ForgeKind::gitlab, review(ReviewVerdict::request_changes))), R"({"code":"verdict_unavailable"})");
  PullRequestReviewInput input = review();
  input.account_login = "someone-else";
  EXPECT_EQ(outcome(submit(ForgeKind::github, input)), R"({"code":"context_changed"})");
  input = review();
  input.body = " ";
  EXPECT_EQ(outcome(submit(ForgeKind::github, input)), R"({"code":"invalid_input"})");
  EXPECT_TRUE(forge_.requests().empty());
}

TEST_F(ReviewExchange, ARefusedConnectionIsFailed) {
  // A port with no listener, so the connection is refused.
  const std::string base = "https://127.0.0.1:" + std::to_string(test_support::FakeForge::closed_port()) + "/api/v3/repos/o/r";
  // submit_at goes straight to a base URL. The refused connection sent no read, so the result is
  // failed, not outcome_unknown.
  EXPECT_EQ(outcome(forge::review::submit_at(client_, ForgeKind::github, writes_test::github_token, base, review())),
            R"({"code":"failed"})");
}

}  // namespace

}  // namespace forge_review_test
