// What a user does, end to end: messages dispatched on a real engine (SQLite file), the runtime as
// its executor launching the fake agent programs through the adapters' real starts, a subscriber
// watching the thread. Text streams in, a tool runs after an approval the user answers, a message
// steers the running turn, a turn is interrupted, the agent crashes, the session is stopped, and
// the application exits; after each, no agent process is left.

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <thread>

#include "agent/engine/provider/request_rows.hpp"
#include "agent/engine/provider/runtime_fixture.hpp"

namespace provider_test {
namespace {

using boost::json::value;
using contract::RunStatus;

value json(std::string_view text) { return boost::json::parse(text); }
value expect(std::string_view method) { return {{"expect", {{"method", method}}}}; }
value answer(value result) { return {{"send", {{"id", "$id"}, {"jsonrpc", "2.0"}, {"result", std::move(result)}}}}; }
value notify(std::string_view method, std::string_view params) {
  return {{"send", {{"jsonrpc", "2.0"}, {"method", method}, {"params", json(params)}}}};
}

std::vector<value> codex_opening(bool resume = false) {
  return {expect("initialize"),
          answer(json(R"({"userAgent":"codex/0.1"})")),
          expect("initialized"),
          expect(resume ? "thread/resume" : "thread/start"),
          answer(json(R"({"thread":{"id":"th-1"},"model":"gpt-5"})"))};
}

std::vector<value> codex_turn_start(std::string_view turn) {
  const std::string id(turn);
  return {expect("turn/start"), answer(json(R"({"turn":{"id":")" + id + R"("}})")),
          notify("turn/started", R"({"turn":{"id":")" + id + R"("}})")};
}

// Steps written one per line, as JSON.
std::vector<value> lines_of(std::string_view text) {
  std::vector<value> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    if (line.find_first_not_of(" \t") != std::string_view::npos) out.push_back(json(line));
    at = end + 1;
  }
  return out;
}

// Claude's opening: the "initialize" control request, answered with one model.
constexpr std::string_view claude_opening = R"(
{"expect_keep":{"type":"control_request","request":{"subtype":"initialize"}},"keep":["request_id"]}
{"send":{"type":"control_response","response":{"subtype":"success","request_id":"$request_id","response":{"models":[{"value":"claude-opus-4-1-20250805","displayName":"Opus"}]}}}}
)";

std::vector<value> concat(std::initializer_list<std::vector<value>> parts) {
  std::vector<value> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

class UserPath : public RuntimeFixture {
 protected:
  void SetUp() override {
    use_fake_agents();
  }

  void subscribe() {
    auto subscribed = run(engine_->subscribe_thread("t1", std::nullopt, [this](const contract::ThreadStreamItem& item) {
      std::lock_guard lock(seen_mutex_);
      seen_.push_back(contract::to_json(item));
      return true;
    }));
    ASSERT_TRUE(subscribed && *subscribed);
  }

  // Whether the subscriber saw a stream item holding every one of these texts.
  bool saw(std::initializer_list<std::string_view> parts) {
    std::lock_guard lock(seen_mutex_);
    for (const std::string& item : seen_) {
      if (std::ranges::all_of(parts, [&](std::string_view part) { return item.find(part) != std::string::npos; })) {
        return true;
      }
    }
    return false;
  }

  const contract::Run& run_at(const contract::ThreadProjection& p, std::size_t index) { return p.runs.at(index); }

  bool run_status(std::size_t index, RunStatus status) {
    return eventually([&] {
      auto p = projection();
      return p->runs.size() > index && p->runs[index].status == status;
    });
  }

  bool run_settled(std::size_t index) {
    return eventually([&] {
      auto p = projection();
      return p->runs.size() > index && !contract::is_in_flight(p->runs[index].status) &&
             p->runs[index].status != RunStatus::queued;
    });
  }

  // The thread's pending runtime request, once there is one.
  std::optional<contract::RuntimeRequest> pending_request() {
    std::optional<contract::RuntimeRequest> found;
    eventually([&] {
      const auto p = projection();
      for (const auto& r : p->runtime_requests) {
        if (r.status == contract::RuntimeRequestStatus::pending) found = r;
      }
      return found.has_value();
    });
    return found;
  }

  // Every process of these sessions has ended.
  bool gone(const std::vector<std::string>& owners) {
    return std::ranges::all_of(owners, [](const std::string& owner) {
      return fake_agent::eventually([&] { return fake_agent::holding_entry(fake_agent::owner_entry(owner)).empty(); },
                                    5s);
    });
  }

  // What the fake read and where it stopped, for a failure's message.
  static std::string lines(const fake_agent::Scenario& scenario) {
    std::string out;
    for (const auto& entry : scenario.log()) {
      if (!entry.contains("env")) out += boost::json::serialize(entry) + "\n";
    }
    return out;
  }

  std::mutex seen_mutex_;
  std::vector<std::string> seen_;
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
      {{{"crash", true}}},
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
  agent::model::RequestResponse decision;
  decision.request_id = *request->native_request_ref->native_id;
  decision.decision = agent::model::RequestDecision::allow;
  provider_->hold_response(request->id, decision);
  contract::command::RuntimeRequestRespond respond;
  respond.command_id = "respond-1";
  respond.thread_id = "t1";
  respond.request_id = request->id;
  respond.decision = contract::ApprovalDecision::accept;
  ASSERT_TRUE(send(contract::AgentCommand(respond)));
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
  EXPECT_NE(contract::to_json(*projection()).find("Codex exited."), std::string::npos);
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
  ASSERT_FALSE(detached.empty());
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
  agent::model::RequestResponse decision;
  decision.request_id = *request->native_request_ref->native_id;
  decision.decision = agent::model::RequestDecision::allow;
  provider_->hold_response(request->id, decision);
  contract::command::RuntimeRequestRespond respond;
  respond.command_id = "respond-1";
  respond.thread_id = "t1";
  respond.request_id = request->id;
  respond.decision = contract::ApprovalDecision::accept;
  ASSERT_TRUE(send(contract::AgentCommand(respond)));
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
  agent::model::RequestResponse decision;
  decision.request_id = *request->native_request_ref->native_id;
  decision.decision = agent::model::RequestDecision::allow;
  provider_->hold_response(request->id, decision);
  contract::command::RuntimeRequestRespond respond;
  respond.command_id = "respond-1";
  respond.thread_id = "t1";
  respond.request_id = request->id;
  respond.decision = contract::ApprovalDecision::accept;
  ASSERT_TRUE(send(contract::AgentCommand(respond)));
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

}  // namespace
}  // namespace provider_test
