// What a user does, end to end: messages dispatched on a real engine (SQLite file), the runtime as
// its executor launching the fake agent programs through the adapters' real starts, a subscriber
// watching the thread. Text streams in, a tool runs after an approval the user answers, a message
// steers the running turn, a turn is interrupted, the agent crashes, the session is stopped, and
// the application exits; after each, no agent process is left.

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <thread>

#include "agent/engine/provider/agent_steps.hpp"
#include "agent/engine/provider/runtime_fixture.hpp"

namespace provider_test {
namespace agent_engine_provider_user_path_test {
namespace {

using contract::RunStatus;

class UserPath : public RuntimeFixture {
 protected:
  void SetUp() override { use_fake_agents(); }
};

TEST_F(UserPath, CodexConversation) {
  // The first session: a turn with text, a tool behind an approval and a steer; an interrupted
  // turn; a turn the agent dies in.
  auto first = next_agent(concat({
      codex_opening(),
      codex_turn_start("u1"),
      {notify("item/started", R"({"turnId":"u1","item":{"id":"msg-1","type":"agentMessage","text":""}})"),
       notify("item/agentMessage/delta", R"({"itemId":"msg-1","delta":"Hello "})"),
       notify("item/agentMessage/delta", R"({"itemId":"msg-1","delta":"there"})"),
       notify("item/completed", R"({"turnId":"u1","item":{"id":"msg-1","type":"agentMessage","text":"Hello there"}})"),
       notify("item/started", R"({"turnId":"u1","item":{"id":"cmd-1","type":"commandExecution","command":"ls"}})"),
       {{"send",
         json(R"({"jsonrpc":"2.0","id":"rpc-a","method":"item/commandExecution/requestApproval",
                  "params":{"threadId":"th-1","turnId":"u1","itemId":"cmd-1","command":"ls","cwd":"/w"}})")}},
       {{"expect", {{"id", "rpc-a"}}}},
       expect("turn/steer"),
       answer(json(R"({"turnId":"u1"})")),
       expect("turn/steer"),
       {{"send", json(R"({"jsonrpc":"2.0","id":"$id","error":{"code":-32600,"message":"turn u1 is finishing"}})")}},
       notify("item/completed", R"({"turnId":"u1","item":{"id":"cmd-1","type":"commandExecution","command":"ls",
                                    "aggregatedOutput":"README\n","exitCode":0,"status":"completed"}})"),
       notify("turn/completed", R"({"turn":{"id":"u1","status":"completed"}})")},
      // The refused message, as a run of its own.
      codex_turn_start("u1b"),
      {notify("turn/completed", R"({"turn":{"id":"u1b","status":"completed"}})")},
      codex_turn_start("u2"),
      {expect("turn/interrupt"), answer(json("{}")),
       notify("turn/completed", R"({"turn":{"id":"u2","status":"interrupted"}})")},
      codex_turn_start("u3"),
      {step("crash", true)},
  }));

  create_thread("codex-1", "gpt-5");
  subscribe();
  ASSERT_TRUE(message("m1", "List the files"));

  // The approval, answered as the chat command does: the answer is held, then dispatched.
  const std::optional<contract::RuntimeRequest> request = pending_request();
  ASSERT_TRUE(request);
  EXPECT_TRUE(saw({"Hello there"})) << "the streamed message reached the subscriber";
  EXPECT_TRUE(saw({"cmd-1", "ls"})) << "the tool item reached the subscriber";
  ASSERT_TRUE(run_status(0, RunStatus::waiting));
  answer_request(*request, "respond-1");
  EXPECT_EQ(finished("runtime-request.respond").status, "completed");

  // A second message steers the running turn instead of becoming a run.
  ASSERT_TRUE(run_status(0, RunStatus::running));
  const std::string run1 = projection()->runs[0].id;
  ASSERT_TRUE(message("m2", "Also the hidden ones", contract::dispatch::SteerActive{run1}));
  EXPECT_EQ(finished("provider-turn.steer").status, "completed");
  EXPECT_EQ(projection()->runs.size(), 1u);
  // The agent refuses the next one: the message becomes a run of its own, after the running one.
  ASSERT_TRUE(message("m2b", "And the logs", contract::dispatch::SteerActive{run1}));
  ASSERT_TRUE(eventually([&] { return projection()->runs.size() == 2; }));
  EXPECT_EQ(projection()->runs[1].user_message_id, "m2b");
  ASSERT_TRUE(run_status(0, RunStatus::completed));
  EXPECT_TRUE(saw({"README"}));
  ASSERT_TRUE(run_status(1, RunStatus::completed));

  const auto received = first->received();
  ASSERT_GE(received.size(), 6u);
  EXPECT_NE(received[3].find(R"("method":"turn/start")"), std::string::npos) << received[3];
  EXPECT_NE(received[3].find(R"(<vantrel_request_target>note</vantrel_request_target>\n\nCurrent user request:\nList the files)"),
            std::string::npos)
      << received[3];
  EXPECT_NE(received[4].find(R"("id":"rpc-a")"), std::string::npos) << received[4];
  EXPECT_NE(received[4].find(R"("decision":"accept")"), std::string::npos) << received[4];
  EXPECT_NE(received[5].find(R"("method":"turn/steer")"), std::string::npos) << received[5];
  EXPECT_NE(received[5].find("Also the hidden ones"), std::string::npos) << received[5];
  ASSERT_GE(received.size(), 8u);
  EXPECT_NE(received[6].find("And the logs"), std::string::npos) << received[6];
  EXPECT_NE(received[7].find(R"("method":"turn/start")"), std::string::npos) << received[7];
  EXPECT_NE(received[7].find(R"(Current user request:\nAnd the logs)"), std::string::npos) << received[7];

  // Interrupted.
  ASSERT_TRUE(message("m3", "Start over"));
  ASSERT_TRUE(run_status(2, RunStatus::running));
  contract::command::RunInterrupt interrupt;
  interrupt.command_id = "interrupt-1";
  interrupt.thread_id = "t1";
  interrupt.run_id = projection()->runs[2].id;
  ASSERT_TRUE(send(contract::AgentCommand(interrupt)));
  ASSERT_TRUE(run_status(2, RunStatus::interrupted));
  EXPECT_EQ(finished("provider-turn.interrupt").status, "completed");

  // The agent dies mid-turn: the run ends, the session's slot goes, no process is left.
  ASSERT_TRUE(message("m4", "Go on"));
  ASSERT_TRUE(run_settled(3));
  EXPECT_NE(projection()->runs[3].status, RunStatus::completed);
  EXPECT_TRUE(eventually([&] { return !provider_->has_live_worktree(repo_); }));
  const auto crashed = events("provider-session.detached");
  ASSERT_EQ(crashed.size(), 1u);
  EXPECT_NE(crashed[0].find(R"("reason":"Codex exited.")"), std::string::npos) << crashed[0];
  EXPECT_TRUE(gone(owners()));

  // A new session continues the conversation; the user stops it.
  auto second = next_agent(concat({codex_opening(true), codex_turn_start("u4")}));
  ASSERT_TRUE(message("m5", "Try again"));
  ASSERT_TRUE(run_status(4, RunStatus::running)) << lines(*second);
  ASSERT_TRUE(provider_->live("t1"));
  EXPECT_NE(second->received().at(3).find(R"("threadId":"th-1")"), std::string::npos) << second->received().at(3);
  run(provider_->stop("t1"));
  ASSERT_TRUE(run_settled(4));
  EXPECT_EQ(projection()->runs[4].status, RunStatus::interrupted);
  EXPECT_TRUE(run(provider_->wait_closed("t1")));
  const auto detached = events("provider-session.detached");
  ASSERT_EQ(detached.size(), 2u);
  EXPECT_NE(detached.back().find(R"("reason":"Stopped.")"), std::string::npos) << detached.back();
  EXPECT_TRUE(gone(owners()));

  // The application exits while a turn runs: from a plain thread, nothing waits for the reader.
  auto third = next_agent(concat({codex_opening(true), codex_turn_start("u5")}));
  ASSERT_TRUE(message("m6", "Once more"));
  ASSERT_TRUE(run_status(5, RunStatus::running)) << lines(*third);
  std::thread exiting([this] { provider_->stop_all_blocking(); });
  exiting.join();
  EXPECT_FALSE(provider_->live("t1"));
  EXPECT_TRUE(gone(owners()));
}

TEST_F(UserPath, ClaudeConversation) {
  auto agent = next_agent(lines_of(std::string(claude_opening) + R"(
{"expect":{"type":"user"}}
{"send":{"type":"stream_event","event":{"type":"message_start","message":{"id":"m1"}}}}
{"send":{"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"text"}}}}
{"send":{"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Run"}}}}
{"send":{"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"ning tests"}}}}
{"send":{"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"Running tests"},{"type":"tool_use","id":"tu_1","name":"Bash","input":{"command":"make test"}}]}}}
{"send":{"type":"control_request","request_id":"cli-1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"make test"},"tool_use_id":"tu_1"}}}
{"expect":{"type":"control_response"}}
{"expect_keep":{"type":"user"},"keep":["uuid"]}
{"send":{"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"tu_1","content":"all green"}]}}}
{"send":{"type":"user","isReplay":true,"uuid":"$uuid","message":{"role":"user","content":[{"type":"text","text":"Only the unit tests"}]}}}
{"send":{"type":"result","subtype":"success","usage":{"input_tokens":3,"output_tokens":2}}}
{"expect_keep":{"type":"control_request","request":{"subtype":"set_permission_mode"}},"keep":["request_id"]}
{"send":{"type":"control_response","response":{"subtype":"success","request_id":"$request_id"}}}
{"expect":{"type":"user"}}
{"expect_keep":{"type":"control_request","request":{"subtype":"interrupt"}},"keep":["request_id"]}
{"send":{"type":"control_response","response":{"subtype":"success","request_id":"$request_id"}}}
{"send":{"type":"result","subtype":"error_during_execution","is_error":true}}
{"expect":{"type":"user"}}
{"exit":1}
)"));

  create_thread("claude-1", "opus");
  subscribe();
  ASSERT_TRUE(message("m1", "Run the tests"));

  const std::optional<contract::RuntimeRequest> request = pending_request();
  ASSERT_TRUE(request);
  EXPECT_TRUE(saw({"Running tests"}));
  answer_request(*request, "respond-1");
  EXPECT_EQ(finished("runtime-request.respond").status, "completed");

  ASSERT_TRUE(run_status(0, RunStatus::running));
  ASSERT_TRUE(message("m2", "Only the unit tests", contract::dispatch::SteerActive{projection()->runs[0].id}));
  EXPECT_EQ(finished("provider-turn.steer").status, "completed");
  ASSERT_TRUE(run_status(0, RunStatus::completed)) << lines(*agent) << static_cast<int>(projection()->runs[0].status);
  EXPECT_TRUE(saw({"all green"}));

  const auto received = agent->received();
  ASSERT_GE(received.size(), 4u);
  EXPECT_NE(received[1].find("Run the tests"), std::string::npos) << received[1];
  EXPECT_NE(received[2].find(R"("behavior":"allow")"), std::string::npos) << received[2];
  EXPECT_NE(received[3].find("Only the unit tests"), std::string::npos) << received[3];
  EXPECT_NE(received[3].find(R"("uuid")"), std::string::npos) << received[3];

  // The thread's mode changes between turns: the live session switches before the next turn.
  contract::command::RuntimeModeSet mode;
  mode.command_id = "mode-1";
  mode.thread_id = "t1";
  mode.runtime_mode = contract::RuntimeMode::full_access;
  ASSERT_TRUE(send(contract::AgentCommand(mode)));
  ASSERT_TRUE(message("m3", "Fix them"));
  ASSERT_TRUE(run_status(1, RunStatus::running));
  EXPECT_EQ(provider_->live("t1")->options().mode, agent::model::RuntimeMode::full_access);
  contract::command::RunInterrupt interrupt;
  interrupt.command_id = "interrupt-1";
  interrupt.thread_id = "t1";
  interrupt.run_id = projection()->runs[1].id;
  ASSERT_TRUE(send(contract::AgentCommand(interrupt)));
  ASSERT_TRUE(run_status(1, RunStatus::interrupted));
  EXPECT_NE(agent->received().at(4).find(R"("mode":"bypassPermissions")"), std::string::npos) << agent->received().at(4);

  // The program exits with status 1 in the middle of a turn.
  ASSERT_TRUE(message("m4", "Go on"));
  ASSERT_TRUE(run_settled(2));
  EXPECT_NE(projection()->runs[2].status, RunStatus::completed);
  EXPECT_NE(contract::to_json(*projection()).find("Claude exited with status 1."), std::string::npos);
  EXPECT_TRUE(eventually([&] { return !provider_->has_live_worktree(repo_); }));
  EXPECT_TRUE(gone(owners()));
}

TEST_F(UserPath, AcpConversationWithTheSdkAgent) {
  next_sdk_agent();
  create_thread("acp-1", "fast");
  subscribe();
  ASSERT_TRUE(message("m1", "permission"));

  const std::optional<contract::RuntimeRequest> request = pending_request();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->kind, contract::RuntimeRequestKind::file_change);
  EXPECT_TRUE(saw({"Edit notes.txt"}));
  answer_request(*request, "respond-1");
  ASSERT_TRUE(run_status(0, RunStatus::completed));
  EXPECT_TRUE(saw({"Edited."}));

  // An agent not known to take messages during a turn declares so.
  const auto ready = events("provider-session.updated");
  ASSERT_FALSE(ready.empty());
  EXPECT_NE(ready.front().find(R"("supportsActiveSteering":false)"), std::string::npos) << ready.front();

  ASSERT_TRUE(message("m2", "wait"));
  ASSERT_TRUE(run_status(1, RunStatus::running));
  EXPECT_TRUE(eventually([&] { return saw({"Waiting."}); }));
  contract::command::RunInterrupt interrupt;
  interrupt.command_id = "interrupt-1";
  interrupt.thread_id = "t1";
  interrupt.run_id = projection()->runs[1].id;
  ASSERT_TRUE(send(contract::AgentCommand(interrupt)));
  ASSERT_TRUE(run_status(1, RunStatus::interrupted));

  ASSERT_TRUE(message("m3", "exit"));
  ASSERT_TRUE(run_settled(2));
  EXPECT_NE(contract::to_json(*projection()).find("Gemini CLI exited with status 3."), std::string::npos);
  EXPECT_TRUE(eventually([&] { return !provider_->has_live_worktree(repo_); }));
  EXPECT_TRUE(gone(owners()));
}

// Whoever can say why a conversation could not be continued says it, once: an ACP agent that
// tried to load its session gives its own reason; one that cannot load sessions gets the runtime's.
TEST_F(UserPath, AnAcpConversationThatCannotBeContinued) {
  next_sdk_agent();
  create_thread("acp-1", "fast");
  ASSERT_TRUE(message("m1", "hello"));
  ASSERT_TRUE(run_status(0, RunStatus::completed));
  run(provider_->stop("t1"));
  ASSERT_TRUE(run(provider_->wait_closed("t1")));

  // The agent no longer knows the session.
  std::filesystem::remove(dir_ / "sdk-sessions.json");
  next_sdk_agent();
  ASSERT_TRUE(message("m2", "hello again"));
  ASSERT_TRUE(run_status(1, RunStatus::completed));
  std::string text = contract::to_json(*projection());
  EXPECT_NE(text.find("Gemini CLI could not load the previous session"), std::string::npos);
  EXPECT_EQ(text.find("Gemini CLI could not continue the previous conversation."), std::string::npos);
  run(provider_->stop("t1"));
  ASSERT_TRUE(run(provider_->wait_closed("t1")));

  // An agent without session loading starts afresh, and the runtime says so.
  sdk_extra_ = {"--no-load"};
  next_sdk_agent();
  ASSERT_TRUE(message("m3", "and again"));
  ASSERT_TRUE(run_status(2, RunStatus::completed));
  text = contract::to_json(*projection());
  EXPECT_NE(text.find("Gemini CLI could not continue the previous conversation. A new one started; the chat keeps "
                      "its history."),
            std::string::npos);
  EXPECT_TRUE(eventually([&] { return launcher_->requests().size() == 3; }));
  EXPECT_TRUE(launcher_->requests()[2].resume);
}

}  // namespace
}  // namespace agent_engine_provider_user_path_test
}  // namespace provider_test
