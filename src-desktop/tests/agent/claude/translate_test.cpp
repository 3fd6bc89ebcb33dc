/*
 * Drives the Claude stream translator one JSON line at a time through the Translator fixture. The
 * fixture keeps a single ClaudeState and a manual clock, so later lines see what earlier ones
 * stored. Tests check the outputs by their names in order and by their typed contents, then check
 * the state left behind: session id, model selection, turn tracker, steers and secret tool uses.
 * Tests of tool results first feed an assistant message with tool_use blocks so the results can
 * find the items they complete.
 */
#include "agent/claude/translate.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "translate_support.hpp"

namespace agent::claude {
namespace agent_claude_translate_test {
namespace {

using model::AgentEvent;
using testing::event;
using testing::names;
using testing::Names;
using testing::output;
using testing::t0;
using Code = AgentEvent::ThreadStatus::Code;

// A local alias so TEST_F names its own suite while reusing the fixture's feed, open_turn, clock
// and state.
class ClaudeTranslate : public testing::Translator {};

// Non-object lines, a missing or non-string type, unknown types or subtypes, an idle state change,
// stream pings and a user message without content produce no output and no error.
TEST_F(ClaudeTranslate, LinesOutsideTheTableYieldNothing) {
  for (const char* line : {R"([1,2])", R"("text")", R"(null)", R"({})", R"({"type":5})", R"({"type":"mystery"})",
                           R"({"type":"system"})", R"({"type":"system","subtype":"unknown"})",
                           R"({"type":"system","subtype":"session_state_changed","state":"idle"})",
                           R"({"type":"stream_event","event":{"type":"ping"}})", R"({"type":"user","message":{}})"}) {
    EXPECT_TRUE(feed(line).empty()) << line;
  }
}

// The response payload goes into alternative 0 of result on success, and the error text into
// alternative 1 on failure.
TEST_F(ClaudeTranslate, ControlResponsesAnswerTheSessionsRequests) {
  auto out = feed(R"({"type":"control_response","response":{"subtype":"success","request_id":"u1","response":{"ok":1}}})");
  ASSERT_EQ(names(out), Names{"ControlAnswer"});
  const auto& ok = output<Translated::ControlAnswer>(out, 0);
  EXPECT_EQ(ok.request_id, "u1");
  EXPECT_EQ(std::get<0>(ok.result), boost::json::parse(R"({"ok":1})"));

  // A success without a payload answers with JSON null.
  out = feed(R"({"type":"control_response","response":{"subtype":"success","request_id":"u2"}})");
  EXPECT_TRUE(std::get<0>(output<Translated::ControlAnswer>(out, 0).result).is_null());

  out = feed(R"({"type":"control_response","response":{"subtype":"error","request_id":"u3","error":"bad mode"}})");
  EXPECT_EQ(std::get<1>(output<Translated::ControlAnswer>(out, 0).result), "bad mode");

  // An error with neither id nor text still answers, with an empty request id and a fixed fallback
  // message.
  out = feed(R"({"type":"control_response","response":{"subtype":"error"}})");
  EXPECT_EQ(output<Translated::ControlAnswer>(out, 0).request_id, "");
  EXPECT_EQ(std::get<1>(output<Translated::ControlAnswer>(out, 0).result), "control request failed");
}

// The state starts with session s-1 and model opus at high effort. The first init only replaces
// the session id, because the model matches.
TEST_F(ClaudeTranslate, InitReportsTheSessionOnceThenTheVersion) {
  state.session_id.set("s-1");
  state.selection.set(model::ModelSelection{.model = "opus", .options = {{"effort", "high"}}});

  auto out = feed(R"({"type":"system","subtype":"init","session_id":"s-2","claude_code_version":"2.0.1","model":"opus"})");
  ASSERT_EQ(names(out), Names{"SessionInfo"});  // the same model: no ModelSelected
  const auto& info = event<AgentEvent::SessionInfo>(out, 0);
  EXPECT_EQ(info.session_id, "s-2");
  // details carries the working tree given to ClaudeState by the fixture.
  EXPECT_EQ(info.details, boost::json::parse(R"({"cwd":"/work/tree"})"));
  EXPECT_EQ(info.flags, 0);
  EXPECT_EQ(info.label, "Claude Code 2.0.1");
  EXPECT_EQ(state.session_id.get(), "s-2");

  // Once the session is known, a repeat init reports the version as an info Notice instead of a
  // SessionInfo. A changed model emits ModelSelected, which keeps the stored options and updates
  // the stored selection.
  out = feed(R"({"type":"system","subtype":"init","session_id":"s-2","claude_code_version":"2.0.1","model":"sonnet"})");
  ASSERT_EQ(names(out), (Names{"Notice", "ModelSelected"}));
  EXPECT_EQ(event<AgentEvent::Notice>(out, 0),
            (AgentEvent::Notice{.level = model::NoticeLevel::info, .code = "version", .text = "Claude Code 2.0.1"}));
  EXPECT_EQ(event<AgentEvent::ModelSelected>(out, 1).selection,
            (model::ModelSelection{.model = "sonnet", .options = {{"effort", "high"}}}));
  EXPECT_EQ(state.selection.get().model, "sonnet");

  // The same id with no version and no model leaves nothing to report.
  EXPECT_TRUE(feed(R"({"type":"system","subtype":"init","session_id":"s-2"})").empty());

  // An empty id keeps the stored one but is still reported, with no label.
  out = feed(R"({"type":"system","subtype":"init","session_id":""})");
  ASSERT_EQ(names(out), Names{"SessionInfo"});
  EXPECT_EQ(event<AgentEvent::SessionInfo>(out, 0).session_id, "");
  EXPECT_FALSE(event<AgentEvent::SessionInfo>(out, 0).label);
  EXPECT_EQ(state.session_id.get(), "s-2");
}

// running maps to active and requires_action to waiting. A denial notice names the tool and the
// message, and falls back to a generic subject and an empty message.
TEST_F(ClaudeTranslate, SystemNotices) {
  auto out = feed(R"({"type":"system","subtype":"session_state_changed","state":"running"})");
  EXPECT_EQ(event<AgentEvent::ThreadStatus>(out, 0).status, Code::active);
  out = feed(R"({"type":"system","subtype":"session_state_changed","state":"requires_action"})");
  EXPECT_EQ(event<AgentEvent::ThreadStatus>(out, 0).status, Code::waiting);

  out = feed(R"({"type":"system","subtype":"permission_denied","tool_name":"Bash","message":"blocked by policy"})");
  EXPECT_EQ(event<AgentEvent::Notice>(out, 0), (AgentEvent::Notice{.level = model::NoticeLevel::warning,
                                                                   .code = "permission_denied",
                                                                   .text = "Bash was denied: blocked by policy"}));
  out = feed(R"({"type":"system","subtype":"permission_denied"})");
  EXPECT_EQ(event<AgentEvent::Notice>(out, 0).text, "A tool was denied: ");
}

// The id suffix and both times come from the manual clock at t0, and turn_id from the turn opened
// above. The summary quotes the trigger.
TEST_F(ClaudeTranslate, CompactionIsACompletedItem) {
  open_turn();
  auto out = feed(R"({"type":"system","subtype":"compact_boundary","compact_metadata":{"trigger":"auto"}})");
  ASSERT_EQ(names(out), Names{"ItemCompleted"});
  EXPECT_EQ(event<AgentEvent::ItemCompleted>(out, 0).item,
            (model::Item{.id = "compaction-" + std::to_string(t0),
                         .turn_id = "turn-1",
                         .body = model::ItemBody::Compaction{.summary = "Context compacted (auto)"},
                         .started_at = t0,
                         .completed_at = t0,
                         .status = model::ItemStatus::completed}));
  // Without compact_metadata the body is a default Compaction, with no summary.
  out = feed(R"({"type":"system","subtype":"compact_boundary"})");
  EXPECT_EQ(event<AgentEvent::ItemCompleted>(out, 0).item.body, model::ItemBody(model::ItemBody::Compaction{}));
}

// A string error wins over isAuthenticating, but a non-string one is ignored. A missing flag
// counts as done.
TEST_F(ClaudeTranslate, SignInProgressGivesExactlyOneNotice) {
  struct Case {
    std::string line;
    std::string code;
  };
  const std::vector<Case> cases = {
      {R"({"type":"auth_status","isAuthenticating":true})", "auth_signing_in"},
      {R"({"type":"auth_status","isAuthenticating":false})", "auth_done"},
      {R"({"type":"auth_status"})", "auth_done"},
      {R"({"type":"auth_status","isAuthenticating":true,"error":"denied"})", "auth_failed"},
      {R"({"type":"auth_status","error":"denied"})", "auth_failed"},
      {R"({"type":"auth_status","isAuthenticating":true,"error":5})", "auth_signing_in"},
  };
  for (const auto& c : cases) {
    const auto out = feed(c.line);
    ASSERT_EQ(names(out), Names{"Notice"}) << c.line;
    EXPECT_EQ(event<AgentEvent::Notice>(out, 0).code, c.code) << c.line;
  }
  // Case 3 again, to pin the whole notice: error level and a fixed text rather than the reported
  // error string.
  EXPECT_EQ(event<AgentEvent::Notice>(feed(cases[3].line), 0),
            (AgentEvent::Notice{.level = model::NoticeLevel::error, .code = "auth_failed", .text = "Claude sign-in failed."}));
}

// pending_steers are expected to echo during the running turn, while carried_steers can echo after
// the turn has ended.
TEST_F(ClaudeTranslate, LateSteerEchoOpensANewTurn) {
  state.turn.with([](TurnTracker& t) {
    t.pending_steers = {"p1"};
    t.carried_steers = {"c1"};
  });
  open_turn("turn-1");
  // During a running turn the echo only confirms the steer.
  EXPECT_TRUE(feed(R"({"type":"user","isReplay":true,"uuid":"p1"})").empty());
  // Matching the echo's uuid consumes that pending steer.
  EXPECT_TRUE(state.turn.get().pending_steers.empty());

  // With no active turn, an echo with an unknown or missing uuid is ignored.
  state.turn.with([](TurnTracker& t) { t.active.reset(); });
  EXPECT_TRUE(feed(R"({"type":"user","isReplay":true,"uuid":"unknown"})").empty());
  EXPECT_TRUE(feed(R"({"type":"user","isReplay":true})").empty());

  // A carried steer's echo opens a turn by itself. The id is built from state.created_at_ms, the
  // start time is the clock's now, and the steer is removed from carried_steers.
  const auto out = feed(R"({"type":"user","isReplay":true,"uuid":"c1"})");
  ASSERT_EQ(names(out), (Names{"TurnStarted", "ThreadStatus"}));
  const std::string id = "claude-" + std::to_string(state.created_at_ms) + "-turn-1";
  EXPECT_EQ(event<AgentEvent::TurnStarted>(out, 0).turn, (model::Turn{.id = id, .started_at = t0}));
  EXPECT_EQ(event<AgentEvent::ThreadStatus>(out, 1).status, Code::active);
  const auto tracker = state.turn.get();
  EXPECT_EQ(tracker.active, id);
  EXPECT_EQ(tracker.started_at_ms, t0);
  EXPECT_TRUE(tracker.carried_steers.empty());
}

// Five tool uses of different kinds are opened first. The clock then moves 2 s, so completion and
// start times differ by 2,000 ms.
TEST_F(ClaudeTranslate, ToolResultsCompleteTheirItems) {
  open_turn();
  feed(R"({"type":"assistant","message":{"id":"m1","content":[
      {"type":"tool_use","id":"b1","name":"Bash","input":{"command":"ls"}},
      {"type":"tool_use","id":"s1","name":"mcp__srv__t","input":{}},
      {"type":"tool_use","id":"w1","name":"WebSearch","input":{"query":"q"}},
      {"type":"tool_use","id":"e1","name":"Edit","input":{"file_path":"/f"}},
      {"type":"tool_use","id":"d1","name":"Read","input":{}}]}})");
  clock.advance(std::chrono::seconds(2));

  const auto out = feed(R"({"type":"user","message":{"content":[
      {"type":"text","text":"ignored"},
      {"type":"tool_result","tool_use_id":"b1","content":"file1\nfile2"},
      {"type":"tool_result","tool_use_id":"s1","content":[{"type":"text","text":"one"},"two",{"type":"image"},3]},
      {"type":"tool_result","tool_use_id":"w1","content":{"hits":2}},
      {"type":"tool_result","tool_use_id":"e1","is_error":true,"content":"no such file"},
      {"type":"tool_result","tool_use_id":"d1"},
      {"type":"tool_result","tool_use_id":"never-seen","content":"x"}]}})");
  // The text block and the result for an unknown id yield nothing, leaving five completions in the
  // order the results appear.
  ASSERT_EQ(names(out), Names(5, "ItemCompleted"));

  const auto& bash = event<AgentEvent::ItemCompleted>(out, 0).item;
  // String content becomes the command output unchanged.
  EXPECT_EQ(std::get<model::ItemBody::CommandExecution>(bash.body).output, "file1\nfile2");
  EXPECT_EQ(bash.status, model::ItemStatus::completed);
  EXPECT_EQ(bash.completed_at, t0 + 2000);
  EXPECT_EQ(bash.started_at, t0);
  // MCP array content is joined with "\n" from text blocks and plain strings; the image and the
  // number are skipped.
  EXPECT_EQ(std::get<model::ItemBody::McpToolCall>(event<AgentEvent::ItemCompleted>(out, 1).item.body).result,
            boost::json::value("one\ntwo"));
  // Object content is stored as its serialized JSON text, not as the object.
  EXPECT_EQ(std::get<model::ItemBody::WebSearch>(event<AgentEvent::ItemCompleted>(out, 2).item.body).results,
            boost::json::value(R"({"hits":2})"));
  const auto& edit = event<AgentEvent::ItemCompleted>(out, 3).item;
  // is_error marks the item failed but leaves the FileChange body as it was built from the input.
  EXPECT_EQ(edit.status, model::ItemStatus::failed);
  EXPECT_EQ(edit.body, model::ItemBody(model::ItemBody::FileChange{.changes = {{.path = "/f"}}}));  // unchanged
  // A result with no content gives an empty string.
  EXPECT_EQ(std::get<model::ItemBody::DynamicTool>(event<AgentEvent::ItemCompleted>(out, 4).item.body).result,
            boost::json::value(""));

  // A second result for the same tool use is dropped.
  EXPECT_TRUE(feed(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"b1","content":"again"}]}})")
                  .empty());
}

// No turn is opened here, so completion does not depend on an active turn.
TEST_F(ClaudeTranslate, LongAndSecretResults) {
  feed(R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"a","name":"Bash","input":{}},
      {"type":"tool_use","id":"q","name":"AskUserQuestion","input":{}}]}})");
  // Marking q as secret after the tool use is registered is enough; the check happens when its
  // result arrives.
  state.secret_tool_uses.with([](auto& s) { s.insert("q"); });

  boost::json::object line{{"type", "user"}};
  line["message"] = boost::json::object{
      {"content", boost::json::array{boost::json::object{{"type", "tool_result"}, {"tool_use_id", "a"},
                                                         {"content", std::string(70'000, 'x')}},
                                     boost::json::object{{"type", "tool_result"}, {"tool_use_id", "q"},
                                                         {"content", "hunter2"}}}}};
  // translate is called directly with the built value, because feed only takes text.
  const auto out = translate(boost::json::value(line), state);
  ASSERT_EQ(names(out), Names(2, "ItemCompleted"));
  // Results are capped at 65,536 bytes like diffs, then "\n…" is appended.
  EXPECT_EQ(std::get<model::ItemBody::CommandExecution>(event<AgentEvent::ItemCompleted>(out, 0).item.body).output,
            std::string(65'536, 'x') + "\n\u2026");
  EXPECT_EQ(std::get<model::ItemBody::DynamicTool>(event<AgentEvent::ItemCompleted>(out, 1).item.body).result,
            boost::json::value("[secret]"));
  // Completing a secret result removes its id, so each mark applies once.
  EXPECT_TRUE(state.secret_tool_uses.get().empty());
}

// parent_task gives nothing without a string parent_tool_use_id. It gives that id itself while no
// task is linked to it, and the task id once task_started has linked the two in state.
TEST_F(ClaudeTranslate, ParentTaskOfSubagentLines) {
  const auto line = [](const char* text) { return boost::json::parse(text).as_object(); };
  EXPECT_FALSE(parent_task(line(R"({"type":"assistant"})"), state));
  EXPECT_FALSE(parent_task(line(R"({"parent_tool_use_id":null})"), state));
  EXPECT_EQ(parent_task(line(R"({"parent_tool_use_id":"tu_1"})"), state), "tu_1");
  feed(R"({"type":"system","subtype":"task_started","task_id":"task-9","tool_use_id":"tu_1"})");
  EXPECT_EQ(parent_task(line(R"({"parent_tool_use_id":"tu_1"})"), state), "task-9");
}

}  // namespace
}  // namespace agent_claude_translate_test
}  // namespace agent::claude
