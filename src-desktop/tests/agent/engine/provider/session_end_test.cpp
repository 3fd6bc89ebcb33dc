// A session asked to stop while its agent is still exiting, and a message sent in that time: a chat
// archived (its session detached) and brought back at once, or a session stopped from outside (a
// worktree's removal). The old session's end settles only the run it carried; the new message's
// run waits for it and starts on a session of its own.
//
// The old agent traps the terminate signal and logs it, so the test knows the stop has begun, and
// it goes only when the test kills it: the order of the new message and the old session's end is
// the test's, not the scheduler's.

#include <signal.h>

#include "agent/engine/provider/agent_steps.hpp"
#include "agent/engine/provider/runtime_fixture.hpp"

namespace provider_test {
namespace agent_engine_provider_session_end_test {
namespace {

class SessionEnd : public RuntimeFixture {
 protected:
  void SetUp() override {
    use_fake_agents();
    // Longer than any test here: the connection's own kill never ends the old agent first.
    agent_timings_.kill_grace = 20s;
  }

  // One turn, then every terminate signal is logged and the agent stays.
  std::shared_ptr<fake_agent::Scenario> lingering_agent() {
    return next_agent(concat({codex_opening(), codex_turn_start("u1"),
                              {step("trap_sigterm", true),
                               notify("turn/completed", R"({"turn":{"id":"u1","status":"completed"}})")}}));
  }

  // The conversation continued: one more turn, completed.
  std::shared_ptr<fake_agent::Scenario> next_session() {
    return next_agent(concat({codex_opening(true), codex_turn_start("u2"),
                              {notify("turn/completed", R"({"turn":{"id":"u2","status":"completed"}})")}}));
  }

  // The first turn done on the lingering agent.
  void first_turn(const fake_agent::Scenario& agent) {
    create_thread();
    ASSERT_TRUE(message("m1"));
    ASSERT_TRUE(run_status(0, RunStatus::completed)) << lines(agent);
  }

  bool stop_reached(const fake_agent::Scenario& agent) {
    return eventually([&] { return !agent.pids("sigterm").empty(); });
  }

  // The old agent dies; the connection then sees its output end.
  static void end(const fake_agent::Scenario& agent) {
    for (const pid_t pid : agent.pids("sigterm")) ::kill(pid, SIGKILL);
  }

  static bool got(const fake_agent::Scenario& agent, std::string_view text) {
    return std::ranges::any_of(agent.received(),
                               [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }

  void expect_new_run_on_new_session(const fake_agent::Scenario& old, const fake_agent::Scenario& fresh) {
    EXPECT_TRUE(run_status(1, RunStatus::completed)) << contract::to_json(*projection()) << lines(fresh);
    const auto p = projection();
    ASSERT_EQ(p->runs.size(), 2u);
    EXPECT_FALSE(p->runs[1].queue_held) << "nothing was stopped that the queue should wait for";
    EXPECT_EQ(launcher_->requests().size(), 2u);
    EXPECT_TRUE(got(fresh, "Carry on")) << lines(fresh);
    EXPECT_FALSE(got(old, "Carry on")) << "the message went to the agent that was exiting";
    const auto detached = events("provider-session.detached");
    ASSERT_EQ(detached.size(), 1u);
    EXPECT_NE(detached[0].find(R"("reason":"Stopped.")"), std::string::npos) << detached[0];
    EXPECT_EQ(last_effect("provider-turn.start")->status, "completed");
  }
};

TEST_F(SessionEnd, AChatArchivedAndBroughtBackBeforeItsAgentExitedStartsTheNextTurnAfresh) {
  auto old = lingering_agent();
  auto fresh = next_session();
  first_turn(*old);

  contract::command::ThreadSettle settle;
  settle.command_id = "archive";
  settle.thread_id = "t1";
  ASSERT_TRUE(send(contract::AgentCommand(settle)));
  ASSERT_TRUE(stop_reached(*old)) << "the detach stops the agent";
  contract::command::ThreadUnsettle unsettle;
  unsettle.command_id = "bring-back";
  unsettle.thread_id = "t1";
  ASSERT_TRUE(send(contract::AgentCommand(unsettle)));
  ASSERT_TRUE(message("m2", "Carry on"));
  {
    const auto p = projection();
    ASSERT_EQ(p->runs.size(), 2u);
    ASSERT_EQ(p->runs[1].status, RunStatus::starting);
    ASSERT_TRUE(events("provider-session.detached").empty()) << "the old session's end comes after the message";
  }

  end(*old);
  expect_new_run_on_new_session(*old, *fresh);
  EXPECT_EQ(last_effect("provider-session.detach")->status, "completed");
}

TEST_F(SessionEnd, ARunStartedWhileItsSessionIsStoppedFromOutsideWaitsForANewOne) {
  auto old = lingering_agent();
  auto fresh = next_session();
  first_turn(*old);

  runtime_.spawn(provider_->stop("t1"));
  ASSERT_TRUE(stop_reached(*old));
  ASSERT_TRUE(message("m2", "Carry on"));
  // The start is under way while the old agent still runs; it is given time to pick a session.
  ASSERT_TRUE(eventually([&] {
    const auto start = last_effect("provider-turn.start");
    return start && start->status != "pending";
  }));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(events("provider-session.detached").empty());

  end(*old);
  expect_new_run_on_new_session(*old, *fresh);
}

}  // namespace
}  // namespace agent_engine_provider_session_end_test
}  // namespace provider_test
