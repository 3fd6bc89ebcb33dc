// An interrupt is honoured within its limit or the session ends: whatever the agent's protocol,
// an agent that acknowledges the interrupt and goes on, or that stopped reading and never answers,
// loses its session once the limit has passed, and the run ends with a text the user reads. An
// agent that honours the interrupt keeps its session.

#include <cctype>
#include <string_view>

#include "agent/engine/provider/agent_steps.hpp"
#include "support/agent_error.hpp"
#include "agent/engine/provider/runtime_fixture.hpp"

namespace provider_test {
namespace agent_engine_provider_interrupt_limit_test {
namespace {

// The runtime is given this limit through with_interrupt_limit, and the expected notice spells it
// as "1500 ms". Changing it means changing that text too, and the lower bound checked on how long
// the run takes to settle.
constexpr auto interrupt_limit = 1500ms;

class Interrupts : public RuntimeFixture {
 protected:
  // The fixture is built with the fast close timings plus the interrupt limit, so only the
  // interrupt path waits for long.
  Interrupts() : RuntimeFixture(with_interrupt_limit()) {}

  static provider::Timings with_interrupt_limit() {
    provider::Timings t = fast();
    t.interrupt_limit = interrupt_limit;
    return t;
  }
  // Each launch then takes the next scenario queued by next_agent. A test must queue its agent
  // before create_thread and message cause a launch.
  void SetUp() override { use_fake_agents(); }

  // The interrupt targets runs.at(0), which throws if there is no run yet, so callers first wait
  // for that run to be running. The command id is fixed, so it is sent once per test.
  void interrupt_first_run() {
    contract::command::RunInterrupt interrupt;
    interrupt.command_id = "interrupt-1";
    interrupt.thread_id = "t1";
    interrupt.run_id = projection()->runs.at(0).id;
    auto sent = send(contract::AgentCommand(interrupt));
    ASSERT_TRUE(sent) << sent.error().message();
  }
};

// The name becomes the test name once it has been stripped to letters and digits. The instance
// picks the adapter through the launcher's instances map, and steps is the fake agent's scenario.
struct Case {
  const char* name;
  const char* instance;
  const char* agent;  // as the notice names it
  std::vector<value> steps;
};

class UnhonouredInterrupt : public Interrupts, public ::testing::WithParamInterface<Case> {};

std::vector<Case> unhonoured() {
  // Claude's turn opens with a stream event and is never finished, so the run stays running until
  // the interrupt arrives.
  const std::vector<value> claude_turn = lines_of(std::string(claude_opening) + R"(
{"expect":{"type":"user"}}
{"send":{"type":"stream_event","event":{"type":"message_start","message":{"id":"m1"}}}}
)");
  // The agent keeps the request_id of the interrupt control request and echoes it through
  // "$request_id". The interrupt is acknowledged, but no end of turn ever follows.
  const std::vector<value> claude_acknowledges = lines_of(R"(
{"expect_keep":{"type":"control_request","request":{"subtype":"interrupt"}},"keep":["request_id"]}
{"send":{"type":"control_response","response":{"subtype":"success","request_id":"$request_id"}}}
)");
  // This is the ACP handshake, with session S1. session/prompt is expected but never answered,
  // which keeps the run in flight; the case below then takes session/cancel without any reply.
  const std::vector<value> acp_turn = lines_of(R"(
{"expect":{"method":"initialize"}}
{"send":{"jsonrpc":"2.0","id":"$id","result":{"protocolVersion":1,"agentCapabilities":{}}}}
{"expect":{"method":"session/new"}}
{"send":{"jsonrpc":"2.0","id":"$id","result":{"sessionId":"S1"}}}
{"expect":{"method":"session/prompt"}}
)");
  return {
      {"Codex acknowledges and goes on", "codex-1", "Codex",
       concat({codex_opening(), codex_turn_start("u1"), {expect("turn/interrupt"), answer(json("{}"))}})},
      {"Codex stopped reading", "codex-1", "Codex",
       concat({codex_opening(), codex_turn_start("u1"), {step("stop_reading", true)}})},
      {"Claude acknowledges and goes on", "claude-1", "Claude", concat({claude_turn, claude_acknowledges})},
      {"Claude stopped reading", "claude-1", "Claude", concat({claude_turn, {step("stop_reading", true)}})},
      {"ACP takes the cancel and goes on", "acp-1", "Gemini CLI", concat({acp_turn, {expect("session/cancel")}})},
  };
}

TEST_P(UnhonouredInterrupt, EndsTheSessionAndTheRunWithANotice) {
  const Case& c = GetParam();
  auto agent = next_agent(c.steps);
  create_thread(c.instance, "m");
  ASSERT_TRUE(message("m1", "Work"));
  ASSERT_TRUE(run_status(0, RunStatus::running)) << lines(*agent);
  // The clock starts before the interrupt is dispatched, so the measured time also includes the
  // dispatch.
  const auto asked = std::chrono::steady_clock::now();
  interrupt_first_run();

  ASSERT_TRUE(run_settled(0)) << lines(*agent);
  // A 100 ms slack keeps timer jitter from failing a session that was stopped at the limit.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, interrupt_limit - 100ms);
  EXPECT_EQ(projection()->runs.at(0).status, RunStatus::failed);
  // For the ACP case the agent's name is "Gemini CLI", the display name the fixture gives acp
  // instances.
  const std::string notice =
      std::string(c.agent) + " did not stop the turn within 1500 ms of the interrupt, so its session was stopped.";
  const std::string recorded = contract::to_json(*projection());
  EXPECT_NE(recorded.find(notice), std::string::npos) << recorded;
  // Once the session has been stopped, its worktree is no longer live and no process carrying a
  // launched owner marker remains.
  EXPECT_TRUE(eventually([&] { return !provider_->has_live_worktree(repo_); }));
  EXPECT_TRUE(gone(owners()));
}

INSTANTIATE_TEST_SUITE_P(EveryProtocol, UnhonouredInterrupt, ::testing::ValuesIn(unhonoured()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name;
                           // gtest accepts only alphanumeric parameter names. For example, "Codex
                           // stopped reading" becomes "Codexstoppedreading".
                           for (const char* at = info.param.name; *at != 0; ++at)
                             if (std::isalnum(static_cast<unsigned char>(*at))) name += *at;
                           return name;
                         });

// Here the fake answers turn/interrupt and then reports turn u1 as completed with status
// "interrupted", so the run settles before the limit.
TEST_F(Interrupts, AnHonouredInterruptKeepsTheSession) {
  next_agent(concat({codex_opening(), codex_turn_start("u1"),
                     {expect("turn/interrupt"), answer(json("{}")),
                      notify("turn/completed", R"({"turn":{"id":"u1","status":"interrupted"}})")}}));
  create_thread("codex-1", "gpt-5");
  ASSERT_TRUE(message("m1", "Work"));
  ASSERT_TRUE(run_status(0, RunStatus::running));
  interrupt_first_run();
  ASSERT_TRUE(run_status(0, RunStatus::interrupted));
  // The test sleeps 500 ms past the limit, so any interrupt timer would already have fired; the
  // session must still be live.
  std::this_thread::sleep_for(interrupt_limit + 500ms);
  EXPECT_TRUE(provider_->live("t1"));
  EXPECT_EQ(projection()->runs.at(0).status, RunStatus::interrupted);
}

}  // namespace
}  // namespace agent_engine_provider_interrupt_limit_test
}  // namespace provider_test
