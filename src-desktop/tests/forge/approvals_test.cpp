// GitLab approvals: the status table, the approvals reader, the checks of the merge request and of
// the rights, the write request, and whole changes against the HTTPS fake forge.

#include "forge/approvals.hpp"

#include <functional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "forge/write_print.hpp"
#include "forge/writes_fixture.hpp"
#include "model/pull_request.hpp"

namespace forge_approvals_test {

namespace {

using model::ForgeKind;
using model::PullRequestApprovalInput;
using model::PullRequestApprovals;
using test_support::ForgeAnswer;
using test_support::json_answer;
using Code = model::PullRequestApprovalError;

// A 40-hex-digit commit id that every well-formed merge-request answer here reports as its head.
const std::string oid = "0123456789abcdef0123456789abcdef01234567";

// Picks the fixture's remote, and below its account, by forge kind, so one test can try GitHub
// against the same fake forge.
model::ForgeRemote remote(ForgeKind kind) {
  return kind == ForgeKind::github ? writes_test::github_remote() : writes_test::gitlab_remote();
}
model::ForgeAccount account(ForgeKind kind) {
  return kind == ForgeKind::github ? writes_test::github_account() : writes_test::gitlab_account();
}

// An input for merge request 3 at head oid by user octo; approve set to false withdraws an
// approval.
PullRequestApprovalInput approval(bool approve = true) {
  return {.number = 3, .url = "https://gitlab.test/grp/sub/app/-/merge_requests/3", .head_oid = oid, .account_login = "octo",
          .approved = approve};
}

// A merge-request answer whose state and detailed_merge_status vary, while its number, address and
// head always match approval().
std::string merge_request(std::string_view state = "opened", std::string_view status = "mergeable") {
  return R"({"iid":3,"web_url":"https://gitlab.test/grp/sub/app/-/merge_requests/3","state":")" + std::string(state) +
         R"(","sha":")" + oid + R"(","detailed_merge_status":")" + std::string(status) + R"("})";
}

// Folds the result to "ok" or to the JSON text of the error code, such as "\"not_open\"", so each
// case compares one string.
std::string outcome(const std::expected<void, Code>& result) { return result ? "ok" : model::to_json(result.error()); }

// 400 and 422 map to not_allowed, 401 to authentication, 403 to forbidden, 404 and 405 to
// unavailable and 409 to head_changed. Every other status tested, 429 included, maps to failed.
TEST(ApprovalStatus, OneTableWithoutRateLimits) {
  const std::vector<std::pair<long, Code>> cases{
      {400, Code::not_allowed}, {401, Code::authentication}, {403, Code::forbidden},  {404, Code::unavailable},
      {405, Code::unavailable}, {409, Code::head_changed},   {422, Code::not_allowed}, {429, Code::failed},
      {410, Code::failed},      {302, Code::failed},         {500, Code::failed},      {101, Code::failed},
  };
  for (const auto& [status, code] : cases) EXPECT_EQ(forge::gitlab::approval_status_code(status), code) << status;
}

TEST(ApprovalAnswers, ApprovalsReader) {
  const auto parse = [](std::string_view text) { return forge::gitlab::parse_approvals(boost::json::parse(text)); };
  // Usernames are taken from approved_by[].user.username with extra fields ignored, and
  // user_has_approved and user_can_approve become the viewer fields.
  EXPECT_EQ(parse(R"({"approved":true,"approvals_required":2,"approvals_left":1,"approved_by":[{"user":{"username":"ann"}},)"
                  R"({"user":{"username":"bob","id":4}}],"user_has_approved":false,"user_can_approve":true})"),
            (PullRequestApprovals{.approved = true,
                                  .approvals_required = 2,
                                  .approvals_left = 1,
                                  .approved_by = {"ann", "bob"},
                                  .viewer_has_approved = false,
                                  .viewer_can_approve = true}));
  // Other types leave a field unknown; they never fail the whole answer.
  EXPECT_EQ(parse(R"({"approved":"yes","approvals_required":-1,"approvals_left":1.5,"approved_by":[],"user_can_approve":null})"),
            PullRequestApprovals{});
  // A null user, an empty username, an approved_by that is not an array, a missing approved_by or
  // an answer that is not an object makes the whole answer unreadable.
  EXPECT_EQ(parse(R"({"approved_by":[{"user":{"username":"ann"}},{"user":null}]})"), std::nullopt);
  EXPECT_EQ(parse(R"({"approved_by":[{"user":{"username":""}}]})"), std::nullopt);
  EXPECT_EQ(parse(R"({"approved_by":{}})"), std::nullopt);
  EXPECT_EQ(parse(R"({"approved":true})"), std::nullopt);
  EXPECT_EQ(parse("[]"), std::nullopt);
}

TEST(ApprovalAnswers, TargetChecksInOrder) {
  struct Case {
    std::string name;
    std::string answer;
    bool approve;
    std::optional<Code> expected;
  };
  // The address and number are checked before the state, since a closed request at another address
  // is context_changed. The head comes from sha or diff_refs.head_sha and must equal the input's.
  // A checking or approvals_syncing status holds back only an approval, never a withdrawal.
  const std::vector<Case> cases{
      {"open at the head", merge_request(), true, std::nullopt},
      {"another address", R"({"iid":3,"web_url":"https://gitlab.test/grp/sub/app/-/merge_requests/4","state":"closed"})", true,
       Code::context_changed},
      {"another number", R"({"iid":4,"web_url":"https://gitlab.test/grp/sub/app/-/merge_requests/3"})", true, Code::context_changed},
      {"not an object", "[]", true, Code::context_changed},
      {"merged", merge_request("merged", "checking"), true, Code::not_open},
      {"a moved head", R"({"iid":3,"web_url":"https://gitlab.test/grp/sub/app/-/merge_requests/3","state":"opened","sha":"ab"})",
       true, Code::head_changed},
      {"the head in the diff refs", R"({"iid":3,"web_url":"https://gitlab.test/grp/sub/app/-/merge_requests/3","state":"opened",)"
                                    R"("diff_refs":{"head_sha":")" + oid + R"("}})",
       true, std::nullopt},
      {"no head", R"({"iid":3,"web_url":"https://gitlab.test/grp/sub/app/-/merge_requests/3","state":"opened"})", true,
       Code::head_changed},
      {"approving while checking", merge_request("opened", "checking"), true, Code::processing},
      {"approving while approvals sync", merge_request("opened", "approvals_syncing"), true, Code::processing},
      {"withdrawing while checking", merge_request("opened", "checking"), false, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(forge::gitlab::check_approval_target(boost::json::parse(c.answer), approval(c.approve)), c.expected)
        << c.name;
}

// Approving needs user_has_approved false and user_can_approve true, while withdrawing needs only
// user_has_approved true. An unknown field refuses both.
TEST(ApprovalAnswers, RightsOfTheSignedInUser) {
  struct Case {
    std::optional<bool> has_approved;
    std::optional<bool> can_approve;
    bool approve;
    bool withdraw;
  };
  const std::vector<Case> cases{
      {false, true, true, false},
      {true, true, false, true},
      {true, false, false, true},
      {std::nullopt, true, false, false},
      {false, std::nullopt, false, false},
      {false, false, false, false},
  };
  for (const Case& c : cases) {
    const PullRequestApprovals approvals{.viewer_has_approved = c.has_approved, .viewer_can_approve = c.can_approve};
    EXPECT_EQ(forge::gitlab::approval_allowed(approvals, true), c.approve);
    EXPECT_EQ(forge::gitlab::approval_allowed(approvals, false), c.withdraw);
  }
}

TEST(ApprovalAnswers, WriteRequests) {
  // An approval posts the head sha as JSON to <base>/approve. A withdrawal posts an empty body to
  // <base>/unapprove without a Content-Type header.
  const http::Request approve = forge::gitlab::approval_request("tok", "https://forge.test/mr/3", approval(true));
  EXPECT_EQ(approve.method, http::Method::post);
  EXPECT_EQ(approve.url, "https://forge.test/mr/3/approve");
  EXPECT_EQ(approve.body, R"({"sha":")" + oid + R"("})");
  EXPECT_EQ(approve.headers, (http::Headers{{"PRIVATE-TOKEN", "tok"}, {"Content-Type", "application/json"}}));
  const http::Request withdraw = forge::gitlab::approval_request("tok", "https://forge.test/mr/3", approval(false));
  EXPECT_EQ(withdraw.method, http::Method::post);
  EXPECT_EQ(withdraw.url, "https://forge.test/mr/3/unapprove");
  EXPECT_EQ(withdraw.body, "");
  EXPECT_EQ(withdraw.headers, (http::Headers{{"PRIVATE-TOKEN", "tok"}}));
}

// ---- Against the fake forge ----

class ApprovalExchange : public writes_test::WriteFixture {
 protected:
  // The project path is percent-encoded as one segment, grp%2Fsub%2Fapp.
  const std::string mr_path = "/api/v4/projects/grp%2Fsub%2Fapp/merge_requests/3";
  const std::string may_approve =
      R"({"approved":false,"approved_by":[],"user_has_approved":false,"user_can_approve":true})";
  const std::string has_approved =
      R"({"approved":true,"approved_by":[{"user":{"username":"me"}}],"user_has_approved":true,"user_can_approve":true})";

  // Runs the whole change with the fixture's client and settings, passing the GitLab token
  // whatever the kind.
  std::expected<void, Code> set(const PullRequestApprovalInput& input, ForgeKind kind = ForgeKind::gitlab) {
    return forge::set_pull_request_approval(client_, settings_, remote(kind), account(kind), writes_test::gitlab_token,
                                            input);
  }
  // Clears old routes and recorded requests, so each case counts only its own. approve and
  // unapprove share one write answer, and an omitted answer leaves its route unset.
  void answers(ForgeAnswer target, std::optional<ForgeAnswer> approvals, std::optional<ForgeAnswer> write = std::nullopt) {
    forge_.clear_routes();
    forge_.clear_requests();
    forge_.route({.path = mr_path, .answers = {std::move(target)}});
    if (approvals) forge_.route({.path = mr_path + "/approvals", .answers = {std::move(*approvals)}});
    if (write) {
      forge_.route({.method = "POST", .path = mr_path + "/approve", .answers = {*write}});
      forge_.route({.method = "POST", .path = mr_path + "/unapprove", .answers = {*write}});
    }
  }
};

TEST_F(ApprovalExchange, ApproveReadsTheMergeRequestAndTheRightsThenWritesOnce) {
  // A successful approval makes three requests in order: it reads the merge request, reads the
  // approvals, then posts the approval.
  answers(json_answer(200, merge_request()), json_answer(200, may_approve), json_answer(201, "{}"));
  EXPECT_EQ(outcome(set(approval())), "ok");
  const auto requests = forge_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method + " " + requests[0].path, "GET " + mr_path);
  EXPECT_EQ(requests[1].method + " " + requests[1].path, "GET " + mr_path + "/approvals");
  EXPECT_EQ(requests[2].method + " " + requests[2].path, "POST " + mr_path + "/approve");
  EXPECT_EQ(requests[2].body, R"({"sha":")" + oid + R"("})");
  for (const auto& request : requests) {
    // Header lookup here uses lower-case names, and every request must carry the token and the
    // user agent.
    EXPECT_EQ(request.header("private-token"), writes_test::gitlab_token);
    EXPECT_EQ(request.header("user-agent"), "vantrel/0.1");
  }

  answers(json_answer(200, merge_request()), json_answer(200, has_approved), json_answer(201, "{}"));
  EXPECT_EQ(outcome(set(approval(false))), "ok");
  ASSERT_EQ(forge_.requests().size(), 3u);
  EXPECT_EQ(forge_.requests()[2].path, mr_path + "/unapprove");
  EXPECT_EQ(forge_.requests()[2].body, "");
}

// The request count shows where each change stopped. It is 1 after a failed merge-request read or
// check, 2 after the approvals read and rights check, and 3 once the write was sent.
TEST_F(ApprovalExchange, RefusalsAndWhatWasSent) {
  struct Case {
    std::string name;
    bool approve;
    ForgeAnswer target;
    std::optional<ForgeAnswer> approvals;
    std::optional<ForgeAnswer> write;
    std::string expected;
    std::size_t requests;
  };
  const std::vector<Case> cases{
      {"merged since", true, json_answer(200, merge_request("merged")), std::nullopt, std::nullopt, R"("not_open")", 1},
      {"a head that moved since", true,
       json_answer(200, R"({"iid":3,"web_url":"https://gitlab.test/grp/sub/app/-/merge_requests/3","state":"opened",)"
                        R"("sha":"89abcdef0123456789abcdef0123456789abcdef"})"),
       std::nullopt, std::nullopt, R"("head_changed")", 1},
      {"still checking", true, json_answer(200, merge_request("opened", "checking")), std::nullopt, std::nullopt,
       R"("processing")", 1},
      {"approved already", true, json_answer(200, merge_request()), json_answer(200, has_approved), std::nullopt,
       R"("not_allowed")", 2},
      {"withdrawing without an approval", false, json_answer(200, merge_request()), json_answer(200, may_approve),
       std::nullopt, R"("not_allowed")", 2},
      {"no right to approve given", true, json_answer(200, merge_request()),
       json_answer(200, R"({"approved_by":[],"user_has_approved":false})"), std::nullopt, R"("not_allowed")", 2},
      {"an unreadable approver", true, json_answer(200, merge_request()),
       json_answer(200, R"({"approved_by":[{"name":"x"}],"user_has_approved":false,"user_can_approve":true})"),
       std::nullopt, R"("unavailable")", 2},
      {"a read 401", true, json_answer(401, "{}"), std::nullopt, std::nullopt, R"("authentication")", 1},
      {"a read answered with a page", true, test_support::html_page(200), std::nullopt, std::nullopt, R"("failed")", 1},
      {"a write 409", true, json_answer(200, merge_request()), json_answer(200, may_approve), json_answer(409, "{}"),
       R"("head_changed")", 3},
      {"a write 429", true, json_answer(200, merge_request()), json_answer(200, may_approve), json_answer(429, "{}"),
       R"("failed")", 3},
      {"a write 401", true, json_answer(200, merge_request()), json_answer(200, may_approve), json_answer(401, "{}"),
       R"("authentication")", 3},
  };
  for (const Case& c : cases) {
    answers(c.target, c.approvals, c.write);
    EXPECT_EQ(outcome(set(approval(c.approve))), c.expected) << c.name;
    EXPECT_EQ(forge_.requests().size(), c.requests) << c.name;
  }
}

// Each of these inputs is refused before any request, as the empty request log at the end shows. A
// GitHub remote answers unavailable, and the GitLab refusals follow the input fields changed
// between calls.
TEST_F(ApprovalExchange, NothingIsSentForGithubOrABadInput) {
  PullRequestApprovalInput input = approval();
  input.account_login = "nobody";
  input.number = 0;
  EXPECT_EQ(outcome(set(input, ForgeKind::github)), R"("unavailable")");
  EXPECT_EQ(outcome(set(input)), R"("context_changed")");
  input.account_login = "octo";
  EXPECT_EQ(outcome(set(input)), R"("head_changed")");
  input.number = 3;
  input.head_oid = "ABC";
  EXPECT_EQ(outcome(set(input)), R"("head_changed")");
  EXPECT_TRUE(forge_.requests().empty());
}

}  // namespace

}  // namespace forge_approvals_test
