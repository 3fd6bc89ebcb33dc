// The JSON forms of pull requests: summaries, pages, details with their conversation, drafted texts
// and the pull requests of a commit (only written); the state and merge-method words (also read).

#include "model/pull_request.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "model/json/codec.hpp"

namespace model_pull_request_test {

namespace {

using namespace model;

// A summary with every optional field but one set, so nearly each key carries a value;
// changed_files is the largest unsigned 32-bit value, which must be written in full.
PullRequest open_summary() {
  return PullRequest{.number = 12,
                     .title = "Add widgets",
                     .url = "https://gh.example/o/r/pull/12",
                     .state = PullRequestState::open,
                     .draft = true,
                     .head_branch = "feat/w",
                     .head_oid = "a1b2",
                     .landed_oid = std::nullopt,
                     .cross_repository = false,
                     .base_branch = "main",
                     .author = "octo",
                     .author_avatar_url = "https://avatars.example/u/1",
                     .checks = ChecksState::failing,
                     .review_decision = ReviewDecision::changes_requested,
                     .mergeable = Mergeability::conflicting,
                     .additions = 10,
                     .deletions = 2,
                     .changed_files = 4294967295u,
                     .updated_at = "2024-06-29T10:00:00Z"};
}

// Keys appear in field order; landed_oid, the one field left unset, is written as null.
const std::string open_summary_text =
    R"({"number":12,"title":"Add widgets","url":"https://gh.example/o/r/pull/12","state":"open","draft":true,)"
    R"("headBranch":"feat/w","headOid":"a1b2","landedOid":null,"crossRepository":false,"baseBranch":"main",)"
    R"("author":"octo","authorAvatarUrl":"https://avatars.example/u/1","checks":"failing",)"
    R"("reviewDecision":"changes_requested","mergeable":"conflicting","additions":10,"deletions":2,)"
    R"("changedFiles":4294967295,"updatedAt":"2024-06-29T10:00:00Z"})";

// A summary the forge said little about: every key is still written.
const std::string bare_summary_text =
    R"({"number":0,"title":"","url":"","state":"merged","draft":false,"headBranch":"","headOid":null,)"
    R"("landedOid":"c3d4","crossRepository":null,"baseBranch":"","author":null,"authorAvatarUrl":null,)"
    R"("checks":null,"reviewDecision":null,"mergeable":null,"additions":null,"deletions":null,)"
    R"("changedFiles":null,"updatedAt":""})";

// A default summary with only the merged state and landed oid set: its text shows the defaults, 0
// for the number, empty strings, false for draft and null for every optional field.
PullRequest bare_summary() {
  PullRequest merged;
  merged.state = PullRequestState::merged;
  merged.landed_oid = "c3d4";
  return merged;
}

// The bot flag decides a key: a comment without it is written with no authorIsBot key at all,
// unlike a summary's unset fields, while a set flag writes the key.
PullRequestComment comment(std::string id, std::optional<bool> bot) {
  return PullRequestComment{.id = std::move(id),
                            .author = "ann",
                            .author_avatar_url = std::nullopt,
                            .author_is_bot = bot,
                            .body = "Looks good",
                            .created_at = "2024-01-01T00:00:00Z",
                            .url = std::nullopt,
                            .system = false};
}

// Builds records that cover the set and unset form of their fields, then compares their texts with
// exact goldens.
TEST(PullRequestRecords, GoldenTexts) {
  // The forge's last field is left unset and its key is missing from the text, while the account's
  // unset email is written as null.
  PullRequestList list;
  list.forge = ForgeRemote{"origin", ForgeKind::gitlab, "gl.example", "group/sub", "app", "https://gl.example/group/sub/app",
                           std::nullopt};
  list.account = ForgeAccount{"gl.example", ForgeKind::gitlab, "dev", std::nullopt};
  list.pull_requests = {bare_summary()};
  // A copy with an empty page, a cursor and incomplete set; the cursor string is written as given.
  PullRequestList paged = list;
  paged.pull_requests = {};
  paged.next_cursor = "Y3Vyc29yOjIw";
  paged.incomplete = true;

  // A thread with every field set; its comment carries a bot flag, so that comment's text has
  // authorIsBot.
  PullRequestThread thread;
  thread.id = "T_1";
  thread.path = "src/a.cpp";
  thread.line = 7;
  thread.side = DiffSide::left;
  thread.resolved = true;
  thread.outdated = true;
  thread.diff_hunk = "@@ -1 +1 @@";
  thread.comments = {comment("C_2", true)};
  thread.incomplete = true;
  // Only the id is set: path, line, side, resolved and diffHunk come out null, outdated and
  // incomplete false, comments empty.
  PullRequestThread unplaced;
  unplaced.id = "T_2";

  PullRequestConversation conversation;
  // This comment has no bot flag, so its text leaves authorIsBot out.
  conversation.comments = {comment("C_1", std::nullopt)};
  // An unset review author is written as null, and a bot flag of false is still written.
  conversation.reviews = {PullRequestReview{.id = "R_1",
                                            .author = std::nullopt,
                                            .author_avatar_url = "data:image/png;base64,AA==",
                                            .author_is_bot = false,
                                            .body = "",
                                            .created_at = "2024-01-02T00:00:00Z",
                                            .url = "https://gh.example/r1",
                                            .state = ReviewState::changes_requested}};
  conversation.threads = {thread};
  // The conversation's incomplete flag is written beside unavailable, which stays false here.
  conversation.incomplete = true;

  PullRequestDetail full;
  full.pull_request = open_summary();
  full.body = "Why";
  // The second commit has no parent list and no email, both written as null.
  full.commits = {PullRequestCommit{"a1b2", std::vector<std::string>{"0f0f"}, "Add", "Ann", "ann@x", "2024-06-01"},
                  PullRequestCommit{"b2c3", std::nullopt, "Fix", "Bob", std::nullopt, "2024-06-02"}};
  // The second file has no viewed state and its text has no viewedState key, while its unset
  // original path is written as null.
  full.files = {PullRequestFile{"b.txt", "a.txt", ChangeKind::renamed, 1, 2, FileViewedState::dismissed},
                PullRequestFile{"c.txt", std::nullopt, ChangeKind::added, 3, 0, std::nullopt}};
  full.patch = "diff --git a/c.txt b/c.txt\n";
  full.head_oid = "a1b2";
  full.conversation = conversation;
  // The unset viewerCanApprove is written as null.
  full.approvals = PullRequestApprovals{true, 2, 0, {"ann", "bob"}, false, std::nullopt};
  // The second check sets only name and state; its group, url, description and required come out
  // null.
  full.checks = std::vector<PullRequestCheck>{
      {"build", "ci", CheckState::failing, "https://ci/1", "2 failed", true},
      {"lint", std::nullopt, CheckState::neutral, std::nullopt, std::nullopt, std::nullopt}};
  full.checks_truncated = false;
  // A team reviewer with unset bot flag and state, both written as null, beside a user reviewer
  // with both set.
  full.reviewers = std::vector<PullRequestReviewer>{{"core-team", std::nullopt, true, std::nullopt, std::nullopt},
                                                    {"ann", "https://a/1", false, false, ReviewState::approved}};
  // Methods are written in the given order, followed by the default, whether the viewer can merge,
  // and the block reason.
  full.merge = PullRequestMergeInfo{{MergeMethod::squash, MergeMethod::rebase}, MergeMethod::squash, true,
                                    MergeBlockReason::discussions};
  // The truncation flags and patch_unavailable are optional: set here they are written as true or
  // false, while the sparse detail writes them as null.
  full.files_truncated = true;
  full.commits_truncated = false;
  full.patch_unavailable = false;

  // Only the summary is set: lists come out empty, body and patch as empty strings, and every
  // optional part as null.
  PullRequestDetail sparse;
  sparse.pull_request = bare_summary();

  // The pull requests of a commit, with truncated set.
  CommitRequests requests;
  requests.pull_requests = {bare_summary()};
  requests.truncated = true;

  struct Case {
    std::string_view name;
    std::string text;
    std::string golden;
  };
  // Each written text is compared whole, so key order, null versus absent keys, and escapes such
  // as the newline in the body are all fixed by these goldens.
  const Case cases[] = {
      {"summary", to_json(open_summary()), open_summary_text},
      {"bare summary", to_json(bare_summary()), bare_summary_text},
      {"page", to_json(list),
       R"({"forge":{"remote":"origin","kind":"gitlab","host":"gl.example","owner":"group/sub","name":"app",)"
       R"("webUrl":"https://gl.example/group/sub/app"},"account":{"host":"gl.example","kind":"gitlab",)"
       R"("login":"dev","email":null},"pullRequests":[)" +
           bare_summary_text + R"(],"nextCursor":null,"incomplete":false})"},
      {"page with a next cursor", to_json(paged),
       R"({"forge":{"remote":"origin","kind":"gitlab","host":"gl.example","owner":"group/sub","name":"app",)"
       R"("webUrl":"https://gl.example/group/sub/app"},"account":{"host":"gl.example","kind":"gitlab",)"
       R"("login":"dev","email":null},"pullRequests":[],"nextCursor":"Y3Vyc29yOjIw","incomplete":true})"},
      {"text", to_json(PullRequestText{"Title", "Body\n"}), R"({"title":"Title","body":"Body\n"})"},
      {"full detail", to_json(full),
       R"({"pullRequest":)" + open_summary_text +
           R"(,"body":"Why","commits":[{"oid":"a1b2","parents":["0f0f"],"subject":"Add","authorName":"Ann",)"
           R"("authorEmail":"ann@x","time":"2024-06-01"},{"oid":"b2c3","parents":null,"subject":"Fix",)"
           R"("authorName":"Bob","authorEmail":null,"time":"2024-06-02"}],)"
           R"("files":[{"path":"b.txt","originalPath":"a.txt","kind":"renamed","additions":1,"deletions":2,)"
           R"("viewedState":"dismissed"},{"path":"c.txt","originalPath":null,"kind":"added","additions":3,)"
           R"("deletions":0}],"patch":"diff --git a/c.txt b/c.txt\n","headOid":"a1b2",)"
           R"("conversation":{"comments":[{"id":"C_1","author":"ann","authorAvatarUrl":null,"body":"Looks good",)"
           R"("createdAt":"2024-01-01T00:00:00Z","url":null,"system":false}],)"
           R"("reviews":[{"id":"R_1","author":null,"authorAvatarUrl":"data:image/png;base64,AA==",)"
           R"("authorIsBot":false,"body":"","createdAt":"2024-01-02T00:00:00Z","url":"https://gh.example/r1",)"
           R"("state":"changes_requested"}],)"
           R"("threads":[{"id":"T_1","path":"src/a.cpp","line":7,"side":"left","resolved":true,"outdated":true,)"
           R"("diffHunk":"@@ -1 +1 @@","comments":[{"id":"C_2","author":"ann","authorAvatarUrl":null,)"
           R"("authorIsBot":true,"body":"Looks good","createdAt":"2024-01-01T00:00:00Z","url":null,)"
           R"("system":false}],"incomplete":true}],"incomplete":true,"unavailable":false},)"
           R"("approvals":{"approved":true,"approvalsRequired":2,"approvalsLeft":0,"approvedBy":["ann","bob"],)"
           R"("viewerHasApproved":false,"viewerCanApprove":null},)"
           R"("checks":[{"name":"build","group":"ci","state":"failing","url":"https://ci/1",)"
           R"("description":"2 failed","required":true},{"name":"lint","group":null,"state":"neutral",)"
           R"("url":null,"description":null,"required":null}],"checksTruncated":false,)"
           R"("reviewers":[{"login":"core-team","avatarUrl":null,"team":true,"isBot":null,"state":null},)"
           R"({"login":"ann","avatarUrl":"https://a/1","team":false,"isBot":false,"state":"approved"}],)"
           R"("merge":{"methods":["squash","rebase"],"defaultMethod":"squash","viewerCanMerge":true,)"
           R"("blocked":"discussions"},"filesTruncated":true,"commitsTruncated":false,"patchUnavailable":false})"},
      // The parts the forge clients did not provide are null, never left out.
      {"sparse detail", to_json(sparse),
       R"({"pullRequest":)" + bare_summary_text +
           R"(,"body":"","commits":[],"files":[],"patch":"","headOid":null,"conversation":null,)"
           R"("approvals":null,"checks":null,"checksTruncated":null,"reviewers":null,"merge":null,)"
           R"("filesTruncated":null,"commitsTruncated":null,"patchUnavailable":null})"},
      {"thread without a position", to_json(unplaced),
       R"({"id":"T_2","path":null,"line":null,"side":null,"resolved":null,"outdated":false,"diffHunk":null,)"
       R"("comments":[],"incomplete":false})"},
      {"unreadable conversation", to_json(PullRequestConversation::unreadable()),
       R"({"comments":[],"reviews":[],"threads":[],"incomplete":false,"unavailable":true})"},
      {"merge that nothing blocks", to_json(PullRequestMergeInfo{}),
       R"({"methods":[],"defaultMethod":null,"viewerCanMerge":null,"blocked":null})"},
      {"approvals without facts", to_json(PullRequestApprovals{}),
       R"({"approved":null,"approvalsRequired":null,"approvalsLeft":null,"approvedBy":[],)"
       R"("viewerHasApproved":null,"viewerCanApprove":null})"},
      {"commit requests", to_json(requests), R"({"pullRequests":[)" + bare_summary_text + R"(],"truncated":true})"},
      {"no commit requests", to_json(CommitRequests{}), R"({"pullRequests":[],"truncated":false})"},
  };
  // Each failure shows the case name.
  for (const Case& c : cases) EXPECT_EQ(c.text, c.golden) << c.name;

  // A remote answer is the same value tree with its keys sorted.
  EXPECT_EQ(json::write_sorted(to_json_value(sparse)), json::write_sorted(*json::parse(to_json(sparse))));
  // Sorting applies at every depth: the nested summary inside the commit requests is sorted too,
  // matching the sorted parse of its own text.
  EXPECT_EQ(json::write_sorted(to_json_value(requests)),
            R"({"pullRequests":[)" + json::write_sorted(*json::parse(bare_summary_text)) + R"(],"truncated":true})");
}

// Enumerators not used elsewhere in this file get their word checked here, each written as a
// quoted JSON string.
TEST(PullRequestRecords, EnumerationWordsInDeclaredOrder) {
  struct Case {
    std::string text;
    std::string_view word;
  };
  const Case cases[] = {
      {to_json(ChecksState::passing), "passing"},
      {to_json(ChecksState::pending), "pending"},
      {to_json(ReviewDecision::approved), "approved"},
      {to_json(ReviewDecision::review_required), "review_required"},
      {to_json(Mergeability::mergeable), "mergeable"},
      {to_json(FileViewedState::viewed), "viewed"},
      {to_json(FileViewedState::unviewed), "unviewed"},
      {to_json(CheckState::passing), "passing"},
      {to_json(CheckState::pending), "pending"},
      {to_json(CheckState::skipped), "skipped"},
      {to_json(MergeBlockReason::conflicts), "conflicts"},
      {to_json(MergeBlockReason::behind), "behind"},
      {to_json(MergeBlockReason::checks), "checks"},
      {to_json(MergeBlockReason::review), "review"},
      {to_json(MergeBlockReason::draft), "draft"},
      {to_json(MergeBlockReason::blocked), "blocked"},
      {to_json(MergeBlockReason::checking), "checking"},
      {to_json(ReviewState::commented), "commented"},
      {to_json(ReviewState::dismissed), "dismissed"},
      {to_json(MergeMethod::merge), "merge"},
      {to_json(PullRequestState::closed), "closed"},
  };
  // The golden is the word wrapped in double quotes.
  for (const Case& c : cases) EXPECT_EQ(c.text, "\"" + std::string(c.word) + "\"");
}

// Only exact lowercase words read; both readers take a plain string or the one-key object form.
TEST(PullRequestRecords, StateAndMergeMethodReadOnlyTheirWords) {
  EXPECT_EQ(read_pull_request_state(R"("merged")"), PullRequestState::merged);
  EXPECT_EQ(read_pull_request_state(R"("open")"), PullRequestState::open);
  EXPECT_EQ(read_merge_method(R"("rebase")"), MergeMethod::rebase);
  // Links stored by older builds hold the word as a one-key object.
  EXPECT_EQ(read_pull_request_state(R"({"closed":null})"), PullRequestState::closed);
  // The value reader accepts the one-key object form too.
  EXPECT_EQ(read_pull_request_state_value(boost::json::parse(R"({"merged":null})")), PullRequestState::merged);

  // text_message defaults to empty, and then the text reader is expected to give the same message
  // as the value reader.
  struct Case {
    std::string_view text;
    bool state;  // else a merge method
    std::string message;
    // From JSON text the reader names the type for a wrong JSON type; empty: as `message`.
    std::string text_message = {};
  };
  // The word readers refuse any casing but the exact one; for a wrong JSON type the value reader
  // says it expected string or map, while the text reader names the enum instead.
  const Case refused[] = {
      {R"("Merged")", true, "unknown variant `Merged`, expected one of `open`, `closed`, `merged`"},
      {R"("MERGED")", true, "unknown variant `MERGED`, expected one of `open`, `closed`, `merged`"},
      {R"("Open")", true, "unknown variant `Open`, expected one of `open`, `closed`, `merged`"},
      {"1", true, "invalid type: integer `1`, expected string or map",
       "invalid type: integer `1`, expected enum PullRequestState"},
      {"null", true, "invalid type: null, expected string or map", "invalid type: null, expected enum PullRequestState"},
      {R"("fast-forward")", false, "unknown variant `fast-forward`, expected one of `merge`, `squash`, `rebase`"},
      {"true", false, "invalid type: boolean `true`, expected string or map",
       "invalid type: boolean `true`, expected enum MergeMethod"},
  };
  // Each row goes through both readers: first as a parsed value, then as raw text.
  for (const Case& c : refused) {
    // Command arguments arrive parsed: their failures carry no position.
    const boost::json::value value = boost::json::parse(c.text);
    // Each row must be a refusal, since error() is taken directly from the result.
    const std::string message = c.state ? read_pull_request_state_value(value).error().message
                                        : read_merge_method_value(value).error().message;
    EXPECT_EQ(message, c.message) << c.text;
    // The text reader is run on the same text, and its message gains a position.
    const std::string positioned =
        c.state ? read_pull_request_state(c.text).error().message : read_merge_method(c.text).error().message;
    // Falls back to the value reader's message when the row gives no text form.
    const std::string& expected = c.text_message.empty() ? c.message : c.text_message;
    // Only the prefix is checked, leaving the column number unchecked.
    EXPECT_TRUE(positioned.starts_with(expected + " at line 1 column ")) << positioned;
  }
}

}  // namespace

}  // namespace model_pull_request_test
