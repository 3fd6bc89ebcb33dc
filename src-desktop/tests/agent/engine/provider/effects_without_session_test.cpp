// Effects that find no live session: the answer has nowhere to go, the steer becomes a run, the
// interrupt settles the thread's work, the detach has nothing to detach, the capture nothing to
// capture.

#include "agent/engine/effects/request.hpp"
#include "support/agent_error.hpp"
#include "agent/engine/provider/runtime_fixture.hpp"

namespace provider_test {
namespace agent_engine_provider_effects_without_session_test {
namespace {

using contract::RunStatus;
namespace effects = agent::engine::effects;

class WithoutSession : public RuntimeFixture {
 protected:
  // A thread whose first run failed to start (the launch always fails here).
  void failed_run() {
    create_thread();
    ASSERT_TRUE(message("m1"));
    ASSERT_EQ(finished("provider-turn.start").status, "failed");
  }

  std::expected<void, std::string> execute(effects::EffectRequest request,
                                           std::optional<std::string> command_id = std::nullopt) {
    agent::engine::store::StoredEffect effect{"effect-x", "t1", std::move(request), std::move(command_id)};
    return run(provider_->execute(*engine_, std::move(effect)));
  }

  std::string json() { return contract::to_json(*projection()); }
};

TEST_F(WithoutSession, AnAnswerWithNoLiveSessionLeavesANoticeAndIsGone) {
  failed_run();
  agent::model::RequestResponse answer;
  answer.request_id = "native-7";
  answer.decision = agent::model::RequestDecision::allow;
  provider_->hold_response("rr-1", "respond-1", answer);

  auto first = run(provider_->respond(*engine_, "t1", "rr-1", "respond-1"));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "The agent is not running.");
  EXPECT_NE(json().find("The answer did not reach the agent. The agent is not running."), std::string::npos);
  // Taken out by the first delivery: the second finds nothing to deliver.
  EXPECT_TRUE(run(provider_->respond(*engine_, "t1", "rr-1", "respond-1")));
}

// Two answers to one request are held apart, each under its command: a refused one withdraws only
// itself, and the effect of a command delivers that command's answer and no other.
TEST_F(WithoutSession, EachCommandDeliversOrWithdrawsOnlyItsOwnAnswer) {
  failed_run();
  agent::model::RequestResponse answer;
  answer.request_id = "native-7";
  answer.decision = agent::model::RequestDecision::allow;
  provider_->hold_response("rr-1", "refused", answer);
  provider_->hold_response("rr-1", "accepted", answer);
  provider_->hold_response("rr-1", "pending", answer);
  provider_->drop_response("rr-1", "refused");
  provider_->drop_response("rr-1", "never-held");
  provider_->drop_response("rr-unknown", "accepted");
  const std::string before = json();
  EXPECT_TRUE(run(provider_->respond(*engine_, "t1", "rr-1", "refused")));
  EXPECT_TRUE(execute(effects::request::RuntimeRequestRespond{"rr-1"}, "no-such-command"));
  EXPECT_TRUE(execute(effects::request::RuntimeRequestRespond{"rr-1"}));
  EXPECT_EQ(json(), before) << "nothing was held for these commands: nothing to deliver";

  // The effect of the accepted command takes its answer (which cannot reach an agent here).
  EXPECT_EQ(execute(effects::request::RuntimeRequestRespond{"rr-1"}, "accepted"),
            std::unexpected(std::string("The agent is not running.")));
  EXPECT_TRUE(execute(effects::request::RuntimeRequestRespond{"rr-1"}, "accepted")) << "taken out once";
  // The third is still there until its own command withdraws it.
  provider_->drop_response("rr-1", "pending");
  EXPECT_TRUE(run(provider_->respond(*engine_, "t1", "rr-1", "pending")));
}

TEST_F(WithoutSession, InterruptSettlesWorkNoAgentWillFinish) {
  failed_run();
  EXPECT_TRUE(execute(effects::request::ProviderTurnInterrupt{"run-x", "turn-x"}));
}

TEST_F(WithoutSession, DetachAndCaptureWithNothingToDo) {
  failed_run();
  const std::string before = json();
  EXPECT_TRUE(execute(effects::request::ProviderSessionDetach{"provider-session:none"}));
  EXPECT_TRUE(execute(effects::request::CheckpointCapture{last_run(*projection())->id, "scope-x"}));
  EXPECT_EQ(json(), before);
  EXPECT_TRUE(launcher_->browsers_stopped().empty()) << "no session was stopped";
}

TEST_F(WithoutSession, SteeringAMessageTheThreadDoesNotKnowDoesNothing) {
  failed_run();
  const std::string before = json();
  EXPECT_TRUE(execute(effects::request::ProviderTurnSteer{"s", "pt", "turn", "m-unknown"}));
  EXPECT_EQ(json(), before);
}

TEST_F(WithoutSession, ReadThreadGivesAPrivateCopy) {
  failed_run();
  auto copy = run(provider::read_thread(*engine_, "t1"));
  ASSERT_TRUE(copy && *copy);
  const std::size_t runs = (*copy)->runs.size();
  ASSERT_TRUE(message("m2"));
  ASSERT_TRUE(eventually([&] { return projection()->runs.size() > runs; }));
  EXPECT_EQ((*copy)->runs.size(), runs);
  auto none = run(provider::read_thread(*engine_, "no-such-thread"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace agent_engine_provider_effects_without_session_test
}  // namespace provider_test
