// The GitHub pull-request detail: the exact query texts, and each reader over small fixtures.

#include "forge/github_detail.hpp"

#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "forge/pull_request_print.hpp"

namespace forge_github_detail_test {

namespace {

using model::ChangeKind;
using model::CheckState;
using model::FileViewedState;
using model::MergeBlockReason;
using model::MergeMethod;
using model::PullRequestCheck;
using model::PullRequestReviewer;
using model::ReviewState;

using boost::json::parse;

// The record fields at the head of the detail query's pullRequest selection; the expected detail
// text below splices them in before the detail-only members.
constexpr std::string_view fields =
    "number title url state isDraft headRefName headRefOid mergeCommit { oid } isCrossRepository baseRefName "
    "reviewDecision updatedAt mergeable additions deletions changedFiles author { login avatarUrl(size: 80) } "
    "lastCommit: commits(last: 1) { nodes { commit { statusCheckRollup { state } } } }";

// Whole texts are compared, so even a changed space fails here. The conversation tests route by
// fragments of these texts ("mergeCommitAllowed", "statusCheckRollup { contexts",
// "PullRequestReviewThread"), and those fragments must stay in them too.
TEST(GithubDetailQueries, ExactTexts) {
  // One request reads up to 100 commits, each with up to 100 parents, and up to 100 files;
  // pageInfo tells the readers whether more were left behind.
  EXPECT_EQ(forge::github::detail_query(),
            "query($owner: String!, $name: String!, $number: Int!) { repository(owner: $owner, name: $name) { "
            "pullRequest(number: $number) { " + std::string(fields) +
                " body headRefOid headRepository { owner { login } name } commits(first: 100) { pageInfo { "
                "hasNextPage endCursor } nodes { commit { oid messageHeadline parents(first: 100) { pageInfo { "
                "hasNextPage } nodes { oid } } author { name email date } } } } files(first: 100) { pageInfo { "
                "hasNextPage endCursor } nodes { path additions deletions changeType viewerViewedState } } } } }");
  EXPECT_EQ(forge::github::merge_info_query(),
            "query($owner: String!, $name: String!, $number: Int!) { repository(owner: $owner, name: $name) { "
            "mergeCommitAllowed squashMergeAllowed rebaseMergeAllowed viewerPermission viewerDefaultMergeMethod "
            "pullRequest(number: $number) { mergeStateStatus } } }");
  // A requested reviewer is one of four types, and only a Team is asked for a name instead of a
  // login; both lists stop at 25.
  EXPECT_EQ(forge::github::reviewers_query(),
            "query($owner: String!, $name: String!, $number: Int!) { repository(owner: $owner, name: $name) { "
            "pullRequest(number: $number) { reviewRequests(first: 25) { nodes { requestedReviewer { __typename ... on "
            "User { login avatarUrl(size: 80) } ... on Bot { login avatarUrl(size: 80) } ... on Mannequin { login "
            "avatarUrl(size: 80) } ... on Team { name } } } } latestReviews(first: 25) { nodes { state author { login "
            "avatarUrl(size: 80) __typename } } } } } }");
  // Only the last commit's rollup is read, up to 100 contexts. isRequired takes the pull request
  // number, so the query reuses $number.
  EXPECT_EQ(forge::github::checks_query(),
            "query($owner: String!, $name: String!, $number: Int!) { repository(owner: $owner, name: $name) { "
            "pullRequest(number: $number) { commits(last: 1) { nodes { commit { statusCheckRollup { contexts(first: "
            "100) { pageInfo { hasNextPage } nodes { __typename ... on CheckRun { name status conclusion detailsUrl "
            "isRequired(pullRequestNumber: $number) checkSuite { workflowRun { workflow { name } } } } ... on "
            "StatusContext { context state targetUrl description isRequired(pullRequestNumber: $number) } } } } } } } "
            "} } }");
  // $id names the thread node and $after the cursor to continue from; the answer's shape is the
  // one thread_page in the conversation tests fakes.
  EXPECT_EQ(forge::github::thread_comments_query(),
            "query($id: ID!, $after: String) { node(id: $id) { ... on PullRequestReviewThread { comments(first: 100, "
            "after: $after) { pageInfo { hasNextPage endCursor } nodes { id body createdAt url author { login "
            "avatarUrl(size: 80) __typename } diffHunk } } } } }");
}

// Every answer starts with number, title, url, state and headRefName, which the record needs (see
// the failures below). `request_members` is appended raw, so it has to start with a comma.
std::string detail_answer(std::string_view request_members) {
  return R"({"data":{"repository":{"pullRequest":{"number":7,"title":"Add","url":"https://gh.test/o/r/pull/7",)"
         R"("state":"OPEN","headRefName":"feat")" +
         std::string(request_members) + "}}}}";
}

// Of the five commit nodes, two are kept. The one without an oid, the one whose commit is a string
// and the one without the commit wrapper are dropped. Of the three files, the one without a path
// is dropped, while an empty path is kept.
TEST(GithubDetail, ReadsTheRecordBodyCommitsAndFiles) {
  const auto detail = forge::github::parse_detail(parse(detail_answer(
      R"(,"body":"Why","headRefOid":"abc",)"
      R"("commits":{"pageInfo":{"hasNextPage":true,"endCursor":"x"},"nodes":[)"
      R"({"commit":{"oid":"c1","messageHeadline":"First","parents":{"pageInfo":{"hasNextPage":false},"nodes":[]},)"
      R"("author":{"name":"Ana","email":"ana@example.com","date":"2024-05-01T10:00:00+02:00"}}},)"
      R"({"commit":{"messageHeadline":"no oid"}},{"commit":"c3"},{"oid":"c4"},)"
      R"({"commit":{"oid":"c5","parents":{"pageInfo":{"hasNextPage":false},"nodes":[{"oid":"c1"},{"oid":"c0"}]},"author":{"email":""}}}]},)"
      R"("files":{"pageInfo":{"hasNextPage":false},"nodes":[{"path":"a.txt","changeType":"ADDED","additions":3,"deletions":0},)"
      R"({"additions":1},{"path":"","changeType":"RENAMED"}]})")));
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->pull_request.number, 7u);
  EXPECT_EQ(detail->body, "Why");
  EXPECT_EQ(detail->head_oid, "abc");
  ASSERT_EQ(detail->commits.size(), 2u);
  EXPECT_EQ(detail->commits[0], (model::PullRequestCommit{.oid = "c1",
                                                          .parents = std::vector<std::string>{},
                                                          .subject = "First",
                                                          .author_name = "Ana",
                                                          .author_email = "ana@example.com",
                                                          .time = "2024-05-01T10:00:00+02:00"}));
  EXPECT_EQ(detail->commits[1].parents, (std::vector<std::string>{"c1", "c0"}));
  // An empty author email reads as no email, not as an empty one.
  EXPECT_EQ(detail->commits[1].author_email, std::nullopt);
  ASSERT_EQ(detail->files.size(), 2u);
  EXPECT_EQ(detail->files[1].kind, ChangeKind::renamed);
  // hasNextPage true marks the commits truncated even though only five nodes came.
  EXPECT_EQ(detail->commits_truncated, true);
  EXPECT_EQ(detail->files_truncated, false);
  // Left for the other loads.
  EXPECT_EQ(detail->patch, "");
  EXPECT_FALSE(detail->patch_unavailable || detail->conversation || detail->approvals || detail->checks ||
               detail->checks_truncated || detail->reviewers || detail->merge);
}

// Sections degrade one by one. Commits whose nodes are not an array, null files and a numeric body
// all read as empty. A missing pageInfo leaves the truncation unknown (nullopt), which is not the
// same as false.
TEST(GithubDetail, DegradesSectionsButNeedsTheRecord) {
  const auto bare = forge::github::parse_detail(parse(detail_answer(R"(,"commits":{"nodes":{}},"files":null,"body":3)")));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->commits.empty());
  EXPECT_TRUE(bare->files.empty());
  EXPECT_EQ(bare->body, "");
  EXPECT_EQ(bare->head_oid, std::nullopt);
  EXPECT_EQ(bare->commits_truncated, std::nullopt);
  EXPECT_EQ(bare->files_truncated, std::nullopt);

  // The record itself has no fallback. A null pull request or repository, an errors-only answer,
  // an unknown state word and a missing url each fail the whole read.
  for (const std::string& answer :
       {std::string(R"({"data":{"repository":{"pullRequest":null}}})"), std::string(R"({"data":{"repository":null}})"),
        std::string(R"({"data":null,"errors":[{"type":"NOT_FOUND"}]})"),
        // The record's own rules: a state it does not know, no address.
        std::string(R"({"data":{"repository":{"pullRequest":{"number":7,"url":"u","state":"OPENED","headRefName":"f"}}}})"),
        std::string(R"({"data":{"repository":{"pullRequest":{"number":7,"state":"OPEN","headRefName":"f"}}}})")})
    EXPECT_FALSE(forge::github::parse_detail(parse(answer))) << answer;
}

// 100 nodes fit. 101 or 5000 keep the first 100 and are marked truncated even though hasNextPage
// is false, so the count alone can set the flag.
TEST(GithubDetail, MoreThanTheHundredAskedForIsCutAndSaidSo) {
  const auto list_of = [](std::string_view node, int count) {
    std::string nodes;
    for (int i = 0; i < count; ++i) nodes += (i ? "," : "") + std::string(node);
    return "[" + nodes + "]";
  };
  // The subject carries an escape, a bell and a right-to-left override. The expected subject shows
  // each of them removed, while the printable text between them stays.
  const std::string commit = R"({"commit":{"oid":"c1","messageHeadline":"Add\u001b]0;x\u0007 it\u202e"}})";
  const std::string file = R"({"path":"a.txt","additions":1,"deletions":0})";
  struct Case {
    int count;
    std::size_t kept;
    bool truncated;
  };
  for (const Case c : {Case{100, 100, false}, Case{101, 100, true}, Case{5000, 100, true}}) {
    const auto detail = forge::github::parse_detail(parse(detail_answer(
        R"(,"commits":{"pageInfo":{"hasNextPage":false},"nodes":)" + list_of(commit, c.count) +
        R"(},"files":{"pageInfo":{"hasNextPage":false},"nodes":)" + list_of(file, c.count) + "}")));
    ASSERT_TRUE(detail) << c.count;
    EXPECT_EQ(detail->commits.size(), c.kept) << c.count;
    EXPECT_EQ(detail->files.size(), c.kept) << c.count;
    EXPECT_EQ(detail->commits_truncated, c.truncated) << c.count;
    EXPECT_EQ(detail->files_truncated, c.truncated) << c.count;
    EXPECT_EQ(detail->commits.front().subject, "Add]0;x it") << c.count;
  }
}

// A parents list is read whole or not at all. An empty list gives an empty vector, not nullopt.
// More pages, a null oid, a missing hasNextPage, missing nodes or a null value all give nullopt,
// and in every one of these cases the commit is still kept.
TEST(GithubDetail, ParentsAreAllOrNothing) {
  std::string hundred_one;
  for (int i = 0; i < 101; ++i) hundred_one += std::string(i ? "," : "") + R"({"oid":"p)" + std::to_string(i) + R"("})";
  struct Case {
    std::string parents;
    std::optional<std::vector<std::string>> read;
  };
  const Case cases[] = {
      {R"({"pageInfo":{"hasNextPage":false},"nodes":[]})", std::vector<std::string>{}},
      {R"({"pageInfo":{"hasNextPage":false},"nodes":[{"oid":"p"}]})", std::vector<std::string>{"p"}},
      {R"({"pageInfo":{"hasNextPage":true},"nodes":[)" + hundred_one + "]}", std::nullopt},
      {R"({"pageInfo":{"hasNextPage":false},"nodes":[{"oid":"p"},{"oid":null}]})", std::nullopt},
      {R"({"pageInfo":{},"nodes":[{"oid":"p"}]})", std::nullopt},
      {R"({"pageInfo":{"hasNextPage":false}})", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto commit = forge::github::parse_commit(parse(R"({"oid":"c","parents":)" + c.parents + "}"));
    ASSERT_TRUE(commit) << c.parents;
    EXPECT_EQ(commit->parents, c.read) << c.parents;
  }
  // A non-string oid is the one case here that fails the commit itself.
  EXPECT_FALSE(forge::github::parse_commit(parse(R"({"oid":1})")));
}

// Viewed states are matched in upper case only, so "viewed" reads as none. CHANGED maps to
// type_changed, and an unknown or non-string changeType falls back to modified. Counts that are
// negative, fractional or strings read as 0, and 5000000000 clamps to 4294967295, the largest
// uint32.
TEST(GithubDetail, FileKindsCountsAndViewedMarks) {
  struct Case {
    std::string node;
    ChangeKind kind;
    std::uint32_t additions;
    std::uint32_t deletions;
    std::optional<FileViewedState> viewed;
  };
  const Case cases[] = {
      {R"({"path":"a","changeType":"ADDED","additions":1,"deletions":2,"viewerViewedState":"VIEWED"})", ChangeKind::added,
       1, 2, FileViewedState::viewed},
      {R"({"path":"a","changeType":"DELETED","viewerViewedState":"UNVIEWED"})", ChangeKind::deleted, 0, 0,
       FileViewedState::unviewed},
      {R"({"path":"a","changeType":"COPIED","viewerViewedState":"DISMISSED"})", ChangeKind::copied, 0, 0,
       FileViewedState::dismissed},
      {R"({"path":"a","changeType":"CHANGED","viewerViewedState":"viewed"})", ChangeKind::type_changed, 0, 0,
       std::nullopt},
      {R"({"path":"a","changeType":"MODIFIED"})", ChangeKind::modified, 0, 0, std::nullopt},
      {R"({"path":"a","changeType":"SOMETHING","additions":-1,"deletions":1.5})", ChangeKind::modified, 0, 0,
       std::nullopt},
      {R"({"path":"a","changeType":3,"additions":5000000000,"deletions":"4"})", ChangeKind::modified, 4294967295u, 0,
       std::nullopt},
  };
  for (const Case& c : cases) {
    const auto file = forge::github::parse_file(parse(c.node));
    ASSERT_TRUE(file) << c.node;
    EXPECT_EQ(file->kind, c.kind) << c.node;
    EXPECT_EQ(file->additions, c.additions) << c.node;
    EXPECT_EQ(file->deletions, c.deletions) << c.node;
    EXPECT_EQ(file->viewed_state, c.viewed) << c.node;
    // The query asks for no previous path, so no file read here has one.
    EXPECT_EQ(file->original_path, std::nullopt);
  }
  // A null or missing path, or a node that is not an object, fails the file.
  for (const char* node : {R"({"path":null})", R"({"changeType":"ADDED"})", R"("a")"})
    EXPECT_FALSE(forge::github::parse_file(parse(node))) << node;
}

// Puts `members` directly under data.repository, beside the pullRequest member that the merge
// query nests.
std::string merge_answer(std::string_view members) {
  return R"({"data":{"repository":{)" + std::string(members) + "}}}";
}

// Allowed methods are listed in the order merge, squash, rebase. The viewer's default is kept when
// it is allowed; otherwise the first allowed method stands in, and with none allowed there is no
// default. The third member follows viewerPermission: ADMIN, MAINTAIN and WRITE give true, TRIAGE
// and READ give false, and NONE or a missing permission give nullopt.
TEST(GithubMergeInfo, MethodsDefaultPermissionAndBlock) {
  struct Case {
    std::string members;
    model::PullRequestMergeInfo info;
  };
  // mergeStateStatus maps DIRTY to conflicts, BEHIND to behind, DRAFT to draft, BLOCKED to blocked
  // and UNKNOWN to checking. CLEAN, UNSTABLE and a null pull request give no block reason. The
  // string "true" does not count as allowed.
  const Case cases[] = {
      {R"("mergeCommitAllowed":true,"squashMergeAllowed":true,"rebaseMergeAllowed":true,"viewerDefaultMergeMethod":"REBASE",)"
       R"("viewerPermission":"ADMIN","pullRequest":{"mergeStateStatus":"DIRTY"})",
       {{MergeMethod::merge, MergeMethod::squash, MergeMethod::rebase}, MergeMethod::rebase, true,
        MergeBlockReason::conflicts}},
      // The viewer's default is not allowed here: the first allowed method stands in.
      {R"("mergeCommitAllowed":false,"squashMergeAllowed":true,"rebaseMergeAllowed":true,"viewerDefaultMergeMethod":"MERGE",)"
       R"("viewerPermission":"TRIAGE","pullRequest":{"mergeStateStatus":"CLEAN"})",
       {{MergeMethod::squash, MergeMethod::rebase}, MergeMethod::squash, false, std::nullopt}},
      {R"("mergeCommitAllowed":"true","rebaseMergeAllowed":true,"viewerPermission":"WRITE","pullRequest":{"mergeStateStatus":"BEHIND"})",
       {{MergeMethod::rebase}, MergeMethod::rebase, true, MergeBlockReason::behind}},
      {R"("viewerPermission":"READ","viewerDefaultMergeMethod":"SQUASH","pullRequest":{"mergeStateStatus":"DRAFT"})",
       {{}, std::nullopt, false, MergeBlockReason::draft}},
      {R"("squashMergeAllowed":true,"viewerPermission":"MAINTAIN","pullRequest":{"mergeStateStatus":"BLOCKED"})",
       {{MergeMethod::squash}, MergeMethod::squash, true, MergeBlockReason::blocked}},
      {R"("squashMergeAllowed":true,"viewerPermission":"NONE","pullRequest":{"mergeStateStatus":"UNKNOWN"})",
       {{MergeMethod::squash}, MergeMethod::squash, std::nullopt, MergeBlockReason::checking}},
      {R"("squashMergeAllowed":true,"pullRequest":{"mergeStateStatus":"UNSTABLE"})",
       {{MergeMethod::squash}, MergeMethod::squash, std::nullopt, std::nullopt}},
      {R"("squashMergeAllowed":true,"pullRequest":null)", {{MergeMethod::squash}, MergeMethod::squash, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    const auto info = forge::github::parse_merge_info(parse(merge_answer(c.members)));
    ASSERT_TRUE(info) << c.members;
    EXPECT_EQ(*info, c.info) << c.members;
  }
  // Only a missing or non-object repository, or no repository member at all, fails the read.
  for (const char* answer : {R"({"data":{"repository":null}})", R"({"data":{"repository":[]}})", R"({"data":{}})"})
    EXPECT_FALSE(forge::github::parse_merge_info(parse(answer))) << answer;
}

std::string reviewers_answer(std::string_view requests, std::string_view reviews) {
  return R"({"data":{"repository":{"pullRequest":{"reviewRequests":{"nodes":[)" + std::string(requests) +
         R"(]},"latestReviews":{"nodes":[)" + std::string(reviews) + "]}}}}}";
}

// Requested reviewers are deduplicated regardless of case, with users and teams kept apart: ANA
// folds into Ana, and Core into core. An empty team name or login, and a null or missing
// requestedReviewer, are dropped. An untyped reviewer with a login is kept.
TEST(GithubReviewers, RequestedThenReviewedEachPersonOnce) {
  const auto reviewers = forge::github::parse_reviewers(parse(reviewers_answer(
      R"({"requestedReviewer":{"__typename":"User","login":"Ana","avatarUrl":"https://avatars.gh.test/ana"}},)"
      R"({"requestedReviewer":{"__typename":"Team","name":"core"}},)"
      R"({"requestedReviewer":{"__typename":"User","login":"ANA"}},)"
      R"({"requestedReviewer":{"__typename":"Team","name":"Core"}},)"
      R"({"requestedReviewer":{"__typename":"Bot","login":"helper","avatarUrl":"http://avatars.gh.test/h"}},)"
      R"({"requestedReviewer":{"__typename":"Team","name":""}},)"
      R"({"requestedReviewer":{"__typename":"User","login":""}},)"
      R"({"requestedReviewer":null},{"other":1},)"
      R"({"requestedReviewer":{"login":"cy"}})",
      R"({"state":"APPROVED","author":{"login":"ana","avatarUrl":"https://avatars.gh.test/other","__typename":"User"}},)"
      R"({"state":"CHANGES_REQUESTED","author":{"login":"core","avatarUrl":"https://avatars.gh.test/core","__typename":"User"}},)"
      R"({"state":"COMMENTED","author":{"login":"helper","avatarUrl":"https://avatars.gh.test/h2","__typename":"Bot"}},)"
      R"({"state":"PENDING","author":{"login":"dee"}},)"
      R"({"state":"DISMISSED","author":{"login":""}},)"
      R"({"state":"DISMISSED","author":{"login":"eve","__typename":"Mannequin"}})")));
  ASSERT_TRUE(reviewers);
  // Requested reviewers come first in their order, then those seen only in reviews. The review by
  // ana fills Ana's state but keeps the requested spelling and avatar. helper's requested http
  // avatar is not kept, so the review's https one fills it. A PENDING review and an empty login
  // are dropped. The fourth member is true for a Bot, false for a User or Mannequin, and unset for
  // a team or an untyped reviewer.
  const std::vector<PullRequestReviewer> expected{
      {"Ana", "https://avatars.gh.test/ana", false, false, ReviewState::approved},
      {"core", std::nullopt, true, std::nullopt, std::nullopt},
      {"helper", "https://avatars.gh.test/h2", false, true, ReviewState::commented},
      {"cy", std::nullopt, false, std::nullopt, std::nullopt},
      // A person named like the requested team is not the team.
      {"core", "https://avatars.gh.test/core", false, false, ReviewState::changes_requested},
      {"eve", std::nullopt, false, false, ReviewState::dismissed},
  };
  EXPECT_EQ(*reviewers, expected);

  const auto none = forge::github::parse_reviewers(parse(reviewers_answer("", "")));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // A missing latestReviews, a reviewRequests without nodes or a null pull request fails the read;
  // empty lists do not.
  for (const char* answer : {R"({"data":{"repository":{"pullRequest":{"reviewRequests":{"nodes":[]}}}}})",
                             R"({"data":{"repository":{"pullRequest":{"reviewRequests":{},"latestReviews":{"nodes":[]}}}}})",
                             R"({"data":{"repository":{"pullRequest":null}}})"})
    EXPECT_FALSE(forge::github::parse_reviewers(parse(answer))) << answer;
}

// A check run keeps its http detailsUrl, but the status context's ftp targetUrl is dropped. An
// empty workflow name or description reads as none. Nodes without a name or context, of an unknown
// type or with no type are dropped, so nine nodes give five checks.
TEST(GithubChecks, ContextsAndRunsOfTheLastCommit) {
  const auto checks = forge::github::parse_checks(parse(
      R"({"data":{"repository":{"pullRequest":{"commits":{"nodes":[{"commit":{"statusCheckRollup":{"contexts":{)"
      R"("pageInfo":{"hasNextPage":true},"nodes":[)"
      R"({"__typename":"CheckRun","name":"build","status":"COMPLETED","conclusion":"SUCCESS","detailsUrl":"https://ci.test/1",)"
      R"("isRequired":true,"checkSuite":{"workflowRun":{"workflow":{"name":"CI"}}}},)"
      R"({"__typename":"CheckRun","name":"lint","status":"IN_PROGRESS","conclusion":"FAILURE","detailsUrl":"http://ci.test/2"},)"
      R"({"__typename":"CheckRun","name":"docs","status":"COMPLETED","conclusion":"STALE","checkSuite":{"workflowRun":{"workflow":{"name":""}}}},)"
      R"({"__typename":"CheckRun","name":"","status":"COMPLETED"},)"
      R"({"__typename":"StatusContext","context":"deploy","state":"ERROR","targetUrl":"ftp://x","description":"it broke","isRequired":false},)"
      R"({"__typename":"StatusContext","context":"legacy","state":"EXPECTED","description":""},)"
      R"({"__typename":"StatusContext","state":"SUCCESS"},)"
      R"({"__typename":"Other","name":"x"},{"name":"untyped"})"
      R"(]}}}}]}}}}})"));
  ASSERT_TRUE(checks);
  // hasNextPage true on the contexts marks the list truncated.
  EXPECT_TRUE(checks->truncated);
  // lint is pending even though it names a FAILURE conclusion, because it has not completed; STALE
  // reads as neutral and ERROR as failing.
  const std::vector<PullRequestCheck> expected{
      {"build", "CI", CheckState::passing, "https://ci.test/1", std::nullopt, true},
      {"lint", std::nullopt, CheckState::pending, "http://ci.test/2", std::nullopt, std::nullopt},
      {"docs", std::nullopt, CheckState::neutral, std::nullopt, std::nullopt, std::nullopt},
      {"deploy", std::nullopt, CheckState::failing, std::nullopt, "it broke", false},
      {"legacy", std::nullopt, CheckState::pending, std::nullopt, std::nullopt, std::nullopt},
  };
  EXPECT_EQ(checks->checks, expected);
}

TEST(GithubChecks, ConclusionsAndStatusWords) {
  struct Case {
    std::string node;
    CheckState state;
  };
  // A run counts its conclusion only once COMPLETED: any other status, or none, is pending, and
  // COMPLETED without a conclusion is neutral. FAILURE, TIMED_OUT, CANCELLED, ACTION_REQUIRED and
  // STARTUP_FAILURE all read as failing.
  const Case cases[] = {
      {R"({"status":"COMPLETED","conclusion":"FAILURE"})", CheckState::failing},
      {R"({"status":"COMPLETED","conclusion":"TIMED_OUT"})", CheckState::failing},
      {R"({"status":"COMPLETED","conclusion":"CANCELLED"})", CheckState::failing},
      {R"({"status":"COMPLETED","conclusion":"ACTION_REQUIRED"})", CheckState::failing},
      {R"({"status":"COMPLETED","conclusion":"STARTUP_FAILURE"})", CheckState::failing},
      {R"({"status":"COMPLETED","conclusion":"SKIPPED"})", CheckState::skipped},
      {R"({"status":"COMPLETED","conclusion":"NEUTRAL"})", CheckState::neutral},
      {R"({"status":"COMPLETED"})", CheckState::neutral},
      {R"({"status":"QUEUED","conclusion":"SUCCESS"})", CheckState::pending},
      {R"({"conclusion":"SUCCESS"})", CheckState::pending},
  };
  for (const Case& c : cases) {
    auto node = parse(c.node);
    // Forcing __typename and name keeps every case a readable CheckRun, so only status and
    // conclusion vary.
    node.as_object()["__typename"] = "CheckRun";
    node.as_object()["name"] = "run";
    const auto check = forge::github::parse_check(node);
    ASSERT_TRUE(check) << c.node;
    EXPECT_EQ(check->state, c.state) << c.node;
  }
  // Status contexts match state words in upper case only, so "success" and a missing state read as
  // neutral.
  const Case contexts[] = {
      {R"({"state":"SUCCESS"})", CheckState::passing}, {R"({"state":"FAILURE"})", CheckState::failing},
      {R"({"state":"PENDING"})", CheckState::pending}, {R"({"state":"success"})", CheckState::neutral},
      {R"({})", CheckState::neutral},
  };
  for (const Case& c : contexts) {
    auto node = parse(c.node);
    node.as_object()["__typename"] = "StatusContext";
    node.as_object()["context"] = "ctx";
    const auto check = forge::github::parse_check(node);
    ASSERT_TRUE(check) << c.node;
    EXPECT_EQ(check->state, c.state) << c.node;
  }
}

TEST(GithubChecks, EmptyUnreadableOrMissing) {
  // Wraps `commits` in the path the checks query answers under.
  const auto read = [](std::string_view commits) {
    return forge::github::parse_checks(
        parse(R"({"data":{"repository":{"pullRequest":{"commits":)" + std::string(commits) + "}}}}"));
  };
  // Nothing to check yet is an empty list, not a missing one.
  for (const char* commits : {R"({"nodes":[]})", R"({"nodes":[7]})", R"({"nodes":[{}]})",
                              R"({"nodes":[{"commit":{"statusCheckRollup":null}}]})"}) {
    // A non-object node, an empty node and a null rollup all mean nothing to check yet. A commit
    // without the rollup member, a null commit, contexts without nodes, non-array nodes or null
    // commits fail the read in the loop below.
    const auto checks = read(commits);
    ASSERT_TRUE(checks) << commits;
    EXPECT_TRUE(checks->checks.empty()) << commits;
    EXPECT_FALSE(checks->truncated) << commits;
  }
  for (const char* commits : {R"({"nodes":[{"commit":{}}]})", R"({"nodes":[{"commit":null}]})",
                              R"({"nodes":[{"commit":{"statusCheckRollup":{"contexts":{}}}}]})", R"({"nodes":{}})",
                              R"(null)"})
    EXPECT_FALSE(read(commits)) << commits;
  // Contexts with nodes but no pageInfo read as not truncated. The detail's commits and files
  // differ: there a missing pageInfo leaves the truncation unknown.
  const auto untruncated = read(R"({"nodes":[{"commit":{"statusCheckRollup":{"contexts":{"nodes":[]}}}}]})");
  ASSERT_TRUE(untruncated);
  EXPECT_FALSE(untruncated->truncated);
}

}  // namespace

}  // namespace forge_github_detail_test
