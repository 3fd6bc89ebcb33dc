// The inputs of the pull-request actions as commands read them, and their failure values as the
// front end receives them.

#include "model/pull_request_actions.hpp"

#include <functional>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "model/json/codec.hpp"
#include "model/review_actions.hpp"

namespace model_pull_request_actions_test {

namespace {

using namespace model;

// Reads `text` as an argument value and answers the reader's failure text, or "" when it read.
using ValueReader = std::function<std::string(const boost::json::value&)>;

// Wraps any reader whose result converts to bool and has error() into one callable type, so
// readers of different input types can share a single case table; the reader is captured by copy
// and lives as long as the returned function.
template <class F>
ValueReader failure_of(F read) {
  return [read](const boost::json::value& value) -> std::string {
    auto got = read(value);
    // The empty string stands for success, which lets a case assert that an input reads.
    return got ? std::string() : got.error().message;
  };
}

// One row of a case table: name labels the failure output, read is a wrapped reader, and input is
// JSON text that is parsed before it is read.
struct Refusal {
  std::string_view name;
  ValueReader read;
  std::string input;
  std::string message;  // "" when the input reads
};

// Parses each input first, and a parse failure stops the run, so every checked message comes from
// the reader itself; because the readers get a parsed value, the expected messages carry no line
// or column.
void run(const std::vector<Refusal>& cases) {
  for (const Refusal& c : cases) {
    auto parsed = json::parse(c.input);
    ASSERT_TRUE(parsed) << c.name;
    // The name tags a failed comparison so the row is easy to find.
    EXPECT_EQ(c.read(*parsed), c.message) << c.name;
  }
}

// Each value reader is given a tree from boost::json::parse and each text reader a string; both
// kinds must fill the same structures.
TEST(PullRequestActionInputs, ReadWithDefaultsAndIgnoreUnknownKeys) {
  // The absent draft and body take their defaults, false and the empty string, and the unknown
  // force key is ignored rather than read into draft.
  auto create = read_pull_request_create_input_value(
      boost::json::parse(R"({"title":"T","baseBranch":"main","headBranch":"feat","accountLogin":"octo","force":true})"));
  // On failure the reader's message is printed before the test stops.
  ASSERT_TRUE(create) << create.error().message;
  EXPECT_EQ(*create, (PullRequestCreateInput{"octo", "feat", "main", "T", "", false}));

  // The number is the largest unsigned 64-bit value, 2^64 - 1, and must read without loss.
  auto merge = read_pull_request_merge_input(
      R"({"number":18446744073709551615,"url":"u","headOid":"abc","accountLogin":"octo","method":"squash"})");
  ASSERT_TRUE(merge) << merge.error().message;
  // The u suffix gives the literal an unsigned type, since it does not fit a signed 64-bit one.
  EXPECT_EQ(*merge, (PullRequestMergeInput{18446744073709551615u, "u", "abc", "octo", MergeMethod::squash}));

  // The change word reopen reads into its enumerator.
  auto state = read_pull_request_state_input(R"({"number":3,"url":"u","accountLogin":"a","change":"reopen"})");
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ(*state, (PullRequestStateInput{3, "u", "a", PullRequestStateChange::reopen}));

  // An explicit false is kept, not taken as missing.
  auto approval = read_pull_request_approval_input_value(
      boost::json::parse(R"({"number":3,"url":"u","headOid":"h","accountLogin":"a","approved":false})"));
  ASSERT_TRUE(approval) << approval.error().message;
  EXPECT_EQ(*approval, (PullRequestApprovalInput{3, "u", "h", "a", false}));

  // Without body and comments, a review reads with an empty body and no line comments.
  auto review = read_pull_request_review_input_value(
      boost::json::parse(R"({"number":1,"url":"u","headOid":"h","accountLogin":"a","verdict":"approve"})"));
  ASSERT_TRUE(review) << review.error().message;
  EXPECT_EQ(*review, (PullRequestReviewInput{1, "u", "h", "a", ReviewVerdict::approve, "", {}}));

  // The first comment uses start_line, which is no key here and is skipped; the third gives null
  // for every optional position, which reads as absent.
  auto with_lines = read_pull_request_review_input(
      R"({"number":1,"url":"u","headOid":"h","accountLogin":"a","verdict":"request_changes","body":"b",)"
      R"("comments":[{"path":"p","side":"right","line":4,"body":"x","start_line":1},)"
      R"({"path":"q","oldPath":"o","side":"left","line":9,"startLine":2,"startSide":"right","pairedLine":8,"body":"y"},)"
      R"({"path":"r","oldPath":null,"side":"left","line":1,"startLine":null,"startSide":null,"pairedLine":null,"body":"z"}]})");
  ASSERT_TRUE(with_lines) << with_lines.error().message;
  // Fields compare in the order path, old path, side, line, start line, start side, paired line,
  // body.
  EXPECT_EQ(with_lines->comments,
            (std::vector<ReviewLineComment>{
                // "start_line" is no key of a line comment: a single line.
                {"p", std::nullopt, DiffSide::right, 4, std::nullopt, std::nullopt, std::nullopt, "x"},
                {"q", "o", DiffSide::left, 9, 2, DiffSide::right, 8, "y"},
                {"r", std::nullopt, DiffSide::left, 1, std::nullopt, std::nullopt, std::nullopt, "z"},
            }));

  // A null threadId reads as no thread, the form of a top-level comment; a string names the thread
  // being replied to.
  auto top_level = read_pull_request_comment_input(R"({"number":1,"url":"u","accountLogin":"a","body":"hi","threadId":null})");
  ASSERT_TRUE(top_level) << top_level.error().message;
  EXPECT_EQ(*top_level, (PullRequestCommentInput{1, "u", "a", "hi", std::nullopt}));
  auto reply = read_pull_request_comment_input(R"({"number":1,"url":"u","accountLogin":"a","body":"hi","threadId":"T"})");
  ASSERT_TRUE(reply);
  // Only the thread id is compared for the reply.
  EXPECT_EQ(reply->thread_id, "T");

  // Resolving a thread and marking a file as viewed each carry a boolean that is read as given.
  auto resolve = read_pull_request_thread_resolve_input(
      R"({"number":1,"url":"u","accountLogin":"a","threadId":"T","resolved":true})");
  ASSERT_TRUE(resolve) << resolve.error().message;
  EXPECT_EQ(*resolve, (PullRequestThreadResolveInput{1, "u", "a", "T", true}));
  auto viewed =
      read_pull_request_file_viewed_input(R"({"number":1,"url":"u","accountLogin":"a","path":"p","viewed":false})");
  ASSERT_TRUE(viewed) << viewed.error().message;
  EXPECT_EQ(*viewed, (PullRequestFileViewedInput{1, "u", "a", "p", false}));
}

TEST(PullRequestActionInputs, RefusalsNameTheFirstProblem) {
  // The value readers are the ones wrapped, so the messages below lack any position.
  const auto create = failure_of(read_pull_request_create_input_value);
  const auto merge = failure_of(read_pull_request_merge_input_value);
  const auto state = failure_of(read_pull_request_state_input_value);
  const auto approval = failure_of(read_pull_request_approval_input_value);
  const auto review = failure_of(read_pull_request_review_input_value);
  const auto comment = failure_of(read_pull_request_comment_input_value);
  const auto resolve = failure_of(read_pull_request_thread_resolve_input_value);
  const auto viewed = failure_of(read_pull_request_file_viewed_input_value);
  // Shared review keys without braces; cases append their own keys and wrap the result in braces.
  const std::string review_head = R"("number":1,"url":"u","headOid":"h","accountLogin":"a","verdict":"comment")";
  run({
      {"draft null", create, R"({"accountLogin":"a","headBranch":"h","baseBranch":"b","title":"t","draft":null})",
       "invalid type: null, expected a boolean"},
      {"body null", create, R"({"accountLogin":"a","headBranch":"h","baseBranch":"b","title":"t","body":null})",
       "invalid type: null, expected a string"},
      {"head branch before title", create, R"({"accountLogin":"a","baseBranch":"b"})", "missing field `headBranch`"},
      {"not an object", create, R"("feat")", R"(invalid type: string "feat", expected struct PullRequestCreateInput)"},
      {"unknown method", merge, R"({"number":1,"url":"u","headOid":"h","accountLogin":"a","method":"fast-forward"})",
       "unknown variant `fast-forward`, expected one of `merge`, `squash`, `rebase`"},
      {"negative number", merge, R"({"number":-3,"url":"u","headOid":"h","accountLogin":"a","method":"merge"})",
       "invalid value: integer `-3`, expected u64"},
      {"number as text", merge, R"({"number":"3","url":"u","headOid":"h","accountLogin":"a","method":"merge"})",
       R"(invalid type: string "3", expected u64)"},
      {"fractional number", merge, R"({"number":3.5,"url":"u","headOid":"h","accountLogin":"a","method":"merge"})",
       "invalid type: floating point `3.5`, expected u64"},
      {"missing method", merge, R"({"number":3,"url":"u","headOid":"h","accountLogin":"a"})", "missing field `method`"},
      {"closed is no change", state, R"({"number":1,"url":"u","accountLogin":"a","change":"closed"})",
       "unknown variant `closed`, expected `close` or `reopen`"},
      {"approved null", approval, R"({"number":1,"url":"u","headOid":"h","accountLogin":"a","approved":null})",
       "invalid type: null, expected a boolean"},
      {"missing head", approval, R"({"number":1,"url":"u","accountLogin":"a","approved":true})",
       "missing field `headOid`"},
      {"review body null", review, "{" + review_head + R"(,"body":null})", "invalid type: null, expected a string"},
      {"review comments null", review, "{" + review_head + R"(,"comments":null})",
       "invalid type: null, expected a sequence"},
      {"capitalised verdict", review, R"({"number":1,"url":"u","headOid":"h","accountLogin":"a","verdict":"Approve"})",
       "unknown variant `Approve`, expected one of `comment`, `approve`, `request_changes`"},
      {"reject is no verdict", review, R"({"number":1,"url":"u","headOid":"h","accountLogin":"a","verdict":"reject"})",
       "unknown variant `reject`, expected one of `comment`, `approve`, `request_changes`"},
      {"line comment without side", review, "{" + review_head + R"(,"comments":[{"path":"p","line":1,"body":"b"}]})",
       "missing field `side`"},
      {"second line comment bad", review,
       "{" + review_head + R"(,"comments":[{"path":"p","side":"left","line":1,"body":"b"},{"path":"p","side":"up","line":1,"body":"b"}]})",
       "unknown variant `up`, expected `left` or `right`"},
      {"line zero reads", review, "{" + review_head + R"(,"comments":[{"path":"p","side":"left","line":0,"body":"b"}]})",
       ""},
      {"comment without body", comment, R"({"number":1,"url":"u","accountLogin":"a"})", "missing field `body`"},
      {"thread id missing", resolve, R"({"number":1,"url":"u","accountLogin":"a","resolved":true})",
       "missing field `threadId`"},
      {"viewed missing", viewed, R"({"number":1,"url":"u","accountLogin":"a","path":"p"})", "missing field `viewed`"},
      {"viewed path null", viewed, R"({"number":1,"url":"u","accountLogin":"a","path":null,"viewed":true})",
       "invalid type: null, expected a string"},
  });

  // Read from text, a key given twice is refused.
  auto twice = read_pull_request_merge_input(
      R"({"number":1,"number":2,"url":"u","headOid":"h","accountLogin":"a","method":"merge"})");
  // Only the text reader is exercised here; its message begins with the duplicated key and may go
  // on with a position.
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().message.starts_with("duplicate field `number`")) << twice.error().message;
}

// Every action failure is written as its bare word except the review failure, which is an object
// whose posted key appears only when a count is set, even when that count is 0.
TEST(PullRequestActionFailures, AreBareWordsButTheReviewsObject) {
  struct Case {
    std::string text;
    std::string golden;
  };
  const Case cases[] = {
      {to_json(PullRequestCreateError::invalid_input), R"("invalid_input")"},
      {to_json(PullRequestCreateError::outcome_unknown), R"("outcome_unknown")"},
      {to_json(PullRequestMergeError::not_mergeable), R"("not_mergeable")"},
      {to_json(PullRequestMergeError::method_not_allowed), R"("method_not_allowed")"},
      {to_json(PullRequestStateError::state_changed), R"("state_changed")"},
      {to_json(PullRequestStateError::refused), R"("refused")"},
      {to_json(PullRequestApprovalError::unavailable), R"("unavailable")"},
      {to_json(PullRequestApprovalError::failed), R"("failed")"},
      {to_json(PullRequestApprovalError::processing), R"("processing")"},
      {to_json(PullRequestCommentError::thread_unavailable), R"("thread_unavailable")"},
      {to_json(PullRequestCommentError::invalid_body), R"("invalid_body")"},
      {to_json(PullRequestThreadResolveError::rejected), R"("rejected")"},
      {to_json(PullRequestFileViewedError::unsupported), R"("unsupported")"},
      {to_json(PullRequestStateChange::reopen), R"("reopen")"},
      {to_json(ReviewVerdict::request_changes), R"("request_changes")"},
      {to_json(PullRequestReviewError{PullRequestReviewCode::verdict_unavailable, std::nullopt}),
       R"({"code":"verdict_unavailable"})"},
      {to_json(PullRequestReviewError{PullRequestReviewCode::failed, 2}), R"({"code":"failed","posted":2})"},
      {to_json(PullRequestReviewError{PullRequestReviewCode::outcome_unknown, 0}),
       R"({"code":"outcome_unknown","posted":0})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, c.golden);
  // The value tree gives the same text once its keys are sorted; here code already sorts before
  // posted.
  EXPECT_EQ(json::write_sorted(to_json_value(PullRequestReviewError{PullRequestReviewCode::head_changed, 5})),
            R"({"code":"head_changed","posted":5})");
}

}  // namespace

}  // namespace model_pull_request_actions_test
