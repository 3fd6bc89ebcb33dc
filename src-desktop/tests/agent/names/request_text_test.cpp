/*
 * Tests for the request-text helpers. clean_body strips a surrounding markdown fence, trims the
 * text and caps its length. commit_call and call build prompts for commit messages and pull
 * requests from a context. read_commit and read turn an answer object into a draft, or into
 * nothing. Prompt tests pin the instruction's byte length and then compare the context block after
 * it exactly, so wording changes move the substr offsets.
 */
#include "agent/names/request_text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "agent/names/text.hpp"

namespace agent_names_request_text_test {

namespace {

using agent::request_text::clean_body;

// as_object throws unless the JSON is an object, so only object literals are passed here.
boost::json::object object(std::string_view text) { return boost::json::parse(text).as_object(); }

struct BodyCase {
  std::string input;
  std::string expected;
};

TEST(CleanBody, Fences) {
  // A fence is removed only when the text opens with ``` plus an optional tag line and also closes
  // with ```; for example, "```md\nx\n```" gives "x". A lone ```` or an unclosed fence stays as it
  // is, and with two fenced blocks only the outermost marks go.
  const std::vector<BodyCase> cases{
      {"```markdown\nSome text\n```", "Some text"},
      {"```md\nx\n```", "x"},
      {"```mdx\n```", "x"},
      {"```\n```", ""},
      {"````", "````"},
      {"```markdown\nSome text", "```markdown\nSome text"},
      {"```markdown```", ""},
      {"  plain body \n", "plain body"},
      {"```\nfirst\n```\n\n```\nsecond\n```", "first\n```\n\n```\nsecond"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_body(c.input), c.expected) << c.input;
}

TEST(CleanBody, LongBodiesAreCutAtACharacterBoundary) {
  // 59990 a's, then 20 spaces, then 10000 b's: the 60000-byte cap keeps the a's and 10 spaces, and
  // trimming those spaces leaves the a's alone.
  std::string ascii(59990, 'a');
  ascii += std::string(20, ' ');
  ascii += std::string(10000, 'b');
  const auto cut = clean_body(ascii);
  EXPECT_EQ(cut, std::string(59990, 'a'));  // 60000 bytes, then its trailing spaces go

  std::string wide(59999, 'a');
  wide += "\u00e9\u00e9";  // the first é spans bytes 59999 and 60000
  // The é that crosses byte 60000 is dropped whole rather than split, which leaves 59999 bytes.
  EXPECT_EQ(clean_body(wide), std::string(59999, 'a'));
}

TEST(CommitCall, PromptAndSchema) {
  agent::request_text::CommitContext context{.files = "M a.txt", .patch = "@@ -1 +1 @@", .cut = false};
  auto call = agent::request_text::commit_call(context);
  EXPECT_EQ(call.schema.size(), 144u);
  EXPECT_EQ(call.system_prompt, "You write git commit messages.");
  EXPECT_EQ(call.timeout, std::chrono::seconds(120));
  const std::string instruction = call.prompt.substr(0, call.prompt.find("\n\n\nFiles:"));
  // The instruction is 602 bytes, so substr(602) below is the context block; with no branch or
  // title it opens with three newlines.
  EXPECT_EQ(instruction.size(), 602u);
  EXPECT_EQ(call.prompt.substr(602), "\n\n\nFiles:\nM a.txt\n\nDiff:\n@@ -1 +1 @@");

  // A chat title made only of blanks is treated as absent.
  context.chat_title = "  \t ";
  EXPECT_EQ(agent::request_text::commit_call(context).prompt.substr(602), "\n\n\nFiles:\nM a.txt\n\nDiff:\n@@ -1 +1 @@");

  context.branch = "feature/x";
  context.chat_title = "  Fix the thing ";
  // With a branch and title, their lines replace one of the blank lines, and cut switches the Diff
  // header to a warning that context may be incomplete.
  context.cut = true;
  EXPECT_EQ(agent::request_text::commit_call(context).prompt.substr(602),
            "\n\nBranch: feature/x\nChat title: Fix the thing\n\nFiles:\nM a.txt\n\n"
            "Diff (context cut; file list or patch may be incomplete):\n@@ -1 +1 @@");
}

TEST(PullRequestCall, PromptAndSchema) {
  agent::request_text::PullRequestContext context{
      .branch = "topic", .base = "main", .commits = {"one", "two", "three"}, .files = "F", .patch = "P"};
  auto call = agent::request_text::call(context);
  EXPECT_EQ(call.schema.size(), 140u);
  EXPECT_EQ(call.system_prompt, "You write pull request titles and descriptions.");
  EXPECT_EQ(call.timeout, std::chrono::seconds(120));
  const auto at = call.prompt.find("\n\nBranch: ");
  // The instruction ends at byte 877 and holds 16 newlines; the context starts at the first
  // "\n\nBranch: ".
  EXPECT_EQ(at, 877u);
  EXPECT_EQ(std::count(call.prompt.begin(), call.prompt.begin() + static_cast<long>(at), '\n'), 16);
  EXPECT_EQ(call.prompt.substr(at),
            "\n\nBranch: topic into main\n\nCommits, oldest first:\n---\none\n---\ntwo\n---\nthree\n---\n\n"
            "Files:\nF\n\nDiff:\nP");

  // With no commits, the list is still framed by a single --- line.
  context.commits.clear();
  context.chat_title = "Title";
  context.cut = true;
  EXPECT_EQ(agent::request_text::call(context).prompt.substr(at),
            "\n\nBranch: topic into main\nChat title: Title\n\nCommits, oldest first:\n---\n\nFiles:\nF\n\n"
            "Diff (context cut; commits, file list, or patch may be incomplete):\nP");
}

TEST(ReadDrafts, CommitAndPullRequestAnswers) {
  // The subject loses its quotes and final period, and the NUL is removed from the commit body.
  auto commit = agent::request_text::read_commit(object(R"({"subject":"\"Add retry.\"","body":"Why\u0000 it"})"));
  ASSERT_TRUE(commit);
  EXPECT_EQ(commit->subject, "Add retry");
  EXPECT_EQ(commit->body, "Why it");

  // The subject is one cleaned line of at most 100 characters.
  auto quoted = agent::request_text::read_commit(object(R"({"subject":"\"Add retry to uploads.\"\nmore"})"));
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->subject, "Add retry to uploads");
  const std::string long_subject(150, 's');
  auto long_one = agent::request_text::read_commit(object(R"({"subject":")" + long_subject + R"("})"));
  ASSERT_TRUE(long_one);
  // 150 characters become 99 plus an ellipsis, 100 in all.
  EXPECT_EQ(long_one->subject, std::string(99, 's') + "…");

  // A body that is not a string becomes empty, while a subject that cleans to nothing, is not a
  // string or is missing rejects the whole answer.
  auto no_body = agent::request_text::read_commit(object(R"({"subject":"Add","body":7})"));
  ASSERT_TRUE(no_body);
  EXPECT_EQ(no_body->body, "");
  EXPECT_FALSE(agent::request_text::read_commit(object(R"({"subject":"...","body":"b"})")));
  EXPECT_FALSE(agent::request_text::read_commit(object(R"({"subject":3,"body":"b"})")));
  EXPECT_FALSE(agent::request_text::read_commit(object(R"({"body":"b"})")));

  auto pull = agent::request_text::read(object(R"({"title":"Add retry","body":"```md\nWhy\u0000 it\n```"})"));
  ASSERT_TRUE(pull);
  EXPECT_EQ(pull->title, "Add retry");
  // The fence goes but the NUL stays; the length 7 is needed so that the expected string holds the
  // NUL.
  EXPECT_EQ(pull->body, std::string("Why\0 it", 7));
  EXPECT_FALSE(agent::request_text::read(object(R"({"body":"b"})")));

  const std::string long_title(130, 't');
  auto cut = agent::request_text::read(object(R"({"title":")" + long_title + R"("})"));
  ASSERT_TRUE(cut);
  // 130 characters are cut to 120.
  EXPECT_EQ(agent::names::text::char_count(cut->title), 120u);
}

}  // namespace

}  // namespace agent_names_request_text_test
