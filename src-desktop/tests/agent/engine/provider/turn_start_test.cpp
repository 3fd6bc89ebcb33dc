// What a turn start does with the session it finds: a model change Claude takes in place, an option
// change Claude needs a new process for, and an image an ACP agent cannot take.

#include "agent/attachments/attachments.hpp"
#include "support/agent_error.hpp"
#include "agent/engine/attachments/attachments.hpp"
#include "agent/engine/provider/agent_steps.hpp"
#include "agent/engine/provider/runtime_fixture.hpp"

namespace provider_test {
namespace agent_engine_provider_turn_start_test {
namespace {

// Runs each test on the runtime fixture with fake agent programs, so the scripts queued by
// next_agent decide what each launched process expects and sends. select dispatches a model
// selection command for thread t1 and fails the test if the command is not accepted.
class TurnStart : public RuntimeFixture {
 protected:
  void SetUp() override { use_fake_agents(); }

  void select(contract::ModelSelection selection, std::string command_id) {
    contract::command::ModelSelectionSet set;
    set.command_id = std::move(command_id);
    set.thread_id = "t1";
    set.model_selection = std::move(selection);
    ASSERT_TRUE(send(contract::AgentCommand(set)));
  }
};

// One Claude turn in script form: the fake process waits for a user message, then sends a success
// result with token usage, which completes the run.
constexpr std::string_view claude_turn = R"(
{"expect":{"type":"user"}}
{"send":{"type":"result","subtype":"success","usage":{"input_tokens":1,"output_tokens":1}}}
)";

TEST_F(TurnStart, ClaudeTakesANewModelInPlaceAndNeedsANewProcessForNewOptions) {
  // The first process serves a turn and then expects a set_model control request. It keeps that
  // request's request_id and echoes it in the success response before serving a second turn. The
  // second script is queued for the relaunch that the option change causes.
  auto first = next_agent(lines_of(std::string(claude_opening) + std::string(claude_turn) + R"(
{"expect_keep":{"type":"control_request","request":{"subtype":"set_model"}},"keep":["request_id"]}
{"send":{"type":"control_response","response":{"subtype":"success","request_id":"$request_id"}}}
)" + std::string(claude_turn)));
  auto second = next_agent(lines_of(std::string(claude_opening) + std::string(claude_turn)));

  create_thread("claude-1", "opus");
  ASSERT_TRUE(message("m1"));
  ASSERT_TRUE(run_status(0, RunStatus::completed)) << lines(*first);

  // Another model, the same options: switched on the running process.
  select(contract::ModelSelection{"claude-1", "sonnet", {}}, "model-1");
  ASSERT_TRUE(message("m2"));
  ASSERT_TRUE(run_status(1, RunStatus::completed)) << lines(*first);
  // There is still a single launch request, so the model switch started no process. The third line
  // the first process received must be the set_model request naming sonnet.
  EXPECT_EQ(launcher_->requests().size(), 1u);
  const auto received = first->received();
  ASSERT_GE(received.size(), 3u);
  EXPECT_NE(received[2].find(R"("subtype":"set_model")"), std::string::npos) << received[2];
  EXPECT_NE(received[2].find(R"("model":"sonnet")"), std::string::npos) << received[2];
  EXPECT_EQ(provider_->live("t1")->options().selection.model, "sonnet");

  // Another option: the process started with the old one is replaced; the browser stays.
  select(contract::ModelSelection{"claude-1", "sonnet", {{"effort", std::string("high")}}}, "model-2");
  ASSERT_TRUE(message("m3"));
  ASSERT_TRUE(run_status(2, RunStatus::completed)) << lines(*second);
  const auto requests = launcher_->requests();
  // The second launch request carries the new model and the options as strings. An empty
  // browsers_stopped list shows that the replacement did not stop the browser, and gone checks
  // that the first process has ended.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].selection.model, "sonnet");
  EXPECT_EQ(requests[1].selection.options, (std::map<std::string, std::string>{{"effort", "high"}}));
  EXPECT_TRUE(launcher_->browsers_stopped().empty());
  EXPECT_TRUE(gone({owners().front()}));
}

TEST_F(TurnStart, AnImageForAnAcpAgentThatTakesNone) {
  // The initialize reply declares empty agentCapabilities, so the agent takes no images. The
  // script then opens session S1.
  next_agent({
      json(R"({"expect":{"method":"initialize"}})"),
      json(R"({"send":{"jsonrpc":"2.0","id":"$id","result":{"protocolVersion":1,"agentCapabilities":{}}}})"),
      json(R"({"expect":{"method":"session/new"}})"),
      json(R"({"send":{"jsonrpc":"2.0","id":"$id","result":{"sessionId":"S1"}}})"),
  });
  create_thread("acp-1", "");

  agent::engine::attachments::Attachments store(dir_ / "agent", runtime_);
  agent::attachments::Uploads uploads;
  // Builds a 32-byte image upload named shot.png, base64-encoded, and saves it into t1's
  // attachments through the store. The message then carries the saved result.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(24, '\0');
  uploads.images.push_back(agent::model::ImageUpload{std::nullopt, "shot.png", agent::attachments::base64_encode(png)});
  auto saved = run(store.save("t1", uploads));
  ASSERT_TRUE(saved) << saved.error();

  contract::command::MessageDispatch m;
  m.command_id = "send-m1";
  m.thread_id = "t1";
  m.message_id = "m1";
  m.text = "What is on this screenshot?";
  m.attachments = *saved;
  ASSERT_TRUE(send(contract::AgentCommand(m)));

  // The refusal becomes the last error of the provider-turn.start effect. The run fails, and the
  // same text reaches the projection.
  const EffectRow start = finished("provider-turn.start");
  EXPECT_EQ(start.last_error, std::optional<std::string>("Gemini CLI does not take images."));
  ASSERT_TRUE(run_status(0, RunStatus::failed));
  EXPECT_NE(contract::to_json(*projection()).find("Gemini CLI does not take images."), std::string::npos);
  // The session itself started and stays for the next message.
  EXPECT_TRUE(provider_->live("t1"));
}

}  // namespace
}  // namespace agent_engine_provider_turn_start_test
}  // namespace provider_test
