/*
 * Checks merge_tool_call, which folds an agent's tool call announcement and its later updates into
 * one item kept per toolCallId in the state's tool_calls, and the path helpers it uses. Each test
 * builds a state with test::StateFixture, passes JSON through object or json, and compares the
 * text that show renders for the event or item body. The call's kind picks the body: execute gives
 * a command, edit, delete and move give file changes, and anything else gives a generic tool; each
 * draws on title, rawInput, rawOutput, content and locations in a fixed order of precedence. A
 * completed call is dropped from the tracked set, and paths are shown relative to the session
 * folder or to its resolved form.
 */
#include "agent/acp/tool_calls.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "acp_test_support.hpp"
#include "agent/acp/updates.hpp"

namespace agent::acp {
namespace agent_acp_tool_calls_test {
namespace {

namespace fs = std::filesystem;
using test::object;
using test::show;
using Lines = std::vector<std::string>;

// The id prefix that every fixture state gives its items.
const std::string P = "acp-1704067200000-";

// Merges the updates in order into one state and renders each resulting event, so later updates
// build on the fields of earlier ones.
Lines merge_all(AcpState& state, const std::vector<std::string_view>& updates) {
  Lines out;
  for (const auto update : updates) out.push_back(show(merge_tool_call(object(update), state).event));
  return out;
}

// The title's backticks are stripped to get the command, and a null title in an update leaves the
// known one in place. On completion, stdout and stderr are joined with a newline as the output,
// and exitCode becomes the exit.
TEST(AcpToolCalls, CommandFromAnnouncementToResult) {
  test::StateFixture f;
  f.start_turn("T", {1});
  EXPECT_EQ(merge_all(*f.state,
                      {
                          R"({"toolCallId":"c1","kind":"execute","title":"`npm test`","status":"pending"})",
                          R"({"toolCallId":"c1","title":null,"status":"in_progress","content":[{"type":"content","content":{"type":"text","text":"running"}}]})",
                          R"({"toolCallId":"c1","status":"completed","rawOutput":{"stdout":"ok","stderr":"warn","exitCode":0}})",
                      }),
            (Lines{
                "item-started " + P + "tool-c1 turn=T title=`npm test` running command:npm test cwd=- out=- exit=-",
                "item-updated " + P + "tool-c1 turn=T title=`npm test` running command:npm test cwd=- out=running exit=-",
                "item-completed " + P + "tool-c1 turn=T title=`npm test` completed command:npm test cwd=- out=ok\nwarn exit=0",
            }));
  // A completed call is removed from tracking.
  EXPECT_TRUE(f.state->tool_calls.get().empty());
  // Forgotten: the next update starts over.
  EXPECT_EQ(merge_all(*f.state, {R"({"toolCallId":"c1","status":"failed"})"}),
            (Lines{"item-completed " + P + "tool-c1 turn=T title=- failed tool:other args=- result=-"}));
}

TEST(AcpToolCalls, CommandInputAndOutputSources) {
  // Each case is one announcement and the body rendered from it.
  struct Case {
    std::string_view name;
    std::string_view call;
    std::string_view body;
  };
  // Notes on the cases: a double backtick title is stripped too. Only diff-free content text
  // counts as output. An exit code counts only as a JSON number, so -2 is kept while the string
  // "1" leaves exit=-. Empty stdout and stderr fall back to content text.
  const Case cases[] = {
      {"rawInput command and cwd win over the title",
       R"({"toolCallId":"c","kind":"execute","title":"Run","rawInput":{"command":"make -j3","cwd":"/w"}})",
       "command:make -j3 cwd=/w out=- exit=-"},
      {"an empty rawInput command falls back to the title", R"({"toolCallId":"c","kind":"execute","title":"``ls``","rawInput":{"command":""}})",
       "command:ls cwd=- out=- exit=-"},
      {"no title, no command", R"({"toolCallId":"c","kind":"execute"})", "command: cwd=- out=- exit=-"},
      {"a string rawOutput when there is no content text", R"({"toolCallId":"c","kind":"execute","rawOutput":"done"})",
       "command: cwd=- out=done exit=-"},
      {"content text wins over a string rawOutput",
       R"({"toolCallId":"c","kind":"execute","rawOutput":"raw","content":[{"type":"content","content":{"type":"text","text":"a"}},{"type":"diff","path":"/x"},{"type":"content","content":{"type":"text","text":"b"}}]})",
       "command: cwd=- out=a\nb exit=-"},
      {"empty stdout and stderr leave the content text; the exit code still counts",
       R"({"toolCallId":"c","kind":"execute","rawOutput":{"stdout":"","exitCode":-2},"content":[{"type":"content","content":{"type":"text","text":"c"}}]})",
       "command: cwd=- out=c exit=-2"},
      {"stderr alone", R"({"toolCallId":"c","kind":"execute","rawOutput":{"stderr":"bad","exitCode":"1"}})",
       "command: cwd=- out=bad exit=-"},
  };
  // A fresh fixture per case, so nothing tracked carries over from an earlier case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::StateFixture f;
    const auto merged = merge_tool_call(object(c.call), *f.state);
    EXPECT_EQ(show(merged.item.body), c.body);
  }
}

TEST(AcpToolCalls, FileChangesFromDiffsOrLocations) {
  // The session folder is /work/tree, so diff paths under it are shown relative to it.
  test::StateFixture f("/work/tree");
  struct Case {
    std::string_view name;
    std::string_view call;
    std::string_view body;
  };
  // Notes on the cases: CRLF and LF both split lines, old lines get - and new lines get +. Without
  // oldText the change is an add. An entry with no path is skipped, and a path outside the folder
  // stays absolute. An empty diff shows as -.
  const Case cases[] = {
      {"edit with an old and a new text",
       R"({"toolCallId":"e","kind":"edit","content":[{"type":"diff","path":"/work/tree/src/a.cpp","oldText":"one\r\ntwo\n","newText":"three\n"}]})",
       "changes:[src/a.cpp modify -one\n-two\n+three]"},
      {"edit without an old text adds the file",
       R"({"toolCallId":"e","kind":"edit","content":[{"type":"diff","path":"/work/tree/new.txt","newText":"three"}]})",
       "changes:[new.txt add +three]"},
      {"delete with an old text only",
       R"({"toolCallId":"e","kind":"delete","content":[{"type":"diff","path":"/work/tree/gone","oldText":"x","newText":null}]})",
       "changes:[gone delete -x]"},
      {"move without diffs: one rename per location",
       R"({"toolCallId":"e","kind":"move","locations":[{"path":"/work/tree/a"},{"line":3},{"path":"/elsewhere/b"}]})",
       "changes:[a rename -][/elsewhere/b rename -]"},
      {"diff entries win over locations",
       R"({"toolCallId":"e","kind":"edit","locations":[{"path":"/work/tree/a"}],"content":[{"type":"diff","path":"/work/tree/b","oldText":"","newText":""}]})",
       "changes:[b modify -]"},
      {"nothing known yet", R"({"toolCallId":"e","kind":"edit"})", "changes:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(merge_tool_call(object(c.call), *f.state).item.body), c.body);
    // Every case reuses id e, so the tracked call is taken out; otherwise the next case would
    // merge into the earlier item.
    f.state->tool_calls.take();
  }
}

TEST(AcpToolCalls, GenericToolsAndTheirResults) {
  test::StateFixture f;
  struct Case {
    std::string_view name;
    std::string_view call;
    std::string_view body;
  };
  // The tool's label comes from name, then title, then kind. The result is rawOutput as JSON, with
  // a string quoted, or else the content text. A null rawInput counts as no input.
  const Case cases[] = {
      {"name, arguments and an object result",
       R"({"toolCallId":"g","kind":"search","name":"grep","title":"Search","rawInput":{"q":"x"},"rawOutput":{"hits":2}})",
       R"(tool:grep args={"q":"x"} result={"hits":2})"},
      {"title when no name, string result", R"({"toolCallId":"g","kind":"read","title":"Read a","rawOutput":"text"})",
       R"(tool:Read a args=- result="text")"},
      {"kind when no name or title; content text as the result",
       R"({"toolCallId":"g","kind":"think","content":[{"type":"content","content":{"type":"text","text":"idea"}}]})",
       R"(tool:think args=- result="idea")"},
      {"no kind counts as other; a null input is no input", R"({"toolCallId":"g","rawInput":null})",
       "tool:other args=- result=-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(merge_tool_call(object(c.call), *f.state).item.body), c.body);
    f.state->tool_calls.take();
  }

  // A result whose compact JSON is too long becomes that text, cut.
  boost::json::object big{{"toolCallId", "g"}, {"kind", "fetch"}, {"rawOutput", {{"page", std::string(70'000, 'x')}}}};
  // 70,000 x's push the compact JSON past the limit, so the result becomes a string: 65,536
  // characters of it plus a newline and an ellipsis, which take 4 bytes in UTF-8.
  const auto merged = merge_tool_call(big, *f.state);
  const auto& tool = std::get<model::ItemBody::DynamicTool>(merged.item.body);
  ASSERT_TRUE(tool.result && tool.result->is_string());
  EXPECT_EQ(tool.result->get_string().size(), 65'536u + 4u);
  EXPECT_TRUE(std::string_view(tool.result->get_string()).starts_with(R"({"page":"xxx)"));
  EXPECT_TRUE(std::string_view(tool.result->get_string()).ends_with("\n\u2026"));
}

TEST(AcpToolCalls, MissingIdTracksTheEmptyId) {
  test::StateFixture f;
  // With no toolCallId the call is tracked under the empty id, and its item id ends in tool-.
  const auto merged = merge_tool_call(object(R"({"title":"x","status":"pending"})"), *f.state);
  EXPECT_EQ(merged.item.id, P + "tool-");
  EXPECT_TRUE(f.state->tool_calls.get().contains(""));
}

TEST(AcpToolCalls, PseudoDiff) {
  // Each line gets the mark, and one trailing newline adds no extra line. CRLF counts as a break
  // but a lone final \r stays in place, and a single newline gives one bare mark.
  EXPECT_EQ(pseudo_diff('+', ""), "");
  EXPECT_EQ(pseudo_diff('+', "a"), "+a");
  EXPECT_EQ(pseudo_diff('+', "a\n"), "+a");
  EXPECT_EQ(pseudo_diff('-', "a\r\n\nb\r"), "-a\n-\n-b\r");
  EXPECT_EQ(pseudo_diff('-', "\n"), "-");
}

TEST(AcpToolCalls, PathsRelativeToTheFolderOrItsCanonicalForm) {
  // The process id keeps concurrent runs from sharing a folder.
  const fs::path root = fs::temp_directory_path() / ("acp-paths-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "real" / "src");
  fs::create_directory_symlink(root / "real", root / "link");
  {
    // The session folder is a link, so the state keeps its resolved form as well and accepts paths
    // under either form.
    test::StateFixture f((root / "link").string());
    ASSERT_EQ(f.state->real_cwd, (root / "real").string());
    EXPECT_EQ(f.state->relative((root / "link" / "src" / "a").string()), "src/a");
    EXPECT_EQ(f.state->relative((root / "real" / "src" / "a").string()), "src/a");
    // The folder itself, with or without a trailing slash, is not shown relative; a sibling such
    // as linked, which only shares the name's start, stays absolute.
    EXPECT_EQ(f.state->relative((root / "link").string()), (root / "link").string());
    EXPECT_EQ(f.state->relative((root / "link").string() + "/"), (root / "link").string() + "/");
    EXPECT_EQ(f.state->relative((root / "linked").string()), (root / "linked").string());
    EXPECT_EQ(f.state->relative("relative/path"), "relative/path");

    // call_paths takes paths from diff content entries only, then from string location paths, then
    // from rawInput file_path, in that order, each passed through relative.
    const auto call = test::json(R"({"content":[{"type":"diff","path":")" + (root / "link" / "d").string() +
                                 R"("},{"type":"content","path":"/no"}],"locations":[{"path":"/abs/l"},{"path":1}],"rawInput":{"file_path":"f"}})");
    EXPECT_EQ(call_paths(call, *f.state), (std::vector<std::string>{"d", "/abs/l", "f"}));
  }
  test::StateFixture plain((root / "real").string());
  // When the folder is no link its resolved form is the same, so none is kept.
  EXPECT_EQ(plain.state->real_cwd, std::nullopt);
  fs::remove_all(root);
}

}  // namespace
}  // namespace agent_acp_tool_calls_test
}  // namespace agent::acp
