/*
 * Checks how one Claude tool use becomes a model item. tool_item fills the shared item fields and
 * picks a body from the tool name. file_changes turns edit tool input into a single modify entry
 * with a line-marked pseudo diff, and prefix_lines does the per-line marking. Each test calls
 * these functions directly on parsed JSON, with no translator state.
 */
#include "agent/claude/tool_items.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <string>

namespace agent::claude {
namespace agent_claude_tool_items_test {
namespace {

using model::ItemBody;

// Fixes id "tu_1", turn "turn-1", no parent and start time 42, so table rows differ only in tool
// and input; the Subagent rows below expect child_id "tu_1" from this id.
ToolItem item_of(std::string_view tool, std::string_view input) {
  return tool_item("tu_1", tool, boost::json::parse(input), "turn-1", std::nullopt, 42);
}

// A fresh item is unfinished: no completed_at and in_progress status. The fifth argument lands in
// parent_id, and a Bash call yields no plan.
TEST(ClaudeToolItem, FillsTheCommonFields) {
  const auto t = tool_item("tu_9", "Bash", boost::json::parse(R"({"command":"ls"})"), "turn-3", "task-1", 77);
  EXPECT_EQ(t.item.id, "tu_9");
  EXPECT_EQ(t.item.turn_id, "turn-3");
  EXPECT_EQ(t.item.parent_id, "task-1");
  EXPECT_EQ(t.item.started_at, 77u);
  EXPECT_FALSE(t.item.completed_at);
  EXPECT_EQ(t.item.status, model::ItemStatus::in_progress);
  EXPECT_FALSE(t.plan);
}

TEST(ClaudeToolItem, MapsEachToolToItsBody) {
  const auto input = [](const char* text) { return boost::json::parse(text); };
  struct Case {
    std::string tool;
    std::string input;
    ItemBody body;
    std::optional<std::string> title;
  };
  // Wrong-typed or missing fields fall back to empty values, as with a cwd of 7 or null WebSearch
  // input. An mcp__ name splits at the first "__" after the prefix, so "mcp__srv__a__b" gives
  // server "srv" and tool "a__b"; with no second separator the tool is empty. The title is
  // server.tool. Task takes its title from description. Any other name, even an empty one, becomes
  // a DynamicTool titled by the name.
  const std::vector<Case> cases = {
      {"Bash", R"({"command":"make","cwd":"/src"})", ItemBody::CommandExecution{.command = "make", .cwd = "/src"}, std::nullopt},
      {"Bash", R"({"cwd":7})", ItemBody::CommandExecution{}, std::nullopt},
      {"PowerShell", R"({"command":"dir"})", ItemBody::CommandExecution{.command = "dir"}, std::nullopt},
      {"Task", R"({"description":"Find it","prompt":"p"})",
       ItemBody::Subagent{.tool = "Task", .arguments = input(R"({"description":"Find it","prompt":"p"})"), .child_id = "tu_1"},
       "Find it"},
      {"Agent", R"({})", ItemBody::Subagent{.tool = "Agent", .arguments = input("{}"), .child_id = "tu_1"}, std::nullopt},
      {"WebSearch", R"({"query":"asio"})", ItemBody::WebSearch{.query = "asio"}, std::nullopt},
      {"WebSearch", R"(null)", ItemBody::WebSearch{}, std::nullopt},
      {"ExitPlanMode", R"({"plan":"1. do"})", ItemBody::ProposedPlan{.text = "1. do"}, std::nullopt},
      {"mcp__vantrel__html_render", R"({"a":1})",
       ItemBody::McpToolCall{.server = "vantrel", .tool = "html_render", .arguments = input(R"({"a":1})")}, "vantrel.html_render"},
      {"mcp__srv__a__b", R"({})", ItemBody::McpToolCall{.server = "srv", .tool = "a__b", .arguments = input("{}")}, "srv.a__b"},
      {"mcp__lonely", R"({})", ItemBody::McpToolCall{.server = "lonely", .tool = "", .arguments = input("{}")}, "lonely."},
      {"Read", R"({"file_path":"/a"})", ItemBody::DynamicTool{.tool = "Read", .arguments = input(R"({"file_path":"/a"})")}, "Read"},
      {"", R"(3)", ItemBody::DynamicTool{.tool = "", .arguments = input("3")}, ""},
  };
  for (const auto& c : cases) {
    const auto t = item_of(c.tool, c.input);
    EXPECT_EQ(t.item.body, c.body) << c.tool << " " << c.input;
    EXPECT_EQ(t.item.title, c.title) << c.tool;
  }
}

// An entry missing content gets empty text, and an unknown status or a non-object entry such as 5
// becomes pending, so five entries give five steps.
TEST(ClaudeToolItem, TodoListBecomesPlanSteps) {
  const auto t = item_of("TodoWrite", R"({"todos":[
      {"content":"a","status":"pending"},{"content":"b","status":"in_progress"},
      {"content":"c","status":"completed"},{"status":"weird"},5]})");
  EXPECT_EQ(t.item.title, "Plan");
  const auto* body = std::get_if<ItemBody::DynamicTool>(&t.item.body);
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->tool, "TodoWrite");
  ASSERT_TRUE(body->arguments);
  EXPECT_TRUE(body->arguments->at("todos").is_array());
  ASSERT_TRUE(t.plan);
  using S = model::PlanStep::Status;
  const std::vector<model::PlanStep> expected{
      {"a", S::pending}, {"b", S::in_progress}, {"c", S::completed}, {"", S::pending}, {"", S::pending}};
  EXPECT_EQ(*t.plan, expected);

  EXPECT_FALSE(item_of("TodoWrite", R"({"todos":"none"})").plan);
}

TEST(ClaudeToolItem, EditToolsGiveOneModifyChangeWithPseudoDiff) {
  struct Case {
    std::string tool;
    std::string input;
    std::string path;
    std::optional<std::string> diff;
  };
  // Old text lines are marked "-" and come before new ones marked "+", joined with "\n" and no
  // trailing newline. Empty old and new text gives no diff. MultiEdit appends each edit's pair in
  // order, skipping a missing old_string, and NotebookEdit reads notebook_path. A missing path
  // stays empty rather than dropping the change.
  const std::vector<Case> cases = {
      {"Edit", R"({"file_path":"/a.txt","old_string":"x\ny","new_string":"z"})", "/a.txt", "-x\n-y\n+z"},
      {"Edit", R"({"file_path":"/a.txt","old_string":"","new_string":"n1\r\nn2\n"})", "/a.txt", "+n1\n+n2"},
      {"Edit", R"({"file_path":"/a.txt","old_string":"","new_string":""})", "/a.txt", std::nullopt},
      {"Write", R"({"file_path":"/new","content":"one\n\ntwo"})", "/new", "+one\n+\n+two"},
      {"Write", R"({"file_path":"/new"})", "/new", std::nullopt},
      {"MultiEdit", R"({"file_path":"/m","edits":[{"old_string":"a","new_string":"b"},{"new_string":"c"}]})", "/m",
       "-a\n+b\n+c"},
      {"MultiEdit", R"({"file_path":"/m","edits":{}})", "/m", std::nullopt},
      {"NotebookEdit", R"({"notebook_path":"/n.ipynb","new_string":"cell"})", "/n.ipynb", "+cell"},
      {"Edit", R"({"old_string":"gone"})", "", "-gone"},
  };
  for (const auto& c : cases) {
    const auto changes = file_changes(c.tool, boost::json::parse(c.input));
    // Each edit tool reports exactly one change, even MultiEdit with two edits or with a non-array
    // edits field.
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].path, c.path) << c.input;
    EXPECT_EQ(changes[0].diff, c.diff) << c.input;
    EXPECT_EQ(changes[0].kind, model::FileChangeKind::modify);
    EXPECT_FALSE(changes[0].previous_path);

    const auto item = item_of(c.tool, c.input);
    // tool_item must wrap the very list file_changes returns, so the two cannot drift apart.
    EXPECT_EQ(item.item.body, ItemBody(ItemBody::FileChange{.changes = changes}));
  }
}

// The diff is capped at 65,536 bytes before the ellipsis line is added. "+" and 70,000 "a" exceed
// the cap, so the kept prefix is "+" and 65,535 "a".
TEST(ClaudeToolItem, LongDiffIsCutOnACharacterBoundary) {
  boost::json::object input{{"file_path", "/big"}, {"content", std::string(70'000, 'a')}};
  auto changes = file_changes("Write", input);
  ASSERT_TRUE(changes[0].diff);
  EXPECT_EQ(changes[0].diff->size(), 65'536u + 4);  // "\n" and the three bytes of "…"
  EXPECT_EQ(changes[0].diff->substr(0, 2), "+a");
  EXPECT_TRUE(changes[0].diff->ends_with("a\n\u2026"));

  // "é" is two bytes; placed so that byte 65,536 falls inside one, the cut goes before it.
  std::string content(65'534, 'a');
  content += "\u00e9\u00e9\u00e9";
  input["content"] = content;
  changes = file_changes("Write", input);
  ASSERT_TRUE(changes[0].diff);
  // "+" and 65,534 "a" make 65,535 bytes; the next "é" would end at 65,537.
  EXPECT_EQ(*changes[0].diff, "+" + std::string(65'534, 'a') + "\n\u2026");
}

// Input is split on "\n", with a CRLF counting as one break. A final break ends the last line
// instead of opening an empty one, so "\n" gives one marked empty line and "a\n\n" gives two. A
// lone trailing "\r" stays as text, and empty input gets no marker.
TEST(ClaudePrefixLines, MarksEveryLine) {
  EXPECT_EQ(prefix_lines('+', ""), "");
  EXPECT_EQ(prefix_lines('+', "\n"), "+");
  EXPECT_EQ(prefix_lines('-', "a\r\nb\r"), "-a\n-b\r");
  EXPECT_EQ(prefix_lines('-', "a\n\n"), "-a\n-");
}

}  // namespace
}  // namespace agent_claude_tool_items_test
}  // namespace agent::claude
