// The GitLab merge-request detail load against a fake GitLab on 127.0.0.1 over HTTPS: which
// requests it sends, which failures end it and which only empty a section, how the discussions
// are paged, and what a dropped load still does (nothing new).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "forge/detail.hpp"
#include "forge/gitlab_detail.hpp"
#include "forge/settings.hpp"
#include "http/client.hpp"
#include "model/forge.hpp"
#include "model/pull_request.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_forge.hpp"

namespace forge_gitlab_detail_load_test {

namespace {

using boost::json::parse;
using boost::json::value;
using test_support::FakeForge;
using test_support::ForgeAnswer;
using test_support::ForgeRequest;
using test_support::ForgeRoute;
using test_support::html_page;
using test_support::json_answer;

// The same token must reach every request in the private-token header; this is checked after the
// full load.
constexpr const char* token = "glpat-s3cr3t-detail-token";
// The merge request's sha. It becomes headOid in both the detail and its pull request.
constexpr const char* head = "1111111111111111111111111111111111111111";
// The project is addressed by its full path, with the slashes encoded as %2F.
constexpr const char* project_path = "/api/v4/projects/group%2Fsub%2Fapp";
constexpr const char* request_path = "/api/v4/projects/group%2Fsub%2Fapp/merge_requests/7";

// The head pipeline is spliced in raw so cases can pass null or malformed values. Its project_id
// 99 and id 55 name the jobs path, and its failed status becomes checks failing.
std::string merge_request(std::string_view pipeline = R"({"id": 55, "project_id": 99, "status": "failed"})") {
  // Doubled braces are fmt escapes for literal JSON braces. changes_count arrives as a string and
  // still gives changedFiles 3. not_approved gives reviewDecision review_required and a merge
  // blocked on review.
  return fmt::format(R"({{
    "iid": 7, "title": "Add parser", "web_url": "https://gitlab.test/group/sub/app/-/merge_requests/7",
    "state": "opened", "source_branch": "feat", "target_branch": "main", "sha": "{}",
    "description": "Body text", "author": {{"username": "ann"}}, "updated_at": "2024-05-01T10:00:00Z",
    "changes_count": "3", "detailed_merge_status": "not_approved", "user": {{"can_merge": true}},
    "reviewers": [{{"username": "bob"}}, {{"username": "cid"}}],
    "head_pipeline": {}
  }})",
                     head, pipeline);
}

// The second commit has no author or date, which reads as an empty author name and time and a null
// email.
constexpr const char* commits_page = R"([
  {"id": "c1", "parent_ids": [], "title": "one", "author_name": "Ann", "author_email": "ann@example.com",
   "committed_date": "2024-05-01T09:00:00Z"},
  {"id": "c2", "parent_ids": ["c1"], "title": "two"}
])";

// a.c has two added lines and one removed; b.c is new with mode 100644. The load rebuilds a git
// patch with diff --git headers from these entries.
constexpr const char* diffs_page = R"([
  {"old_path": "a.c", "new_path": "a.c", "diff": "@@ -1,2 +1,3 @@\n-x\n+y\n+z\n"},
  {"old_path": "b.c", "new_path": "b.c", "new_file": true, "b_mode": "100644", "diff": "@@ -0,0 +1 @@\n+w\n"}
])";

// The summary's 120 and 40 become additions and deletions. Its fileCount of 9 is not used:
// changedFiles stays 3 from changes_count.
constexpr const char* stats_answer =
    R"({"data": {"project": {"mergeRequests": {"nodes": [
      {"iid": "7", "diffStatsSummary": {"additions": 120, "deletions": 40, "fileCount": 9}}]}}}})";

// Both users in approved_by become reviewers with state approved. The one who was not requested is
// added after the requested ones.
constexpr const char* approvals_answer = R"({
  "approved": false, "approvals_required": 2, "approvals_left": 1, "user_has_approved": false,
  "user_can_approve": true, "approved_by": [{"user": {"username": "cid"}}, {"user": {"username": "dee"}}]
})";

// A failed job that allows failure reads as neutral, not failing. A job without web_url gets a
// null url.
constexpr const char* jobs_page = R"([
  {"name": "build", "stage": "test", "status": "success", "web_url": "https://gitlab.test/-/jobs/1"},
  {"name": "lint", "stage": "test", "status": "failed", "allow_failure": true}
])";

// Builds an individual discussion d<id> holding one note with id <id>; such notes become top-level
// comments.
std::string discussion(int id) {
  return fmt::format(R"({{"id": "d{0}", "individual_note": true, "notes": [{{"id": {0}, "body": "note {0}"}}]}})", id);
}

// d1 is an individual note and becomes a plain comment. t1 is a resolvable positioned note whose
// head_sha differs from the merge request's sha, and it reads as an outdated thread.
constexpr const char* discussions_page = R"([
  {"id": "d1", "individual_note": true, "notes": [{"id": 1, "body": "Nice", "author": {"username": "bob"}}]},
  {"id": "t1", "individual_note": false, "notes": [
    {"id": 2, "body": "Here?", "resolvable": true, "resolved": false,
     "position": {"new_path": "a.c", "new_line": 2, "head_sha": "2222222222222222222222222222222222222222"}}]}
])";

// Every endpoint the load asks starts with a good answer. A test then overrides only the path it
// is about, since a later route for the same path takes over.
class GitlabDetailLoad : public testing::Test {
 protected:
  GitlabDetailLoad() {
    remote_.remote = "origin";
    remote_.kind = model::ForgeKind::gitlab;
    remote_.host = "gitlab.test";
    remote_.owner = "group/sub";
    remote_.name = "app";
    remote_.web_url = "https://gitlab.test/group/sub/app";
    answer(request_path, json_answer(200, merge_request()));
    answer(fmt::format("{}/commits", request_path), json_answer(200, commits_page));
    answer(fmt::format("{}/diffs", request_path), json_answer(200, diffs_page));
    // Every GraphQL call shares one path, so this route is matched by the query text containing
    // diffStatsSummary.
    forge_.route({.method = "POST", .path = "/api/graphql", .graphql = "diffStatsSummary",
                  .answers = {json_answer(200, stats_answer)}});
    answer(fmt::format("{}/approvals", request_path), json_answer(200, approvals_answer));
    answer(project_path, json_answer(200, R"({"id": 99, "squash_option": "default_off"})"));
    answer("/api/v4/projects/99/pipelines/55/jobs", json_answer(200, jobs_page));
    answer(fmt::format("{}/discussions", request_path), json_answer(200, discussions_page));
  }

  // Routes one path to a single answer without naming a method; the GraphQL route names POST
  // itself.
  void answer(std::string path, ForgeAnswer answer) {
    forge_.route({.path = std::move(path), .answers = {std::move(answer)}});
  }

  // The client is wrapped in a shared_ptr with an empty owner, so the request points at the
  // fixture's client without owning or freeing it. block_on runs the load on the runtime and waits
  // for its result.
  std::expected<model::PullRequestDetail, forge::ForgeError> load(std::uint64_t number = 7) {
    auto request = std::make_shared<const forge::DetailRequest>(forge::DetailRequest{
        std::shared_ptr<const http::Client>(std::shared_ptr<void>(), &client_), settings_, remote_, token, number});
    return runtime_.block_on(forge::gitlab::pull_request_detail(runtime_, std::move(request)));
  }

  // Sorted, so the comparison does not depend on the order in which the requests reached the
  // forge.
  std::vector<std::string> paths_sent() const {
    std::vector<std::string> paths;
    for (const ForgeRequest& request : forge_.requests()) {
      std::string line = request.method + " " + request.path;
      if (!request.query.empty()) line += "?" + request.query;
      paths.push_back(std::move(line));
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  // A fake forge serving TLS. The client trusts its CA file, and connect_to sends the forge's
  // hostname to it, so urls and error messages keep the real hostname.
  FakeForge forge_{test_support::Tls{}};
  http::Client client_{{.extra_ca_file = forge_.ca_file(), .connect_to = {forge_.connect_to("gitlab.test")}}};
  forge::Settings settings_;
  model::ForgeRemote remote_;
  // Last: stopped first, so that no step still running outlives the client.
  runtime::Runtime runtime_{{.async_threads = 2, .blocking_threads = 4}};
};

TEST_F(GitlabDetailLoad, LoadsEverySectionWithOneRequestEach) {
  const auto detail = load();
  // The error is only read when the load failed, and ASSERT stops before *detail is read.
  ASSERT_TRUE(detail.has_value()) << detail.error().message();

  // Comparing the whole JSON catches any changed field. The serialized value is printed on
  // failure.
  const value got = model::to_json_value(*detail);
  // Note urls are the merge request's web_url plus #note_ and the note id. squash_option
  // default_off offers squash while keeping merge as the default method. The reviewers list the
  // two requested ones, then the extra approver, with both approvers marked approved.
  const value expected = parse(R"({
    "pullRequest": {"number": 7, "title": "Add parser", "url": "https://gitlab.test/group/sub/app/-/merge_requests/7",
      "state": "open", "draft": false, "headBranch": "feat", "headOid": "1111111111111111111111111111111111111111",
      "landedOid": null, "crossRepository": null, "baseBranch": "main", "author": "ann", "authorAvatarUrl": null,
      "checks": "failing", "reviewDecision": "review_required", "mergeable": null,
      "additions": 120, "deletions": 40, "changedFiles": 3, "updatedAt": "2024-05-01T10:00:00Z"},
    "body": "Body text",
    "commits": [
      {"oid": "c1", "parents": [], "subject": "one", "authorName": "Ann", "authorEmail": "ann@example.com",
       "time": "2024-05-01T09:00:00Z"},
      {"oid": "c2", "parents": ["c1"], "subject": "two", "authorName": "", "authorEmail": null, "time": ""}],
    "files": [
      {"path": "a.c", "originalPath": null, "kind": "modified", "additions": 2, "deletions": 1},
      {"path": "b.c", "originalPath": null, "kind": "added", "additions": 1, "deletions": 0}],
    "patch": "diff --git a/a.c b/a.c\n--- a/a.c\n+++ b/a.c\n@@ -1,2 +1,3 @@\n-x\n+y\n+z\ndiff --git a/b.c b/b.c\nnew file mode 100644\n--- /dev/null\n+++ b/b.c\n@@ -0,0 +1 @@\n+w\n",
    "headOid": "1111111111111111111111111111111111111111",
    "conversation": {
      "comments": [{"id": "1", "author": "bob", "authorAvatarUrl": null, "body": "Nice", "createdAt": "",
                    "url": "https://gitlab.test/group/sub/app/-/merge_requests/7#note_1", "system": false}],
      "reviews": [],
      "threads": [{"id": "t1", "path": "a.c", "line": 2, "side": "right", "resolved": false, "outdated": true,
                   "diffHunk": null, "incomplete": false, "comments": [
                     {"id": "2", "author": null, "authorAvatarUrl": null, "body": "Here?", "createdAt": "",
                      "url": "https://gitlab.test/group/sub/app/-/merge_requests/7#note_2", "system": false}]}],
      "incomplete": false, "unavailable": false},
    "approvals": {"approved": false, "approvalsRequired": 2, "approvalsLeft": 1, "approvedBy": ["cid", "dee"],
                  "viewerHasApproved": false, "viewerCanApprove": true},
    "checks": [
      {"name": "build", "group": "test", "state": "passing", "url": "https://gitlab.test/-/jobs/1",
       "description": null, "required": null},
      {"name": "lint", "group": "test", "state": "neutral", "url": null, "description": null, "required": null}],
    "checksTruncated": false,
    "reviewers": [
      {"login": "bob", "avatarUrl": null, "team": false, "isBot": null, "state": null},
      {"login": "cid", "avatarUrl": null, "team": false, "isBot": null, "state": "approved"},
      {"login": "dee", "avatarUrl": null, "team": false, "isBot": null, "state": "approved"}],
    "merge": {"methods": ["merge", "squash"], "defaultMethod": "merge", "viewerCanMerge": true, "blocked": "review"},
    "filesTruncated": false,
    "commitsTruncated": false,
    "patchUnavailable": false
  })");
  EXPECT_EQ(got, expected) << boost::json::serialize(got);

  // One request per section. List endpoints ask for 100 items per page, and discussions also name
  // page 1.
  EXPECT_EQ(paths_sent(), (std::vector<std::string>{
                              "GET /api/v4/projects/99/pipelines/55/jobs?per_page=100",
                              "GET /api/v4/projects/group%2Fsub%2Fapp",
                              "GET /api/v4/projects/group%2Fsub%2Fapp/merge_requests/7",
                              "GET /api/v4/projects/group%2Fsub%2Fapp/merge_requests/7/approvals",
                              "GET /api/v4/projects/group%2Fsub%2Fapp/merge_requests/7/commits?per_page=100",
                              "GET /api/v4/projects/group%2Fsub%2Fapp/merge_requests/7/diffs?per_page=100",
                              "GET /api/v4/projects/group%2Fsub%2Fapp/merge_requests/7/discussions?per_page=100&page=1",
                              "POST /api/graphql",
                          }));
  // Every request authenticates with the private-token header, and none sends an Authorization
  // header.
  for (const ForgeRequest& request : forge_.requests()) {
    EXPECT_EQ(request.header("private-token"), token) << request.path;
    EXPECT_FALSE(request.has_header("authorization")) << request.path;
  }
}

TEST_F(GitlabDetailLoad, APageOffTheForgesHostIsLeftOutWithTheNotesBuiltOnIt) {
  std::string hostile = merge_request();
  const std::string own = "https://gitlab.test/group/sub/app/-/merge_requests/7";
  // Userinfo is inserted before a different host, so the url still begins with the forge's name
  // while its host is elsewhere.
  hostile.replace(hostile.find(own), own.size(), "https://gitlab.test@evil.example/group/sub/app/-/merge_requests/7");
  answer(request_path, json_answer(200, hostile));
  // Job urls are not held to the forge's host, so a plain http url on another host survives.
  answer("/api/v4/projects/99/pipelines/55/jobs",
         json_answer(200, R"([{"name": "build", "status": "success", "web_url": "http://ci.example/jobs/1"}])"));
  auto request = std::make_shared<const forge::DetailRequest>(forge::DetailRequest{
      std::shared_ptr<const http::Client>(std::shared_ptr<void>(), &client_), settings_, remote_, token, 7});
  // This load goes through forge::pull_request_detail rather than the GitLab function the other
  // tests call, and it gives the same GitLab detail for this remote.
  const auto detail = runtime_.block_on(forge::pull_request_detail(runtime_, std::move(request)));
  ASSERT_TRUE(detail.has_value()) << detail.error().message();
  EXPECT_EQ(detail->pull_request.number, 7u);
  EXPECT_EQ(detail->pull_request.title, "Add parser");
  // The url is emptied while the rest of the pull request still loads. Note urls built on it
  // become absent as well.
  EXPECT_EQ(detail->pull_request.url, "");
  ASSERT_TRUE(detail->conversation);
  ASSERT_EQ(detail->conversation->comments.size(), 1u);
  EXPECT_EQ(detail->conversation->comments[0].url, std::nullopt);
  ASSERT_EQ(detail->conversation->threads.size(), 1u);
  EXPECT_EQ(detail->conversation->threads[0].comments.at(0).url, std::nullopt);
  // A job's page belongs to the CI service, wherever that runs.
  ASSERT_TRUE(detail->checks);
  EXPECT_EQ(detail->checks->at(0).url, "http://ci.example/jobs/1");
}

TEST_F(GitlabDetailLoad, TruncatedListsTakeLineCountsFromTheSummaryOnly) {
  // An x-next-page header announces more. The load records truncation without asking for the
  // further page, as the query check below confirms.
  answer(fmt::format("{}/commits", request_path), json_answer(200, commits_page, {{"x-next-page", "2"}}));
  answer(fmt::format("{}/diffs", request_path), json_answer(200, diffs_page, {{"x-next-page", "2"}}));
  auto detail = load();
  ASSERT_TRUE(detail.has_value()) << detail.error().message();
  EXPECT_EQ(detail->commits_truncated, true);
  EXPECT_EQ(detail->files_truncated, true);
  EXPECT_EQ(detail->pull_request.additions, 120u);
  EXPECT_EQ(detail->pull_request.deletions, 40u);
  for (const ForgeRequest& request : forge_.requests()) EXPECT_NE(request.query, "per_page=100&page=2");

  // Without the summary, an incomplete file list gives no counts at all rather than wrong ones.
  forge_.route({.method = "POST", .path = "/api/graphql", .answers = {html_page(502)}});
  detail = load();
  ASSERT_TRUE(detail.has_value()) << detail.error().message();
  EXPECT_EQ(detail->pull_request.additions, std::nullopt);
  EXPECT_EQ(detail->pull_request.deletions, std::nullopt);
  EXPECT_EQ(detail->pull_request.changed_files, 3u);
}

TEST_F(GitlabDetailLoad, CompleteFilesGiveSummedCountsWhenTheSummaryFails) {
  forge_.route({.method = "POST", .path = "/api/graphql", .answers = {json_answer(200, R"({"errors": []})")}});
  const auto detail = load();
  ASSERT_TRUE(detail.has_value()) << detail.error().message();
  // Summed from the complete diffs: a.c adds 2 and removes 1, and b.c adds 1, giving 3 and 1.
  EXPECT_EQ(detail->pull_request.additions, 3u);
  EXPECT_EQ(detail->pull_request.deletions, 1u);
  EXPECT_EQ(detail->pull_request.changed_files, 3u);
}

TEST_F(GitlabDetailLoad, FirstRequestsDecideWhetherThereIsADetail) {
  struct Case {
    const char* name;
    std::string path;
    ForgeAnswer answer;
    const char* message;
    std::string restore;  // the good answer of that path, for the next case
  };
  // A 404 reports the status with the body's message. A body with only iid and state is not read
  // as a merge request. A 401 on commits is a refused token. A connection closed without an answer
  // reads as an unreachable host.
  const std::vector<Case> cases = {
      {"merge request missing", request_path, json_answer(404, R"({"message": "404 Not found"})"),
       "gitlab.test returned HTTP 404: 404 Not found", merge_request()},
      {"not a merge request", request_path, json_answer(200, R"({"iid": 7, "state": "opened"})"),
       "Could not read the gitlab.test response: no merge request", merge_request()},
      {"commits refused", fmt::format("{}/commits", request_path), json_answer(401, R"({"message": "401"})"),
       "The token for gitlab.test was refused. Add the account again.", commits_page},
      {"diffs unreachable", fmt::format("{}/diffs", request_path), ForgeAnswer{.close_without_answer = true},
       "gitlab.test could not be reached.", diffs_page},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so the check below sees only this case's requests.
    forge_.clear_requests();
    answer(c.path, c.answer);
    const auto detail = load();
    ASSERT_FALSE(detail.has_value()) << c.name;
    EXPECT_EQ(detail.error().message(), c.message) << c.name;
    // Nothing after the failing request is asked.
    for (const ForgeRequest& request : forge_.requests())
      EXPECT_THAT(request.path, testing::Not(testing::AnyOf(testing::HasSubstr("approvals"), testing::EndsWith("graphql"))))
          << c.name;
    // Restores the good answer, so the next case fails only at its own path.
    answer(c.path, json_answer(200, c.restore));
  }
}

TEST_F(GitlabDetailLoad, ARefusedTokenOnAnyLaterLoadEndsTheLoad) {
  for (const std::string& path :
       {fmt::format("{}/approvals", request_path), std::string(project_path),
        std::string("/api/v4/projects/99/pipelines/55/jobs"), fmt::format("{}/discussions", request_path)}) {
    // Unlike other failures on these paths, a 401 ends the whole load instead of emptying one
    // section.
    forge_.route({.path = path, .answers = {json_answer(401, R"({"message": "401 Unauthorized"})")}});
    const auto detail = load();
    ASSERT_FALSE(detail.has_value()) << path;
    EXPECT_EQ(detail.error().kind(), forge::ForgeError::Kind::TokenRefused) << path;
    EXPECT_EQ(detail.error().host(), "gitlab.test") << path;
    // The restoring body is not a full answer for that path, but it is a 200. So in the next
    // iteration only the newly routed path answers 401.
    forge_.route({.path = path, .answers = {json_answer(200, R"({"restored": true})")}});
  }
}

TEST_F(GitlabDetailLoad, OtherLaterFailuresOnlyEmptyTheirSections) {
  answer(fmt::format("{}/approvals", request_path), html_page(502));
  answer(project_path, json_answer(403, R"({"message": "403 Forbidden"})"));
  answer("/api/v4/projects/99/pipelines/55/jobs", json_answer(200, R"({"jobs": []})"));
  answer(fmt::format("{}/discussions", request_path), json_answer(500, R"({"message": "500"})"));
  const auto detail = load();
  ASSERT_TRUE(detail.has_value()) << detail.error().message();
  // Without approvals there is no review decision either.
  EXPECT_EQ(detail->approvals, std::nullopt);
  EXPECT_EQ(detail->pull_request.review_decision, std::nullopt);
  ASSERT_TRUE(detail->reviewers.has_value());
  EXPECT_EQ(detail->reviewers->size(), 2u);  // the requested ones only
  // A forbidden project read drops the squash option, leaving only merge. viewerCanMerge and the
  // review block still come from the merge request itself.
  EXPECT_EQ(model::to_json(*detail->merge),
            R"({"methods":["merge"],"defaultMethod":"merge","viewerCanMerge":true,"blocked":"review"})");
  // A jobs answer that is an object rather than a list leaves both the checks and their truncation
  // unknown.
  EXPECT_EQ(detail->checks, std::nullopt);
  EXPECT_EQ(detail->checks_truncated, std::nullopt);
  // Failed discussions give an empty conversation marked unavailable rather than incomplete.
  EXPECT_EQ(model::to_json(*detail->conversation),
            R"({"comments":[],"reviews":[],"threads":[],"incomplete":false,"unavailable":true})");
}

TEST_F(GitlabDetailLoad, HeadPipelineDecidesWhetherJobsAreAsked) {
  struct Case {
    const char* pipeline;
    bool checks_known;
  };
  // A null head pipeline means there are no checks, so the list is known and empty. A pipeline
  // without a usable project_id, or one that is not an object, leaves the checks unknown. In no
  // case are jobs asked.
  const Case cases[] = {
      {"null", true},
      {R"({"id": 55})", false},
      {R"({"id": 55, "project_id": -1})", false},
      {R"("55")", false},
  };
  for (const Case& c : cases) {
    answer(request_path, json_answer(200, merge_request(c.pipeline)));
    // Cleared after routing, so the jobs check sees only this case's load.
    forge_.clear_requests();
    const auto detail = load();
    ASSERT_TRUE(detail.has_value()) << detail.error().message();
    if (c.checks_known) {
      ASSERT_TRUE(detail->checks.has_value()) << c.pipeline;
      EXPECT_TRUE(detail->checks->empty()) << c.pipeline;
      EXPECT_EQ(detail->checks_truncated, false) << c.pipeline;
    } else {
      EXPECT_EQ(detail->checks, std::nullopt) << c.pipeline;
      EXPECT_EQ(detail->checks_truncated, std::nullopt) << c.pipeline;
    }
    for (const ForgeRequest& request : forge_.requests()) EXPECT_THAT(request.path, testing::Not(testing::HasSubstr("jobs")));
  }
}

TEST_F(GitlabDetailLoad, ChecksReportASecondPageOfJobsWithoutReadingIt) {
  // The jobs on the first page are kept, and the announced second page only sets checks_truncated.
  answer("/api/v4/projects/99/pipelines/55/jobs", json_answer(200, jobs_page, {{"x-next-page", "2"}}));
  const auto detail = load();
  ASSERT_TRUE(detail.has_value()) << detail.error().message();
  EXPECT_EQ(detail->checks_truncated, true);
  EXPECT_EQ(detail->checks->size(), 2u);
}

// ---- Discussions ----

class GitlabDiscussions : public GitlabDetailLoad {
 protected:
  std::expected<forge::gitlab::DiscussionList, forge::ForgeError> read() {
    // Calls the discussion pager directly with the discussions base url, the host used in its
    // error messages, and the token.
    return forge::gitlab::discussions(client_, fmt::format("https://gitlab.test{}", request_path), "gitlab.test",
                                      token);
  }

  // Page n holds discussion n and announces page n + 1 up to `last`.
  void pages(int last) {
    forge_.route({.path = fmt::format("{}/discussions", request_path),
                  .handler = [last](const ForgeRequest& request) {
                    // A request without a page parameter counts as page 0.
                    int page = 0;
                    for (const auto& [name, v] : request.query_parameters)
                      if (name == "page") page = std::stoi(v);
                    test_support::HeaderList headers;
                    // The last page sends no x-next-page, which ends the paging.
                    if (page < last) headers.emplace_back("x-next-page", std::to_string(page + 1));
                    return json_answer(200, "[" + discussion(page) + "]", headers);
                  }});
  }

  std::vector<std::string> pages_asked() const {
    std::vector<std::string> asked;
    // Kept in arrival order, unsorted, because the pages are asked one after another.
    for (const ForgeRequest& request : forge_.requests()) asked.push_back(request.query);
    return asked;
  }
};

TEST_F(GitlabDiscussions, FollowsPageNumbersUpToTenPages) {
  pages(3);
  auto list = read();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  EXPECT_EQ(list->discussions.size(), 3u);
  EXPECT_TRUE(list->complete);
  EXPECT_EQ(pages_asked(), (std::vector<std::string>{"per_page=100&page=1", "per_page=100&page=2",
                                                     "per_page=100&page=3"}));

  forge_.clear_requests();
  // With 11 pages announced, reading stops after ten requests and marks the list incomplete,
  // keeping d10 last.
  pages(11);
  list = read();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  EXPECT_EQ(list->discussions.size(), 10u);
  EXPECT_FALSE(list->complete);
  EXPECT_EQ(forge_.requests().size(), 10u);
  EXPECT_EQ(list->discussions.back().at("id"), value("d10"));

  forge_.clear_requests();
  // Exactly ten pages with no further one announced read as complete, so reaching the limit is not
  // itself taken as truncation.
  pages(10);
  list = read();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  EXPECT_EQ(list->discussions.size(), 10u);
  EXPECT_TRUE(list->complete);
}

TEST_F(GitlabDiscussions, AKeysetTokenIsNotFollowed) {
  // A link header with a page_token next link but no x-next-page is not followed, and the single
  // page read is marked incomplete.
  answer(fmt::format("{}/discussions", request_path),
         json_answer(200, "[" + discussion(1) + "]",
                     {{"link", fmt::format("<https://gitlab.test{}/discussions?page_token=abc&per_page=100>; "
                                           "rel=\"next\"",
                                           request_path)}}));
  const auto list = read();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  EXPECT_EQ(list->discussions.size(), 1u);
  EXPECT_FALSE(list->complete);
  EXPECT_EQ(forge_.requests().size(), 1u);
}

TEST_F(GitlabDiscussions, ALaterFailureKeepsWhatWasRead) {
  const std::string path = fmt::format("{}/discussions", request_path);
  // The second page's 502 does not fail the read once discussions were collected; the two read are
  // kept and the list is incomplete.
  forge_.route({.path = path,
                .answers = {json_answer(200, "[" + discussion(1) + "," + discussion(2) + "]", {{"x-next-page", "2"}}),
                            html_page(502)}});
  const auto list = read();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  EXPECT_EQ(list->discussions.size(), 2u);
  EXPECT_FALSE(list->complete);
}

TEST_F(GitlabDiscussions, FailsWhenNothingWasCollected) {
  const std::string path = fmt::format("{}/discussions", request_path);
  struct Case {
    const char* name;
    std::vector<ForgeAnswer> answers;
    const char* message;
  };
  // An empty first page counts as nothing collected, so a failing second page fails the read. A
  // later page that is not a list fails it even after discussions were read.
  const std::vector<Case> cases = {
      {"first page fails", {html_page(502)}, "gitlab.test returned HTTP 502."},
      {"empty first page, then a failure",
       {json_answer(200, "[]", {{"x-next-page", "2"}}), json_answer(500, R"({"message": "boom"})")},
       "gitlab.test returned HTTP 500: boom"},
      {"not a list", {json_answer(200, R"({"message": "x"})")}, "Could not read the gitlab.test response: no discussion list"},
      {"a later page is not a list",
       {json_answer(200, "[" + discussion(1) + "]", {{"x-next-page", "2"}}), json_answer(200, "{}")},
       "Could not read the gitlab.test response: no discussion list"},
  };
  for (const Case& c : cases) {
    forge_.route({.path = path, .answers = c.answers});
    const auto list = read();
    ASSERT_FALSE(list.has_value()) << c.name;
    EXPECT_EQ(list.error().message(), c.message) << c.name;
  }
  // A refused token after the first page is not absorbed either.
  forge_.route({.path = path, .answers = {json_answer(200, "[" + discussion(1) + "]", {{"x-next-page", "2"}}),
                                          json_answer(401, "{}")}});
  // A 401 after a good page fails the read with TokenRefused instead of keeping the first page.
  const auto list = read();
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().kind(), forge::ForgeError::Kind::TokenRefused);
}

TEST_F(GitlabDetailLoad, ElevenAnnouncedDiscussionPagesShowTenAndAnIncompleteConversation) {
  // The handler always announces a next page, so only the ten-page limit stops the paging. The ten
  // single-note discussions become ten comments in a conversation marked incomplete.
  forge_.route({.path = fmt::format("{}/discussions", request_path), .handler = [](const ForgeRequest& request) {
                  int page = 0;
                  for (const auto& [name, v] : request.query_parameters)
                    if (name == "page") page = std::stoi(v);
                  return json_answer(200, "[" + discussion(page) + "]", {{"x-next-page", std::to_string(page + 1)}});
                }});
  const auto detail = load();
  ASSERT_TRUE(detail.has_value()) << detail.error().message();
  EXPECT_EQ(detail->conversation->comments.size(), 10u);
  EXPECT_TRUE(detail->conversation->incomplete);
  EXPECT_FALSE(detail->conversation->unavailable);
}

// ---- A dropped load ----

// The load started on a runtime with one blocking thread and dropped (its task cancelled) while
// some of its requests are held by the forge.
class DroppedGitlabDetailLoad : public GitlabDetailLoad {
 protected:
  // The threads of this process now.
  static std::size_t threads() {
    // Counts the entries of /proc/self/task, one per thread on Linux, so a step left running after
    // the drop shows up as an extra thread.
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
  }

  void hold(std::string path, std::string body) {
    // The answer is delayed by held_for, so the load is still waiting on it when it is dropped.
    ForgeAnswer held = json_answer(200, std::move(body));
    held.delay = held_for;
    answer(std::move(path), std::move(held));
  }

  void start() {
    auto request = std::make_shared<const forge::DetailRequest>(forge::DetailRequest{
        std::shared_ptr<const http::Client>(std::shared_ptr<void>(), &client_), settings_, remote_, token, 7});
    auto task = [](runtime::Runtime& runtime, std::shared_ptr<const forge::DetailRequest> request)
        -> boost::asio::awaitable<void> {
      // Runs the GitLab load on the runtime with one blocking thread, while the coroutine itself
      // runs on the strand.
      auto loading = forge::gitlab::pull_request_detail(runtime, std::move(request));
      auto loaded = co_await std::move(loading);
      // Reached only if the load finishes instead of being cancelled.
      ADD_FAILURE() << "the load ended on its own: " << (loaded ? "a detail" : loaded.error().message());
    };
    // bind_cancellation_slot lets signal_ cancel the spawned coroutine, and use_future makes done_
    // report how it ended.
    done_ = boost::asio::co_spawn(strand_, task(one_thread_, std::move(request)),
                                  boost::asio::bind_cancellation_slot(signal_.slot(), boost::asio::use_future));
  }

  void wait_for_requests(std::size_t count) const {
    // Polls every 5 ms for at most 10 seconds; the assert then fails if the count was not reached.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (forge_.requests().size() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(forge_.requests().size(), count);
  }

  // Cancels the load on its strand; true when it ended well before the held answers come.
  bool drop() {
    // The signal is emitted from inside the strand the task runs on, so it does not race with the
    // task's use of the slot. get waits until it has been emitted.
    boost::asio::post(strand_, boost::asio::use_future([this] {
                        signal_.emit(boost::asio::cancellation_type::terminal);
                      })).get();
    // Waiting half of held_for means that an end within 400 ms shows the load did not wait for the
    // 800 ms held answer.
    return done_.wait_for(held_for / 2) == std::future_status::ready;
  }

  static constexpr std::chrono::milliseconds held_for{800};
  runtime::Runtime one_thread_{{.async_threads = 2, .blocking_threads = 1}};
  // A strand on the one-thread runtime's executor; start and drop both go through it.
  boost::asio::strand<boost::asio::any_io_executor> strand_ = boost::asio::make_strand(one_thread_.executor());
  boost::asio::cancellation_signal signal_;
  std::future<void> done_;
};

TEST_F(DroppedGitlabDetailLoad, SendsNoFurtherRequestAndLeavesNoThreadBehind) {
  hold(fmt::format("{}/approvals", request_path), approvals_answer);
  // Counted before start, so threads the load creates and leaves running would show as a
  // difference.
  const std::size_t before = threads();
  start();
  // The merge request, its commits and diffs, the line counts, then the approvals, held.
  wait_for_requests(5);
  ASSERT_TRUE(drop());
  // The terminal cancellation ends the coroutine with an error that the future rethrows as
  // system_error.
  EXPECT_THROW(done_.get(), boost::system::system_error);
  EXPECT_EQ(threads(), before);

  // Waits past the held answer's arrival plus a margin. The count staying at five shows nothing
  // after the approvals is sent once the load is dropped.
  std::this_thread::sleep_for(held_for + std::chrono::milliseconds(400));
  EXPECT_EQ(forge_.requests().size(), 5u) << testing::PrintToString(paths_sent());
  EXPECT_EQ(threads(), before);
}

TEST_F(DroppedGitlabDetailLoad, StepsWaitingForThePoolNeverStart) {
  // The project, the jobs and the discussions go to the one blocking thread one at a time.
  hold(project_path, R"({"id": 99, "squash_option": "default_off"})");
  hold("/api/v4/projects/99/pipelines/55/jobs", jobs_page);
  hold(fmt::format("{}/discussions", request_path), discussions_page);
  const std::size_t before = threads();
  start();
  // Six requests: the merge request, commits, diffs, summary and approvals, then the first of the
  // three held steps. The other two wait for the one blocking thread.
  wait_for_requests(6);
  ASSERT_TRUE(drop());
  EXPECT_THROW(done_.get(), boost::system::system_error);
  EXPECT_EQ(threads(), before);

  // Two held periods plus a margin, long enough for the queued steps to have run had they started.
  // The count staying at six shows they never did.
  std::this_thread::sleep_for(2 * held_for + std::chrono::milliseconds(400));
  EXPECT_EQ(forge_.requests().size(), 6u) << testing::PrintToString(paths_sent());
}

}  // namespace

}  // namespace forge_gitlab_detail_load_test
