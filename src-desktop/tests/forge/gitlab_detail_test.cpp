// The readers of the GitLab merge-request detail, as plain functions of JSON answers shaped like
// GitLab's: commits, diffs with the patch built from them, jobs, reviewers, merge options and the
// review decision.

#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "forge/gitlab_detail.hpp"
#include "model/pull_request.hpp"

namespace forge_gitlab_detail_test {

namespace {

using boost::json::parse;
using boost::json::value;
using forge::gitlab::LineCounts;
using model::CheckState;
using model::MergeBlockReason;
using model::MergeMethod;
using model::ReviewDecision;
using model::ReviewState;

// ---- Line counts ----

TEST(GitlabLineCounts, CountsInsideHunksOnly) {
  // Each case pairs a diff text with the counts expected for it, additions first and deletions
  // second.
  struct Case {
    const char* diff;
    LineCounts counts;
  };
  const Case cases[] = {
      {"", {0, 0}},
      {"@@ -1,2 +1,3 @@\n a\n-b\n+c\n+d\n", {2, 1}},
      // Lines before the first hunk header are not counted, whatever they start with.
      {"+not counted\n-nor this\n@@ -1 +1 @@\n-x\n+y\n", {1, 1}},
      // Inside a hunk "+++" and "---" are ordinary added and deleted lines.
      {"@@ -1,2 +1,2 @@\n+++ plus\n--- minus\n", {1, 1}},
      // A second file's header closes the hunk.
      {"@@ -1 +1 @@\n+a\ndiff --git a/x b/x\n+b\n-c\n@@ -5 +5 @@\n-d\n", {1, 1}},
      {"@@ -1 +1 @@\r\n+a\r\n-b\r\n", {1, 1}},
      // The last line needs no line feed.
      {"@@ -1 +1 @@\n+a\n+b", {2, 0}},
      {"@@ -1,3 +1,3 @@\n context\n\\ No newline at end of file\n", {0, 0}},
  };
  // The diff text is streamed with each failure so that the failing case can be told apart.
  for (const Case& c : cases) EXPECT_EQ(forge::gitlab::count_lines(c.diff), c.counts) << c.diff;
}

// ---- Commits ----

TEST(GitlabCommit, ReadsOneElementOfTheCommitsPage) {
  // One element of the commits page is read field by field: id, parent_ids, title, author_name,
  // author_email and committed_date. The date comes back unchanged, offset included.
  const auto commit = forge::gitlab::parse_commit(parse(R"({
    "id": "abc", "parent_ids": ["p1", "p2"], "title": "Fix it", "author_name": "Ann",
    "author_email": "ann@example.com", "committed_date": "2024-05-01T10:00:00.000+02:00"})"));
  // The record is compared as its JSON form, whose keys are camelCase: oid, parents, subject,
  // authorName, authorEmail and time.
  ASSERT_TRUE(commit.has_value());
  EXPECT_EQ(model::to_json(*commit),
            R"({"oid":"abc","parents":["p1","p2"],"subject":"Fix it","authorName":"Ann",)"
            R"("authorEmail":"ann@example.com","time":"2024-05-01T10:00:00.000+02:00"})");
}

TEST(GitlabCommit, DegradesFieldByField) {
  // A case with a null json expects no commit at all; otherwise it gives the exact JSON form
  // expected.
  struct Case {
    const char* commit;
    const char* json;  // null: no commit
  };
  // Only a missing or non-string id, or an element that is no object, drops the commit. Other
  // fields degrade on their own. An empty parent_ids stays an empty array, but an array holding
  // any non-string element, or a parent_ids that is no array, becomes null. An empty author_email
  // becomes null. A title, author_name or committed_date of the wrong type becomes an empty
  // string.
  const Case cases[] = {
      {R"({"title": "no id"})", nullptr},
      {R"({"id": 5})", nullptr},
      {R"(["abc"])", nullptr},
      {R"({"id": "a", "parent_ids": []})",
       R"({"oid":"a","parents":[],"subject":"","authorName":"","authorEmail":null,"time":""})"},
      {R"({"id": "a", "parent_ids": ["p", 3], "author_email": ""})",
       R"({"oid":"a","parents":null,"subject":"","authorName":"","authorEmail":null,"time":""})"},
      {R"({"id": "a", "parent_ids": "p", "title": 1, "author_name": null, "committed_date": 0})",
       R"({"oid":"a","parents":null,"subject":"","authorName":"","authorEmail":null,"time":""})"},
  };
  // The ASSERT inside the loop ends the whole test at the first case that unexpectedly has no
  // commit.
  for (const Case& c : cases) {
    const auto commit = forge::gitlab::parse_commit(parse(c.commit));
    if (c.json == nullptr) {
      EXPECT_FALSE(commit.has_value()) << c.commit;
    } else {
      ASSERT_TRUE(commit.has_value()) << c.commit;
      EXPECT_EQ(model::to_json(*commit), c.json) << c.commit;
    }
  }
}

// ---- Detail: record, files and patch ----

const char* merge_request_json = R"({
  "iid": 7, "title": "Add parser", "web_url": "https://gl.test/group/app/-/merge_requests/7",
  "state": "opened", "source_branch": "feat", "target_branch": "main",
  "sha": "1111111111111111111111111111111111111111", "description": "Body text",
  "author": {"username": "ann"}, "updated_at": "2024-05-01T10:00:00Z"
})";

TEST(GitlabDetail, BuildsFilesAndOnePatchFromTheDiffs) {
  // A file's kind comes from the boolean new_file, deleted_file and renamed_file flags. The mode
  // line uses b_mode for an added file and a_mode for a deleted one. The element with a numeric
  // old_path and the bare string are skipped. A new_file of "yes" is no boolean, so n.c counts as
  // modified.
  const value diffs = parse(R"([
    {"old_path": "new.c", "new_path": "new.c", "new_file": true, "b_mode": "100644",
     "diff": "@@ -0,0 +1,2 @@\n+int a;\n+int b;\n"},
    {"old_path": "old.c", "new_path": "old.c", "deleted_file": true, "a_mode": "100755",
     "diff": "@@ -1 +0,0 @@\n-gone\n"},
    {"old_path": "a/from.c", "new_path": "b/to.c", "renamed_file": true, "diff": ""},
    {"old_path": "m.c", "new_path": "m.c", "diff": "@@ -1 +1 @@\n-x\n+y"},
    {"old_path": 3, "new_path": "skipped.c", "diff": "@@ -1 +1 @@\n+z\n"},
    "not a diff",
    {"old_path": "n.c", "new_path": "n.c", "new_file": "yes", "deleted_file": false}
  ])");
  // The inputs are the merge request, the commits page and the diffs page. The commits page here
  // is an empty array, so only the record and the files are exercised.
  const auto detail = forge::gitlab::parse_detail(parse(merge_request_json), parse("[]"), diffs);
  ASSERT_TRUE(detail.has_value());

  std::vector<std::string> files;
  for (const auto& file : detail->files) files.push_back(model::to_json(file));
  // originalPath is set only for the renamed file. The counts are those count_lines gives for each
  // diff, so the empty rename diff has none.
  EXPECT_EQ(files, (std::vector<std::string>{
                       R"({"path":"new.c","originalPath":null,"kind":"added","additions":2,"deletions":0})",
                       R"({"path":"old.c","originalPath":null,"kind":"deleted","additions":0,"deletions":1})",
                       R"({"path":"b/to.c","originalPath":"a/from.c","kind":"renamed","additions":0,"deletions":0})",
                       R"({"path":"m.c","originalPath":null,"kind":"modified","additions":1,"deletions":1})",
                       R"({"path":"n.c","originalPath":null,"kind":"modified","additions":0,"deletions":0})",
                   }));
  // Each file gets a "diff --git a/<old> b/<new>" header, then a mode line for an added or deleted
  // file and rename lines for a rename. Next come ---/+++ lines, with /dev/null on the missing
  // side, and then the GitLab diff. m.c's diff lacks a final line feed, and the patch adds one
  // after "+y". n.c has no diff member, so only its headers appear.
  EXPECT_EQ(detail->patch,
            "diff --git a/new.c b/new.c\nnew file mode 100644\n--- /dev/null\n+++ b/new.c\n"
            "@@ -0,0 +1,2 @@\n+int a;\n+int b;\n"
            "diff --git a/old.c b/old.c\ndeleted file mode 100755\n--- a/old.c\n+++ /dev/null\n"
            "@@ -1 +0,0 @@\n-gone\n"
            "diff --git a/a/from.c b/b/to.c\nrename from a/from.c\nrename to b/to.c\n--- a/a/from.c\n+++ b/b/to.c\n"
            "diff --git a/m.c b/m.c\n--- a/m.c\n+++ b/m.c\n@@ -1 +1 @@\n-x\n+y\n"
            "diff --git a/n.c b/n.c\n--- a/n.c\n+++ b/n.c\n");
}

TEST(GitlabDetail, ReadsRecordBodyCommitsAndHeadLeavingTheRestUnset) {
  // The middle element has no id and is dropped, so the two kept commits are c1 and c2 in their
  // page order.
  const value commits = parse(R"([{"id": "c1", "title": "one"}, {"title": "no id"}, {"id": "c2", "title": "two"}])");
  // An error object in place of the diffs array still yields a detail, with no files and an empty
  // patch.
  const auto detail = forge::gitlab::parse_detail(parse(merge_request_json), commits, parse(R"({"message": "x"})"));
  ASSERT_TRUE(detail.has_value());
  // number comes from iid, head_branch from source_branch, body from description and head_oid from
  // sha.
  EXPECT_EQ(detail->pull_request.number, 7u);
  EXPECT_EQ(detail->pull_request.head_branch, "feat");
  EXPECT_EQ(detail->body, "Body text");
  EXPECT_EQ(detail->head_oid, "1111111111111111111111111111111111111111");
  ASSERT_EQ(detail->commits.size(), 2u);
  EXPECT_EQ(detail->commits[1].oid, "c2");
  EXPECT_TRUE(detail->files.empty());
  EXPECT_EQ(detail->patch, "");
  // None of these members can be filled from the three answers given, so each is left empty or
  // false.
  EXPECT_FALSE(detail->conversation || detail->approvals || detail->checks || detail->checks_truncated ||
               detail->reviewers || detail->merge || detail->files_truncated || detail->commits_truncated ||
               detail->patch_unavailable);
}

TEST(GitlabDetail, MoreThanTheHundredAskedForIsCutAndSaidSo) {
  // list_of builds a JSON array holding count copies of one element, joined by commas.
  const auto list_of = [](std::string_view element, int count) {
    std::string elements;
    for (int i = 0; i < count; ++i) elements += (i ? "," : "") + std::string(element);
    return parse("[" + elements + "]");
  };
  // The escaped characters in the title and the author name are dropped by the reader, as the last
  // two checks of the loop show.
  const std::string commit = R"({"id":"c1","title":"Add\u0000 it\u009b2J","author_name":"Ana\u202e"})";
  const std::string diff = R"({"old_path":"a.c","new_path":"a.c","diff":"@@ -1 +1 @@\n-x\n+y\n"})";
  // At exactly one hundred elements the reader cannot tell from the count whether more exist.
  struct Case {
    int count;
    std::size_t kept;
    std::optional<bool> truncated;  // unset: left for the load, which reads the paging headers
  };
  // A hundred elements are kept whole. A hundred and one, or three thousand, are cut to the first
  // hundred, and both lists are marked truncated.
  for (const Case c : {Case{100, 100, std::nullopt}, Case{101, 100, true}, Case{3000, 100, true}}) {
    const auto detail =
        forge::gitlab::parse_detail(parse(merge_request_json), list_of(commit, c.count), list_of(diff, c.count));
    ASSERT_TRUE(detail.has_value()) << c.count;
    EXPECT_EQ(detail->commits.size(), c.kept) << c.count;
    EXPECT_EQ(detail->files.size(), c.kept) << c.count;
    EXPECT_EQ(detail->commits_truncated, c.truncated) << c.count;
    EXPECT_EQ(detail->files_truncated, c.truncated) << c.count;
    // Each kept subject and author name has had the escaped characters removed: "Add it2J" and
    // "Ana".
    EXPECT_EQ(detail->commits.front().subject, "Add it2J") << c.count;
    EXPECT_EQ(detail->commits.front().author_name, "Ana") << c.count;
  }
}

TEST(GitlabDetail, NothingWhenTheMergeRequestIsNoRecord) {
  // An unknown state, a missing iid, an array or a GitLab error object each give no detail, even
  // with valid empty commits and diffs.
  for (const char* merge_request : {R"({"iid": 7, "state": "unknown", "web_url": "u", "source_branch": "b"})",
                                    R"({"state": "opened", "web_url": "u", "source_branch": "b"})", "[]",
                                    R"({"message": "404 Not found"})"})
    EXPECT_FALSE(forge::gitlab::parse_detail(parse(merge_request), parse("[]"), parse("[]")).has_value())
        << merge_request;
}

// ---- Jobs ----

TEST(GitlabJobs, MapStatusesToCheckStates) {
  // Each case is a single job object and the check state it must map to.
  struct Case {
    const char* job;
    CheckState state;
  };
  // success maps to passing and failed to failing. A failed job with a JSON true allow_failure is
  // neutral, but the string "true" is not taken as a flag, and allow_failure leaves success
  // passing. canceled counts as failing and skipped as skipped. The seven waiting or in-progress
  // statuses map to pending. manual, any unknown or differently cased status, a non-string status
  // or a missing one all map to neutral.
  const Case cases[] = {
      {R"({"name": "j", "status": "success"})", CheckState::passing},
      {R"({"name": "j", "status": "failed"})", CheckState::failing},
      {R"({"name": "j", "status": "failed", "allow_failure": true})", CheckState::neutral},
      {R"({"name": "j", "status": "failed", "allow_failure": "true"})", CheckState::failing},
      {R"({"name": "j", "status": "success", "allow_failure": true})", CheckState::passing},
      {R"({"name": "j", "status": "canceled"})", CheckState::failing},
      {R"({"name": "j", "status": "skipped"})", CheckState::skipped},
      {R"({"name": "j", "status": "created"})", CheckState::pending},
      {R"({"name": "j", "status": "pending"})", CheckState::pending},
      {R"({"name": "j", "status": "running"})", CheckState::pending},
      {R"({"name": "j", "status": "preparing"})", CheckState::pending},
      {R"({"name": "j", "status": "scheduled"})", CheckState::pending},
      {R"({"name": "j", "status": "canceling"})", CheckState::pending},
      {R"({"name": "j", "status": "waiting_for_resource"})", CheckState::pending},
      {R"({"name": "j", "status": "manual"})", CheckState::neutral},
      {R"({"name": "j", "status": "SUCCESS"})", CheckState::neutral},
      {R"({"name": "j", "status": 1})", CheckState::neutral},
      {R"({"name": "j"})", CheckState::neutral},
  };
  // Every case has a name, so parse_job is expected to return a check each time.
  for (const Case& c : cases) {
    const auto check = forge::gitlab::parse_job(parse(c.job));
    ASSERT_TRUE(check.has_value()) << c.job;
    EXPECT_EQ(check->state, c.state) << c.job;
  }
}

TEST(GitlabJobs, ReadNameStageAndLink) {
  // Jobs with an empty or missing name, and the bare number, are dropped. An empty or non-string
  // stage gives a null group. A link is kept for http and https but not ftp, and a job with no
  // status is neutral.
  const auto page = forge::gitlab::parse_jobs(parse(R"([
    {"name": "build", "stage": "compile", "status": "success", "web_url": "https://gl.test/-/jobs/1"},
    {"name": "lint", "stage": "", "status": "running", "web_url": "http://gl.test/-/jobs/2"},
    {"name": "", "status": "success"},
    {"status": "success"},
    {"name": "deploy", "stage": 4, "web_url": "ftp://gl.test/-/jobs/3"},
    7
  ])"));
  ASSERT_TRUE(page.has_value());
  std::vector<std::string> checks;
  for (const auto& check : *page) checks.push_back(model::to_json(check));
  EXPECT_EQ(checks, (std::vector<std::string>{
                        R"({"name":"build","group":"compile","state":"passing","url":"https://gl.test/-/jobs/1","description":null,"required":null})",
                        R"({"name":"lint","group":null,"state":"pending","url":"http://gl.test/-/jobs/2","description":null,"required":null})",
                        R"({"name":"deploy","group":null,"state":"neutral","url":null,"description":null,"required":null})",
                    }));
  // An error object in place of the array gives no page at all, which is not the same as an empty
  // list.
  EXPECT_FALSE(forge::gitlab::parse_jobs(parse(R"({"message": "403 Forbidden"})")).has_value());
}

// ---- Reviewers ----

std::vector<std::string> reviewers_json(const char* merge_request, const char* approvals) {
  // A null approvals text stands for having no approvals answer. The default value is then built
  // but never passed.
  const value approvals_value = approvals != nullptr ? parse(approvals) : value();
  const auto list =
      forge::gitlab::parse_reviewers(parse(merge_request), approvals != nullptr ? &approvals_value : nullptr);
  std::vector<std::string> out;
  // "(none)" marks a missing list so that it differs from an empty one.
  if (!list) return {"(none)"};
  for (const auto& reviewer : *list) out.push_back(model::to_json(reviewer));
  return out;
}

TEST(GitlabReviewers, RequestedFirstThenApproversOnceEach) {
  // The third reviewer repeats the first username, and the last two have an empty or missing
  // username.
  const char* merge_request = R"({"reviewers": [
    {"username": "ann", "bot": false},
    {"username": "bob", "avatar_url": "https://gl.test/bob.png"},
    {"username": "ann", "avatar_url": "https://gl.test/ann-2.png"},
    {"username": ""},
    {"name": "no username"}
  ]})";
  // Only elements with a user object holding a non-empty username count. The bare string and the
  // element without "user" are ignored.
  const char* approvals = R"({"approved": true, "approved_by": [
    {"user": {"username": "ann", "avatar_url": "https://gl.test/ann.png"}},
    {"user": {"username": "bob", "avatar_url": "https://gl.test/bob-2.png"}},
    {"user": {"username": "cid", "bot": true}},
    {"user": {"username": ""}},
    {"no_user": {"username": "dee"}},
    "eve"
  ]})";
  // Requested reviewers come first, in the order first seen, then approvers not already listed;
  // each login appears once. A repeated reviewer adds nothing. An approver's avatar fills in only
  // where the reviewer had none, as for the first login, while bob keeps his own. isBot stays null
  // where no bot field was given. Everyone who approved gets the state approved.
  EXPECT_EQ(reviewers_json(merge_request, approvals),
            (std::vector<std::string>{
                R"({"login":"ann","avatarUrl":"https://gl.test/ann.png","team":false,"isBot":false,"state":"approved"})",
                R"({"login":"bob","avatarUrl":"https://gl.test/bob.png","team":false,"isBot":null,"state":"approved"})",
                R"({"login":"cid","avatarUrl":null,"team":false,"isBot":true,"state":"approved"})",
            }));
  // Without approvals the states are null, and the first login has no avatar, because its repeated
  // entry's avatar is not used.
  EXPECT_EQ(reviewers_json(merge_request, nullptr),
            (std::vector<std::string>{
                R"({"login":"ann","avatarUrl":null,"team":false,"isBot":false,"state":null})",
                R"({"login":"bob","avatarUrl":"https://gl.test/bob.png","team":false,"isBot":null,"state":null})",
            }));
}

TEST(GitlabReviewers, NothingWithoutAReviewersArray) {
  const char* approvals = R"({"approved_by": [{"user": {"username": "ann"}}]})";
  // A missing or null reviewers member gives no list, even when there are approvals.
  EXPECT_EQ(reviewers_json(R"({"title": "x"})", approvals), std::vector<std::string>{"(none)"});
  EXPECT_EQ(reviewers_json(R"({"reviewers": null})", approvals), std::vector<std::string>{"(none)"});
  // An empty reviewers array with an approved_by that is no array gives an empty list rather than
  // none.
  EXPECT_EQ(reviewers_json(R"({"reviewers": []})", R"({"approved_by": "ann"})"), std::vector<std::string>{});
}

// ---- Merge options ----

TEST(GitlabMergeOptions, SquashOptionGivesMethodsAndDefault) {
  using Methods = forge::gitlab::MergeMethods;
  struct Case {
    const char* project;
    std::optional<Methods> methods;
  };
  // The first method listed is always the default. An option in other letter case, a non-string
  // option or a missing one gives no methods.
  const Case cases[] = {
      {R"({"squash_option": "never"})", Methods{{MergeMethod::merge}, MergeMethod::merge}},
      {R"({"squash_option": "always"})", Methods{{MergeMethod::squash}, MergeMethod::squash}},
      {R"({"squash_option": "default_on"})", Methods{{MergeMethod::squash, MergeMethod::merge}, MergeMethod::squash}},
      {R"({"squash_option": "default_off"})", Methods{{MergeMethod::merge, MergeMethod::squash}, MergeMethod::merge}},
      {R"({"squash_option": "Always"})", std::nullopt},
      {R"({"squash_option": true})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(forge::gitlab::squash_methods(parse(c.project)), c.methods) << c.project;
}

TEST(GitlabMergeOptions, MergeInfoFromMergeRequestAndProject) {
  // A false can_merge gives a false viewerCanMerge, and "ci_must_pass" maps to the checks block
  // reason.
  const value merge_request = parse(R"({"user": {"can_merge": false}, "detailed_merge_status": "ci_must_pass"})");
  const value project = parse(R"({"squash_option": "default_on"})");
  EXPECT_EQ(model::to_json(forge::gitlab::parse_merge_info(merge_request, &project)),
            R"({"methods":["squash","merge"],"defaultMethod":"squash","viewerCanMerge":false,"blocked":"checks"})");
  // Without the project only a plain merge is offered; odd values leave their fields null.
  const value odd = parse(R"({"user": {"can_merge": "yes"}, "detailed_merge_status": 3})");
  // A non-boolean can_merge and a non-string status each leave their field null.
  EXPECT_EQ(model::to_json(forge::gitlab::parse_merge_info(odd, nullptr)),
            R"({"methods":["merge"],"defaultMethod":"merge","viewerCanMerge":null,"blocked":null})");
  const value unknown_option = parse(R"({"squash_option": "sometimes"})");
  // An unknown squash option falls back to a plain merge, as a missing project does, and
  // "mergeable" means no block.
  EXPECT_EQ(model::to_json(forge::gitlab::parse_merge_info(parse(R"({"detailed_merge_status": "mergeable"})"),
                                                           &unknown_option)),
            R"({"methods":["merge"],"defaultMethod":"merge","viewerCanMerge":null,"blocked":null})");
}

TEST(GitlabMergeOptions, DetailedStatusToBlockReason) {
  struct Case {
    const char* status;
    std::optional<MergeBlockReason> reason;
  };
  // Only "mergeable" means no block. Statuses not in the table, and the empty string, map to the
  // catch-all blocked.
  const Case cases[] = {
      {"mergeable", std::nullopt},
      {"conflict", MergeBlockReason::conflicts},
      {"need_rebase", MergeBlockReason::behind},
      {"ci_must_pass", MergeBlockReason::checks},
      {"ci_still_running", MergeBlockReason::checks},
      {"not_approved", MergeBlockReason::review},
      {"requested_changes", MergeBlockReason::review},
      {"discussions_not_resolved", MergeBlockReason::discussions},
      {"draft_status", MergeBlockReason::draft},
      {"checking", MergeBlockReason::checking},
      {"unchecked", MergeBlockReason::checking},
      {"preparing", MergeBlockReason::checking},
      {"approvals_syncing", MergeBlockReason::checking},
      {"not_open", MergeBlockReason::blocked},
      {"jira_association_missing", MergeBlockReason::blocked},
      {"", MergeBlockReason::blocked},
  };
  for (const Case& c : cases) EXPECT_EQ(forge::gitlab::merge_block(c.status), c.reason) << c.status;
}

// ---- Review decision ----

TEST(GitlabReviewDecision, FollowsTheApprovalState) {
  struct Case {
    const char* name;
    std::optional<model::PullRequestApprovals> approvals;
    std::optional<ReviewDecision> decision;
  };
  // The helper builds an approvals record from its four fields, moving in the list of approvers.
  const auto approvals = [](std::optional<bool> approved, std::optional<std::uint64_t> required,
                            std::optional<std::uint64_t> left, std::vector<std::string> by) {
    model::PullRequestApprovals out;
    out.approved = approved;
    out.approvals_required = required;
    out.approvals_left = left;
    out.approved_by = std::move(by);
    return out;
  };
  // With approval unknown, or with no approvals at all, there is no decision. Approved with
  // approvals still left needs review. Approved with none left gives approved only when someone is
  // in approved_by. Not approved needs review only when more than zero approvals are known to be
  // required; with none required or the requirement unknown, there is no decision.
  const Case cases[] = {
      {"no approvals", std::nullopt, std::nullopt},
      {"approvals left", approvals(true, 2, 1, {"ann"}), ReviewDecision::review_required},
      {"approved by someone", approvals(true, 1, 0, {"ann"}), ReviewDecision::approved},
      {"approved by nobody", approvals(true, 0, 0, {}), std::nullopt},
      {"not approved, some required", approvals(false, 1, std::nullopt, {}), ReviewDecision::review_required},
      {"not approved, none required", approvals(false, 0, 0, {}), std::nullopt},
      {"not approved, requirement unknown", approvals(false, std::nullopt, std::nullopt, {}), std::nullopt},
      {"approval unknown", approvals(std::nullopt, 1, 0, {"ann"}), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(forge::gitlab::review_decision(c.approvals), c.decision) << c.name;
}

}  // namespace

}  // namespace forge_gitlab_detail_test
