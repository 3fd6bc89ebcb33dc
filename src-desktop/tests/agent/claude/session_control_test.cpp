// Steering, interrupts, mode and model changes, and the program's own control requests, against
// the fake program.

#include <gtest/gtest.h>

#include "session_support.hpp"
#include "support/agent_error.hpp"

namespace agent::claude {
namespace agent_claude_session_control_test {
namespace {

using model::AgentEvent;
using testing::as_event;
using testing::ClaudeSessionTest;
using testing::initialize;
using testing::output_names;
using testing::steps;
using Names = std::vector<std::string>;
using namespace std::chrono_literals;

// Returns the string under key in a JSON text; boost::json throws if the key is missing or its
// value is not a string.
std::string member(const std::string& line, std::string_view key) {
  return std::string(boost::json::parse(line).at(key).as_string());
}

TEST_F(ClaudeSessionTest, SteerThenInterruptTheRunningTurn) {
  // The fake program keeps the steer's uuid and echoes it back as a replay, keeps the interrupt's
  // request_id to answer it, and then sends a failed result.
  fake_agent::Scenario scenario(steps(std::string(initialize) + R"(
{"expect":{"type":"user"}}
{"expect_keep":{"type":"user","uuid":"*"},"keep":["uuid"]}
{"send":{"type":"user","isReplay":true,"uuid":"$uuid","message":{"role":"user","content":[{"type":"text","text":"also this"}]}}}
{"expect_keep":{"type":"control_request","request":{"subtype":"interrupt"}},"keep":["request_id"]}
{"send":{"type":"control_response","response":{"subtype":"success","request_id":"$request_id"}}}
{"send":{"type":"result","subtype":"error_during_execution","is_error":true}}
)"));
  auto started = start(spec_for(scenario));
  ASSERT_TRUE(started) << started.error();
  auto& session = *started->session;
  auto& rx = started->output;
  // Takes one output off the stream before the turn checks begin.
  next(rx);

  // Nothing runs yet: refused, and nothing is written.
  auto refused = run(session.steer_turn("early", {}));
  ASSERT_TRUE(std::holds_alternative<adapter::steer::Refused>(refused));
  EXPECT_EQ(std::get<adapter::steer::Refused>(refused).text, "No turn is running.");
  // The idle interrupt succeeds and writes nothing, since only four lines are received in all:
  // initialize, first, steer, interrupt.
  auto idle_interrupt = run(session.interrupt());
  EXPECT_TRUE(idle_interrupt);

  auto turn = run(session.send_turn(adapter::TurnInput{.text = "first"}));
  ASSERT_TRUE(turn) << turn.error();
  auto steered = run(session.steer_turn("also this", {}));
  // A steer while a turn runs attaches to that turn and reports its id.
  ASSERT_TRUE(std::holds_alternative<adapter::steer::Steered>(steered));
  EXPECT_EQ(std::get<adapter::steer::Steered>(steered).turn_id, *turn);

  auto interrupted = run(session.interrupt());
  ASSERT_TRUE(interrupted) << interrupted.error();
  auto out = until_named(rx, "TurnEnded");
  EXPECT_EQ(output_names(out), (Names{"TurnStarted", "ThreadStatus", "TurnEnded"}));  // the echo joined the turn
  const auto& ended = as_event<AgentEvent::TurnEnded>(out.back())->turn;
  EXPECT_EQ(ended.id, *turn);
  // Although the result line is an error, the requested interrupt makes the turn end as
  // interrupted with no error text.
  EXPECT_EQ(ended.status, model::TurnStatus::interrupted);
  EXPECT_FALSE(ended.error);

  const auto received = scenario.received();
  ASSERT_EQ(received.size(), 4u);
  const std::string session_id = started->cursor.id;
  // A turn's user line carries no uuid. Keys appear in sorted order in the serialized JSON.
  EXPECT_EQ(received[1], R"({"message":{"content":[{"text":"first","type":"text"}],"role":"user"},)"
                         R"("parent_tool_use_id":null,"session_id":")" + session_id + R"(","type":"user"})");
  // Only the steer line carries a uuid, which the fake kept and echoed back to tie the replay to
  // it.
  EXPECT_EQ(received[2], R"({"message":{"content":[{"text":"also this","type":"text"}],"role":"user"},)"
                         R"("parent_tool_use_id":null,"session_id":")" + session_id + R"(","type":"user","uuid":")" +
                             member(received[2], "uuid") + R"("})");
  EXPECT_EQ(received[3], R"({"request":{"subtype":"interrupt"},"request_id":")" + member(received[3], "request_id") +
                             R"(","type":"control_request"})");
}

TEST_F(ClaudeSessionTest, ModeAndModelChanges) {
  // The script accepts one mode change and refuses the next. The program then asks to use Bash,
  // and set_model is sent twice. The second answer only comes after a 3-second sleep, followed by
  // an auth_status line.
  fake_agent::Scenario scenario(steps(std::string(initialize) + R"(
{"expect_keep":{"type":"control_request","request":{"subtype":"set_permission_mode","mode":"bypassPermissions"}},"keep":["request_id"]}
{"send":{"type":"control_response","response":{"subtype":"success","request_id":"$request_id","response":{}}}}
{"expect_keep":{"type":"control_request","request":{"subtype":"set_permission_mode","mode":"default"}},"keep":["request_id"]}
{"send":{"type":"control_response","response":{"subtype":"error","request_id":"$request_id","error":"mode refused"}}}
{"send":{"type":"control_request","request_id":"cli-2","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls"}}}}
{"expect":{"type":"control_response","response":{"subtype":"success","request_id":"cli-2","response":{"behavior":"allow"}}}}
{"expect_keep":{"type":"control_request","request":{"subtype":"set_model","model":"sonnet"}},"keep":["request_id"]}
{"send":{"type":"control_response","response":{"subtype":"success","request_id":"$request_id"}}}
{"expect_keep":{"type":"control_request","request":{"subtype":"set_model","model":null}},"keep":["request_id"]}
{"sleep":3}
{"send":{"type":"control_response","response":{"subtype":"success","request_id":"$request_id"}}}
{"send":{"type":"auth_status","isAuthenticating":false}}
)"));
  // A 1.5 s control timeout, shorter than the scenario's 3-second sleep, makes the second
  // set_model time out.
  auto started = start(spec_for(scenario), ClaudeTimings{.control = 1500ms});
  ASSERT_TRUE(started) << started.error();
  auto& session = *started->session;
  auto& rx = started->output;
  next(rx);

  auto full = run(session.set_mode(model::RuntimeMode::full_access));
  ASSERT_TRUE(full) << full.error();
  auto refused = run(session.set_mode(model::RuntimeMode::approval_required));
  // A refused mode change returns the program's error text, and the session stays in full access.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "mode refused");
  // Still in full access: the program's prompt for a command is allowed without asking.
  ASSERT_TRUE(fake_agent::eventually([&] { return scenario.received().size() == 4; }));
  // In full access, the permission answer echoes the tool input back as updatedInput.
  EXPECT_EQ(scenario.received()[3], R"({"response":{"request_id":"cli-2","response":{"behavior":"allow",)"
                                    R"("updatedInput":{"command":"ls"}},"subtype":"success"},"type":"control_response"})");

  auto sonnet = run(session.set_model(model::ModelSelection{.model = "sonnet", .options = {{"effort", "low"}}}));
  ASSERT_TRUE(sonnet) << sonnet.error();
  // options_changed returns false when only the model differs and true when the options differ
  // from the stored {effort: low}.
  EXPECT_FALSE(session.options_changed({.model = "opus", .options = {{"effort", "low"}}}));
  EXPECT_TRUE(session.options_changed({.model = "sonnet", .options = {}}));

  // An empty selection is sent as model null.
  auto silent = run(session.set_model(model::ModelSelection{}));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "set_model did not answer within 1.5s.");
  // After the timeout the stored selection still has effort low, so empty options count as
  // changed.
  EXPECT_TRUE(session.options_changed({}));  // the selection stayed

  // The late answer is dropped; the line after it still arrives, and no prompt reached the user.
  auto out = until_named(rx, "Notice");
  // The auth_status line arrives as a Notice, and the dropped late answer produces no output. An
  // empty mismatch log means the fake saw every line it expected.
  EXPECT_EQ(output_names(out), Names{"Notice"});
  EXPECT_EQ(scenario.logged("mismatch").size(), 0u);
}

TEST_F(ClaudeSessionTest, ProgramControlRequestsAndWithdrawnPrompts) {
  // A hook callback gets an empty success, an mcp_message gets an error, and a Write permission
  // prompt is withdrawn by control_cancel_request before anyone answers it.
  fake_agent::Scenario scenario(steps(std::string(initialize) + R"(
{"send":{"type":"control_request","request_id":"h1","request":{"subtype":"hook_callback","callback_id":"c"}}}
{"expect":{"type":"control_response"}}
{"send":{"type":"control_request","request_id":"x1","request":{"subtype":"mcp_message"}}}
{"expect":{"type":"control_response"}}
{"send":{"type":"control_request","request_id":"cli-5","request":{"subtype":"can_use_tool","tool_name":"Write","input":{"file_path":"/f","content":"x"}}}}
{"send":{"type":"control_cancel_request","request_id":"cli-5"}}
)"));
  auto started = start(spec_for(scenario));
  ASSERT_TRUE(started) << started.error();
  auto& rx = started->output;

  auto out = until_named(rx, "RequestClosed");
  // The account reading is sent as the start ends, which may come after the program's first prompt.
  std::erase_if(out, [](const adapter::SessionOutput& o) { return testing::output_name(o) == "RateLimits"; });
  ASSERT_EQ(output_names(out), (Names{"Request", "RequestClosed"}));
  // The prompt's id becomes the request id, which the RequestClosed event repeats.
  const std::string id = std::get<adapter::IncomingRequest>(out[0]).id;
  EXPECT_EQ(std::get<adapter::SessionOutput::RequestClosed>(out[1]).id, id);
  // Answering after the withdrawal fails instead of writing a response.
  auto late = run(started->session->respond(model::RequestResponse{.request_id = id, .decision = model::RequestDecision::allow}));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "This request is no longer open.");

  const auto received = scenario.received();
  ASSERT_EQ(received.size(), 3u);  // nothing written for the withdrawn prompt
  EXPECT_EQ(received[1], R"({"response":{"request_id":"h1","response":{},"subtype":"success"},"type":"control_response"})");
  // Unsupported subtypes are answered with an error naming the subtype, not ignored.
  EXPECT_EQ(received[2], R"({"response":{"error":"mcp_message is not supported by this client.","request_id":"x1",)"
                         R"("subtype":"error"},"type":"control_response"})");
}

// Ten prompts whose ids are no texts get no answer at all (never one "" for all of them); the
// prompt after them is answered under its own id.
TEST_F(ClaudeSessionTest, ControlRequestsWithoutATextIdAreNotAnswered) {
  std::string script = std::string(initialize);
  // Every id here is a non-string JSON value: numbers, null, an object, an array and a boolean.
  for (const std::string_view id : {"1180591620717411303424", "-3", "1.5", "7", "null", R"({"k":1})", "[1]", "true",
                                    "18446744073709551616", "0"}) {
    script += R"({"send":{"type":"control_request","request_id":)" + std::string(id) +
              R"(,"request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls"}}}})" "\n";
  }
  // This prompt has a text id, so it must be answered as h9.
  script += R"({"send":{"type":"control_request","request_id":"h9","request":{"subtype":"hook_callback","callback_id":"c"}}})" "\n";
  script += R"({"expect":{"type":"control_response"}})" "\n";
  fake_agent::Scenario scenario(steps(script));
  auto started = start(spec_for(scenario));
  ASSERT_TRUE(started) << started.error();
  // Waits for at least two lines and then requires exactly two: initialize and the h9 answer.
  ASSERT_TRUE(fake_agent::eventually([&] { return scenario.received().size() >= 2; }));
  const auto received = scenario.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1], R"({"response":{"request_id":"h9","response":{},"subtype":"success"},"type":"control_response"})");
  EXPECT_EQ(scenario.logged("mismatch").size(), 0u);
  // Stops the session and drains the output up to Exited, checking that none of the ten prompts
  // reached the user.
  run(started->session->stop());
  const auto out = until_named(started->output, "Exited");
  for (const auto& name : output_names(out)) EXPECT_NE(name, "Request");
}

TEST_F(ClaudeSessionTest, CancellingAPromptInterruptsTheTurn) {
  // The program asks an AskUserQuestion prompt during the turn and ends the turn with a success
  // result after the answer.
  fake_agent::Scenario scenario(steps(std::string(initialize) + R"(
{"expect":{"type":"user"}}
{"send":{"type":"control_request","request_id":"cli-9","request":{"subtype":"can_use_tool","tool_name":"AskUserQuestion","tool_use_id":"tu_q","input":{"questions":[{"header":"Login","question":"Your password?"}]}}}}
{"expect":{"type":"control_response"}}
{"send":{"type":"result","subtype":"success"}}
)"));
  auto started = start(spec_for(scenario));
  ASSERT_TRUE(started) << started.error();
  auto& rx = started->output;
  next(rx);
  auto turn = run(started->session->send_turn(adapter::TurnInput{.text = "go"}));
  ASSERT_TRUE(turn);
  auto out = until_named(rx, "Request");
  const auto request = std::get<adapter::IncomingRequest>(out.back());
  ASSERT_TRUE(std::holds_alternative<model::ToolUserInput>(request.body));
  // The test expects this question to be marked secret.
  EXPECT_TRUE(std::get<model::ToolUserInput>(request.body).questions.at(0).is_secret);

  // Cancel is answered as deny with interrupt set, so the turn ends as interrupted even though the
  // program reports success.
  auto answered = run(started->session->respond(
      model::RequestResponse{.request_id = request.id, .decision = model::RequestDecision::cancel}));
  ASSERT_TRUE(answered) << answered.error();
  out = until_named(rx, "TurnEnded");
  EXPECT_EQ(as_event<AgentEvent::TurnEnded>(out.back())->turn.status, model::TurnStatus::interrupted);
  EXPECT_EQ(scenario.received().at(2), R"({"response":{"request_id":"cli-9","response":{"behavior":"deny",)"
                                       R"("interrupt":true,"message":"The user cancelled the turn."},)"
                                       R"("subtype":"success"},"type":"control_response"})");
}

}  // namespace
}  // namespace agent_claude_session_control_test
}  // namespace agent::claude
