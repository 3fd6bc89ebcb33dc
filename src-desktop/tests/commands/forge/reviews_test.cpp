// The review, comment, approval, viewed-file and thread commands end to end in process: a real
// application and router, real repositories whose origin names the forge host, stored accounts,
// and the HTTPS fake forge answering as those hosts and recording every request, so that what was
// written (and that nothing was) is asserted on the wire.

#include "commands/forge/reviews.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "commands/app_fixture.hpp"
#include "commands/core.hpp"
#include "commands/register.hpp"
#include "commands/router.hpp"
#include "git/repo_fixture.hpp"
#include "http/client.hpp"
#include "support/fake_forge.hpp"

namespace commands_forge_reviews_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ForgeAnswer;
using test_support::json_answer;

constexpr std::string_view github_token = "ghp_review-commands-token";
constexpr std::string_view gitlab_token = "glpat-review-commands-token";
const std::string head = "0123456789abcdef0123456789abcdef01234567";
const std::string pull_url = "https://ghe.test/o/r/pull/42";
const std::string merge_url = "https://gitlab.test/grp/app/-/merge_requests/42";
const std::string pulls = "/api/v3/repos/o/r/pulls/42";
const std::string merge_request = "/api/v4/projects/grp%2Fapp/merge_requests/42";

class ReviewCommands : public ::testing::Test {
 protected:
  ReviewCommands() {
    commands::register_all(*router_);
    core_->http = std::make_shared<http::Client>(http::ClientOptions{
        .timeout = 3s,
        .extra_ca_file = forge_.ca_file(),
        .connect_to = {forge_.connect_to("ghe.test"), forge_.connect_to("gitlab.test")},
    });
    app_.app().manage(core_);
    store_account("ghe.test", "github", github_token);
    store_account("gitlab.test", "gitlab", gitlab_token);
    // The moved-repository check of every resolution: each repository is where its remote says.
    forge_.route({.method = "POST",
                  .path = "/api/graphql",
                  .graphql = "nameWithOwner",
                  .answers = {json_answer(200, R"({"data":{"repository":{"nameWithOwner":"o/r"}}})")}});
    forge_.route({.path = "/api/v4/projects/grp%2Fapp",
                  .answers = {json_answer(200, R"({"id":9,"path_with_namespace":"grp/app"})")}});
  }

  void store_account(std::string_view host, std::string_view kind, std::string_view secret) {
    const fs::path folder = core_->data_dir / "forge";
    fs::create_directories(folder);
    git_test::write_file(folder / (std::string(host) + ".json"),
                         R"({"kind":")" + std::string(kind) + R"(","login":"octo","email":null,"token":")" +
                             std::string(secret) + R"("})");
  }

  // An open repository with one commit whose origin is `url`.
  fs::path repository(const std::string& name, const std::string& url) {
    const fs::path path = git_test::repo_with_commit(app_.folder() / name);
    git_test::git(path, {"remote", "add", "origin", url});
    (**core_->repositories->lock())[path] = commands::OpenRepository{};
    return path;
  }

  void route(std::string method, std::string path, std::vector<ForgeAnswer> answers) {
    forge_.route({.method = std::move(method), .path = std::move(path), .answers = std::move(answers)});
  }

  // A call through the router: the answer's JSON, or "error: " and the failure's JSON.
  std::string call(const std::string& command, const fs::path& path, std::string_view input) {
    const std::string body =
        R"({"path":)" + boost::json::serialize(boost::json::value(path.string())) + R"(,"input":)" + std::string(input) + "}";
    commands_test::Call c(command, body);
    EXPECT_TRUE(router_->dispatch(app_.app(), c.invocation)) << command;
    auto answer = c.get().answer;
    if (!answer) return "error: " + boost::json::serialize(answer.error());
    return boost::json::serialize(*answer);
  }

  // "METHOD path" of every request but the moved-repository look-ups.
  std::vector<std::string> wire() const {
    std::vector<std::string> out;
    for (const auto& request : forge_.requests()) {
      if (request.graphql_query().find("nameWithOwner") != std::string::npos) continue;
      if (request.method == "GET" && request.path == "/api/v4/projects/grp%2Fapp") continue;
      out.push_back(request.method + " " + request.path);
    }
    return out;
  }
  std::vector<test_support::ForgeRequest> sent_to(const std::string& path) const {
    std::vector<test_support::ForgeRequest> out;
    for (const auto& request : forge_.requests())
      if (request.path == path) out.push_back(request);
    return out;
  }

  test_support::FakeForge forge_{test_support::Tls{}};
  commands_test::AppFixture app_;
  std::shared_ptr<commands::Core> core_ =
      std::make_shared<commands::Core>(app_.folder() / "data", std::vector<std::string>{});
  std::shared_ptr<commands::Router> router_ = std::make_shared<commands::Router>();
  fs::path hub_ = repository("hub", "https://ghe.test/o/r.git");
  fs::path lab_ = repository("lab", "https://gitlab.test/grp/app.git");
};

std::string review_input(std::string_view url, std::string_view rest) {
  return R"({"number":42,"url":")" + std::string(url) + R"(","headOid":")" + head + R"(","accountLogin":"octo",)" +
         std::string(rest) + "}";
}

const std::string github_pull = R"({"html_url":")" + pull_url + R"(","number":42,"state":"open"})";
const std::string gitlab_mr = R"({"web_url":")" + merge_url + R"(","iid":42,"state":"opened","sha":")" + head +
                              R"(","diff_refs":{"base_sha":"b","start_sha":"s","head_sha":")" + head + R"("}})";

TEST_F(ReviewCommands, ReviewAnswersNullOrTheCodeObject) {
  route("GET", pulls, {json_answer(200, github_pull)});
  route("POST", pulls + "/reviews", {json_answer(200, "{}"), json_answer(422, R"({"message":"Validation Failed"})")});
  const std::string approve = review_input(pull_url, R"("verdict":"approve")");
  EXPECT_EQ(call("submit_pull_request_review", hub_, approve), "null");
  const auto reviews = sent_to(pulls + "/reviews");
  ASSERT_EQ(reviews.size(), 1u);
  EXPECT_EQ(boost::json::parse(reviews[0].body),
            boost::json::parse(R"({"commit_id":")" + head + R"(","event":"APPROVE","comments":[]})"));
  EXPECT_EQ(reviews[0].header("authorization"), "Bearer " + std::string(github_token));

  // GitHub writes a review in one request: a refusal carries no count.
  EXPECT_EQ(call("submit_pull_request_review", hub_, approve), R"(error: {"code":"rejected"})");
  EXPECT_EQ(sent_to(pulls + "/reviews").size(), 2u);
}

TEST_F(ReviewCommands, GitlabReviewFailingPartWayReportsWhatWasPosted) {
  route("GET", merge_request, {json_answer(200, gitlab_mr)});
  route("POST", merge_request + "/discussions", {json_answer(201, "{}"), json_answer(422, R"({"message":"bad"})")});
  const std::string comment = R"({"path":"a.txt","side":"right","line":1,"body":"here"})";
  const std::string input =
      review_input(merge_url, R"("verdict":"comment","comments":[)" + comment + "," + comment + "," + comment + "]");
  EXPECT_EQ(call("submit_pull_request_review", lab_, input), R"(error: {"code":"rejected","posted":1})");
  EXPECT_EQ(wire(), (std::vector<std::string>{"GET " + merge_request, "POST " + merge_request + "/discussions",
                                              "POST " + merge_request + "/discussions"}));
  // The merged pull request is no longer reviewed; its discussion stays on the forge.
  forge_.clear_requests();
  route("GET", merge_request, {json_answer(200, R"({"web_url":")" + merge_url + R"(","iid":42,"state":"merged"})")});
  EXPECT_EQ(call("submit_pull_request_review", lab_, input), R"(error: {"code":"not_open"})");
  EXPECT_EQ(wire(), (std::vector<std::string>{"GET " + merge_request}));
}

TEST_F(ReviewCommands, StaleContextIsACodeAndSendsNothingToThePullRequest) {
  const std::string input = review_input(pull_url, R"("verdict":"approve")");
  EXPECT_EQ(call("submit_pull_request_review", app_.folder() / "not-open", input), R"(error: {"code":"context_changed"})");
  EXPECT_TRUE(forge_.requests().empty());

  // Another login than the stored account's.
  EXPECT_EQ(call("submit_pull_request_review", hub_,
                 R"({"number":42,"url":")" + pull_url + R"(","headOid":")" + head +
                     R"(","accountLogin":"someone","verdict":"approve"})"),
            R"(error: {"code":"context_changed"})");
  EXPECT_EQ(call("post_pull_request_comment", hub_, R"({"number":0,"url":")" + pull_url + R"(","accountLogin":"octo","body":"x"})"),
            R"(error: "context_changed")");
  // No account for the origin's host.
  const fs::path elsewhere = repository("elsewhere", "https://gitlab.other/grp/app.git");
  EXPECT_EQ(call("set_pull_request_thread_resolved", elsewhere,
                 R"({"number":42,"url":")" + merge_url + R"(","accountLogin":"octo","threadId":"d1","resolved":true})"),
            R"(error: "context_changed")");
  EXPECT_TRUE(wire().empty());
}

TEST_F(ReviewCommands, ArgumentsAreReadBeforeAnything) {
  struct Case {
    std::string command;
    std::string input;
  };
  const std::vector<Case> refused{
      {"submit_pull_request_review", review_input(pull_url, R"("verdict":"comment","body":null)")},
      {"submit_pull_request_review", review_input(pull_url, R"("verdict":"Approve")")},
      {"submit_pull_request_review", R"({"number":-1,"url":"u","headOid":"h","accountLogin":"octo","verdict":"approve"})"},
      {"post_pull_request_comment", R"({"number":1.5,"url":"u","accountLogin":"octo","body":"x"})"},
      {"set_pull_request_file_viewed", R"({"number":1,"url":"u","accountLogin":"octo","path":"a"})"},
      {"set_pull_request_approval", R"({"number":1,"url":"u","headOid":"h","accountLogin":"octo","approved":"yes"})"},
  };
  for (const Case& c : refused) {
    const std::string answer = call(c.command, hub_, c.input);
    // A message string naming the command, never one of the codes.
    EXPECT_TRUE(answer.starts_with(R"(error: "invalid args `input` for command `)" + c.command)) << answer;
  }
  EXPECT_TRUE(forge_.requests().empty());
}

TEST_F(ReviewCommands, CommentOnThePullRequestOrInAThread) {
  route("GET", pulls, {json_answer(200, R"({"html_url":")" + pull_url + R"(","number":42,"state":"closed"})")});
  route("POST", "/api/v3/repos/o/r/issues/42/comments", {json_answer(201, "{}")});
  const std::string plain = R"({"number":42,"url":")" + pull_url + R"(","accountLogin":"octo","body":"Thanks"})";
  const std::string null_thread =
      R"({"number":42,"url":")" + pull_url + R"(","accountLogin":"octo","body":"Thanks","threadId":null})";
  EXPECT_EQ(call("post_pull_request_comment", hub_, plain), "null");
  EXPECT_EQ(call("post_pull_request_comment", hub_, null_thread), "null");
  EXPECT_EQ(sent_to("/api/v3/repos/o/r/issues/42/comments").size(), 2u);

  forge_.clear_requests();
  EXPECT_EQ(call("post_pull_request_comment", hub_,
                 R"({"number":42,"url":")" + pull_url + R"(","accountLogin":"octo","body":"Thanks","threadId":")" +
                     std::string(600, 't') + R"("})"),
            R"(error: "thread_unavailable")");
  EXPECT_EQ(call("post_pull_request_comment", hub_, R"({"number":42,"url":")" + pull_url + R"(","accountLogin":"octo","body":" "})"),
            R"(error: "invalid_body")");
  EXPECT_TRUE(wire().empty());

  route("GET", merge_request, {json_answer(200, gitlab_mr)});
  route("POST", merge_request + "/discussions/abc/notes", {json_answer(201, "{}")});
  EXPECT_EQ(call("post_pull_request_comment", lab_,
                 R"({"number":42,"url":")" + merge_url + R"(","accountLogin":"octo","body":"Yes","threadId":"abc"})"),
            "null");
  EXPECT_EQ(wire(), (std::vector<std::string>{"GET " + merge_request, "POST " + merge_request + "/discussions/abc/notes"}));
}

TEST_F(ReviewCommands, ApprovalOnGitlabOnly) {
  const std::string approve = R"({"number":42,"url":")" + merge_url + R"(","headOid":")" + head +
                              R"(","accountLogin":"octo","approved":true})";
  EXPECT_EQ(call("set_pull_request_approval", hub_, approve), R"(error: "unavailable")");
  EXPECT_TRUE(wire().empty());

  route("GET", merge_request, {json_answer(200, gitlab_mr)});
  route("GET", merge_request + "/approvals",
        {json_answer(200, R"({"approved_by":[],"user_has_approved":false,"user_can_approve":true})")});
  route("POST", merge_request + "/approve", {json_answer(201, "{}")});
  EXPECT_EQ(call("set_pull_request_approval", lab_, approve), "null");
  EXPECT_EQ(wire(), (std::vector<std::string>{"GET " + merge_request, "GET " + merge_request + "/approvals",
                                              "POST " + merge_request + "/approve"}));
  EXPECT_EQ(call("set_pull_request_approval", lab_,
                 R"({"number":0,"url":")" + merge_url + R"(","headOid":")" + head + R"(","accountLogin":"octo","approved":true})"),
            R"(error: "head_changed")");
}

TEST_F(ReviewCommands, ViewedFilesOnGithubOnly) {
  const std::string input = R"({"number":42,"url":")" + pull_url + R"(","accountLogin":"octo","path":"src/a.c","viewed":true})";
  EXPECT_EQ(call("set_pull_request_file_viewed", lab_, input), R"(error: "unsupported")");
  EXPECT_EQ(call("set_pull_request_file_viewed", lab_,
                 R"({"number":42,"url":")" + pull_url + R"(","accountLogin":"other","path":"src/a.c","viewed":true})"),
            R"(error: "context_changed")");
  EXPECT_TRUE(wire().empty());

  forge_.route({.method = "POST",
                .path = "/api/graphql",
                .graphql = "pullRequest(number:",
                .answers = {json_answer(200, R"({"data":{"repository":{"pullRequest":{"id":"PR_42","url":")" + pull_url + R"("}}}})")}});
  forge_.route({.method = "POST",
                .path = "/api/graphql",
                .graphql = "markFileAsViewed",
                .variables = R"({"id":"PR_42","path":"src/a.c"})",
                .answers = {json_answer(200, R"({"data":{"markFileAsViewed":{"pullRequest":{"id":"PR_42"}}}})")}});
  EXPECT_EQ(call("set_pull_request_file_viewed", hub_, input), "null");
  EXPECT_EQ(wire(), (std::vector<std::string>{"POST /api/graphql", "POST /api/graphql"}));
}

TEST_F(ReviewCommands, ThreadResolutionIsConfirmedByTheAnswer) {
  route("GET", merge_request, {json_answer(200, gitlab_mr)});
  route("PUT", merge_request + "/discussions/d1",
        {json_answer(200, R"({"id":"d1","notes":[{"resolvable":true,"resolved":true}]})"),
         json_answer(200, R"({"id":"d1","notes":[{"resolvable":true,"resolved":false}]})")});
  const std::string resolve = R"({"number":42,"url":")" + merge_url + R"(","accountLogin":"octo","threadId":"d1","resolved":true})";
  EXPECT_EQ(call("set_pull_request_thread_resolved", lab_, resolve), "null");
  // The forge answered with the discussion still open: the change may not have happened.
  EXPECT_EQ(call("set_pull_request_thread_resolved", lab_, resolve), R"(error: "outcome_unknown")");
  EXPECT_EQ(sent_to(merge_request + "/discussions/d1").size(), 2u);

  forge_.route({.method = "POST",
                .path = "/api/graphql",
                .graphql = "PullRequestReviewThread",
                .answers = {json_answer(200, R"({"data":{"node":{"pullRequest":{"url":")" + pull_url + R"(","number":42}}}})")}});
  forge_.route({.method = "POST", .path = "/api/graphql", .graphql = "resolveReviewThread", .answers = {json_answer(404, "{}")}});
  EXPECT_EQ(call("set_pull_request_thread_resolved", hub_,
                 R"({"number":42,"url":")" + pull_url + R"(","accountLogin":"octo","threadId":"PRRT_1","resolved":true})"),
            R"(error: "thread_unavailable")");
}

}  // namespace

}  // namespace commands_forge_reviews_test
