/*
 * Checks the readers for uploaded images and files and for pull requests linked to a thread, plus
 * the written form of two chat answers. Each reader has a text entry point and a _value entry
 * point over a parsed JSON value, and failures are compared as exact messages through failure. A
 * ThreadPullRequest leaves out fields at their defaults when written: draft false, source branch
 * and no link time. An explicit default is read and then dropped again on writing.
 */
#include "agent/model/uploads.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "model_test_support.hpp"

namespace agent::model {
namespace agent_model_uploads_test {
namespace {

using ::model::PullRequestState;
using model_test::failure;

struct ReadCase {
  std::string_view name;
  std::string_view text;
  std::string_view error;
};

TEST(UploadArguments, ReaderCases) {
  // An image may be an object with an optional id or a three-element array of id, name and data.
  // Empty data is accepted and the unknown key x is skipped.
  const auto images = read_image_uploads(R"([{"name":"a.png","data":"iVBO"},["i-2","b.png","AAAA"],{"id":"i-3","name":"c","data":"","x":1}])");
  ASSERT_TRUE(images.has_value()) << images.error().message;
  EXPECT_EQ(*images, (std::vector<ImageUpload>{{std::nullopt, "a.png", "iVBO"}, {"i-2", "b.png", "AAAA"}, {"i-3", "c", ""}}));

  // A file's id and mimeType are optional, and a missing pastedText reads as false.
  const auto files = read_file_uploads_value(boost::json::parse(
      R"([{"name":"a.txt","data":"aGk="},{"id":"f","name":"p.txt","mimeType":"text/plain","data":"","pastedText":true}])"));
  ASSERT_TRUE(files.has_value()) << files.error().message;
  EXPECT_EQ(*files, (std::vector<FileUpload>{{std::nullopt, "a.txt", std::nullopt, "aGk=", false},
                                             {"f", "p.txt", "text/plain", "", true}}));

  // Both name and data are required, a name may not repeat, and each element must be an object.
  const ReadCase image_cases[] = {
      {"image without data", R"([{"name":"a.png"}])", "missing field `data`"},
      {"image without name", R"([{"data":"x"}])", "missing field `name`"},
      {"image name twice", R"([{"name":"a","name":"b","data":"x"}])", "duplicate field `name`"},
      {"image that is no object", R"([1])", "invalid type: integer `1`, expected struct ImageUpload"},
  };
  for (const auto& c : image_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure(read_image_uploads(c.text)), c.error);
  }
  // pastedText must be a JSON boolean; the text "yes" is refused.
  const ReadCase file_cases[] = {
      {"pasted flag as text", R"([{"name":"a","data":"x","pastedText":"yes"}])",
       "invalid type: string \"yes\", expected a boolean"},
      {"file without data", R"([{"name":"a"}])", "missing field `data`"},
      {"file that is no object", R"(["a"])", "invalid type: string \"a\", expected struct FileUpload"},
  };
  for (const auto& c : file_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure(read_file_uploads(c.text)), c.error);
  }
}

// The fields go by position: number, title, url, state, draft, head branch, base branch, source
// and link time. Every field that has a default is left at it, so none of them is written.
ThreadPullRequest branch_pull_request() {
  return ThreadPullRequest{12,   "Fix the build", "https://github.com/o/r/pull/12", PullRequestState::open,
                           false, "fix",          "main",                           ThreadPullRequestSource::branch,
                           std::nullopt};
}

TEST(ThreadPullRequestText, DefaultsAreLeftOut) {
  const std::string branch_text =
      R"({"number":12,"title":"Fix the build","url":"https://github.com/o/r/pull/12","state":"open",)"
      R"("headBranch":"fix","baseBranch":"main"})";
  // Moves every defaultable field off its default so all keys are written. draft then follows
  // state, and source and linkedAtMs follow the branches.
  ThreadPullRequest linked = branch_pull_request();
  linked.state = PullRequestState::merged;
  linked.draft = true;
  linked.source = ThreadPullRequestSource::agent;
  linked.linked_at_ms = 1714557600000;
  const std::string linked_text =
      R"({"number":12,"title":"Fix the build","url":"https://github.com/o/r/pull/12","state":"merged","draft":true,)"
      R"("headBranch":"fix","baseBranch":"main","source":"agent","linkedAtMs":1714557600000})";

  const std::vector<ThreadPullRequest> list{branch_pull_request(), linked};
  EXPECT_EQ(write(list), "[" + branch_text + "," + linked_text + "]");
  // serialize gives a JSON value, which is compared with the parsed text.
  EXPECT_EQ(linked.serialize(), boost::json::parse(linked_text));

  const auto back = read_thread_pull_requests("[" + branch_text + "," + linked_text + "]");
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, list);

  // A source given as its default reads as the default and is left out again.
  const auto explicit_branch = read_thread_pull_requests_value(boost::json::parse(
      R"([{"number":1,"title":"t","url":"u","state":"closed","headBranch":"h","baseBranch":"b","source":"branch","x":[]}])"));
  ASSERT_TRUE(explicit_branch.has_value());
  // The explicit branch source and the unknown key x are both accepted, and neither comes back
  // when the list is rewritten.
  EXPECT_EQ(explicit_branch->front().source, ThreadPullRequestSource::branch);
  EXPECT_EQ(write(*explicit_branch), R"([{"number":1,"title":"t","url":"u","state":"closed","headBranch":"h","baseBranch":"b"}])");
}

TEST(ThreadPullRequestText, ReaderCases) {
  // head is an object left open, so each case appends its own keys and the closing brackets; the
  // duplicate title case repeats a key already in head.
  const std::string head = R"([{"number":1,"title":"t","url":"u","state":"open","headBranch":"h","baseBranch":"b")";
  // An empty error means the read must succeed: both the one-key object form of source and an
  // unknown key pass. linkedAtMs is unsigned, so -1 is refused.
  const ReadCase cases[] = {
      {"source with a capital", R"(,"source":"Agent"}])",
       "unknown variant `Agent`, expected one of `branch`, `created`, `agent`, `user`"},
      {"source as a one-key object", R"(,"source":{"user":null}}])", ""},
      {"draft as text", R"(,"draft":"yes"}])", "invalid type: string \"yes\", expected a boolean"},
      {"negative link time", R"(,"linkedAtMs":-1}])", "invalid value: integer `-1`, expected u64"},
      {"title twice", R"(,"title":"again"}])", "duplicate field `title`"},
      {"an unknown key is ignored", R"(,"checks":{"passed":3}}])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure(read_thread_pull_requests(head + std::string(c.text))), c.error);
  }
  EXPECT_EQ(failure(read_thread_pull_requests(R"([{"number":1,"title":"t","url":"u","state":"draft","headBranch":"h","baseBranch":"b"}])")),
            "unknown variant `draft`, expected one of `open`, `closed`, `merged`");
  // state, like source, may also be given as a one-key object holding null.
  auto one_key = read_thread_pull_requests(
      R"([{"number":1,"title":"t","url":"u","state":{"merged":null},"headBranch":"h","baseBranch":"b"}])");
  ASSERT_TRUE(one_key) << one_key.error().message;
  EXPECT_EQ(one_key->front().state, PullRequestState::merged);
  EXPECT_EQ(failure(read_thread_pull_requests(R"([{"number":1,"title":"t","url":"u","state":"open","headBranch":"h"}])")),
            "missing field `baseBranch`");
  // number must be a JSON number; the quoted "1" is refused.
  EXPECT_EQ(failure(read_thread_pull_requests(R"([{"number":"1","title":"t","url":"u","state":"open","headBranch":"h","baseBranch":"b"}])")),
            "invalid type: string \"1\", expected u64");
  EXPECT_EQ(failure(read_thread_pull_requests(R"([7])")), "invalid type: integer `7`, expected struct ThreadPullRequest");
}

TEST(ChatAnswersText, GoldenTexts) {
  EXPECT_EQ(write(MessageReceipt{"msg-1"}), R"({"messageId":"msg-1"})");
  ::model::CommitFile renamed;
  renamed.path = "b.txt";
  renamed.original_path = "a.txt";
  renamed.kind = ::model::ChangeKind::renamed;
  renamed.additions = 1;
  renamed.deletions = 0;
  EXPECT_EQ(write(TurnChanges{"cp-1", "cp-2", {renamed}}),
            R"({"from":"cp-1","to":"cp-2","files":[{"path":"b.txt","originalPath":"a.txt","kind":"renamed",)"
            R"("additions":1,"deletions":0}]})");
  // An empty file list is still written as an empty array.
  EXPECT_EQ(write(TurnChanges{"cp-1", "cp-2", {}}), R"({"from":"cp-1","to":"cp-2","files":[]})");
}

}  // namespace
}  // namespace agent_model_uploads_test
}  // namespace agent::model
