// Turn starts that never reach a live session: the launch fails, the instance is unknown, a stop
// overtakes the start. Each ends the run as failed with the text the user sees and leaves no slot.

#include <atomic>

#include "agent/engine/contract/provider_session.hpp"
#include "support/agent_error.hpp"
#include "agent/engine/effects/request.hpp"
#include "agent/engine/provider/runtime_fixture.hpp"

namespace provider_test {
namespace agent_engine_provider_start_failure_test {
namespace {

using contract::RunStatus;

class StartFailure : public RuntimeFixture {
 protected:
  // A launch that registers its (empty) kill handle and then waits until the test opens the gate.
  void hold_launches() {
    launcher_->launch = [this](agent::adapter::LaunchRequest request)
        -> boost::asio::awaitable<std::expected<agent::adapter::Launched, agent::AgentError>> {
      request.on_kill_handle(agent::jsonrpc::KillHandle{});
      launching_ = true;
      while (!gate_) co_await runtime::sleep(10ms);
      co_return agent::fail(std::string("The process was stopped."));
    };
  }

  std::string json(const contract::ThreadProjection& p) { return contract::to_json(p); }

  std::atomic<bool> launching_{false};
  std::atomic<bool> gate_{false};
};

TEST_F(StartFailure, AFailedLaunchFailsTheRunAndRecordsTheSession) {
  launcher_->launch = [](agent::adapter::LaunchRequest) -> boost::asio::awaitable<std::expected<agent::adapter::Launched, agent::AgentError>> {
    co_return agent::fail(std::string("Cannot start Codex: No such file or directory."));
  };
  create_thread("codex-1", "gpt-5", contract::RuntimeMode::full_access);
  ASSERT_TRUE(message("m1"));

  const EffectRow start = finished("provider-turn.start");
  EXPECT_EQ(start.status, "failed");
  EXPECT_EQ(start.last_error, std::optional<std::string>("Cannot start Codex: No such file or directory."));

  ASSERT_TRUE(eventually([&] { return last_run(*projection())->status == RunStatus::failed; }));
  // Recorded starting, then failed with the launch's text, then detached.
  const auto attached = events("provider-session.attached");
  const auto updated = events("provider-session.updated");
  const auto detached = events("provider-session.detached");
  ASSERT_EQ(attached.size(), 1u);
  ASSERT_EQ(updated.size(), 1u);
  ASSERT_EQ(detached.size(), 1u);
  EXPECT_NE(attached[0].find(R"("status":"starting")"), std::string::npos) << attached[0];
  EXPECT_NE(attached[0].find(R"("driver":"codex")"), std::string::npos) << attached[0];
  EXPECT_NE(attached[0].find(R"("cwd":")" + repo_.string() + '"'), std::string::npos) << attached[0];
  EXPECT_NE(updated[0].find(R"("status":"error")"), std::string::npos) << updated[0];
  EXPECT_NE(updated[0].find(R"("lastError":"Cannot start Codex: No such file or directory.")"), std::string::npos)
      << updated[0];
  EXPECT_NE(detached[0].find(R"("reason":"Cannot start Codex: No such file or directory.")"), std::string::npos)
      << detached[0];
  EXPECT_TRUE(projection()->provider_sessions.empty());

  // What the launch was asked for.
  const auto requests = launcher_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].thread_id, "t1");
  EXPECT_EQ(requests[0].instance_id, "codex-1");
  EXPECT_EQ(requests[0].worktree, repo_);
  EXPECT_EQ(requests[0].selection.model, "gpt-5");
  EXPECT_EQ(requests[0].mode, agent::model::RuntimeMode::full_access);
  EXPECT_FALSE(requests[0].resume) << "a provider thread that never ran a turn has nothing to continue";

  EXPECT_FALSE(provider_->live("t1"));
  EXPECT_FALSE(provider_->has_live_worktree(repo_));
}

TEST_F(StartFailure, AnUnknownInstanceIsNotLaunched) {
  launcher_->instances.erase("codex-1");
  create_thread();
  ASSERT_TRUE(message("m1"));
  const EffectRow start = finished("provider-turn.start");
  EXPECT_EQ(start.last_error, std::optional<std::string>("The provider codex-1 is not configured."));
  EXPECT_TRUE(launcher_->requests().empty());
  ASSERT_TRUE(eventually([&] { return last_run(*projection())->status == RunStatus::failed; }));
  EXPECT_NE(json(*projection()).find("The provider codex-1 is not configured."), std::string::npos);
}

TEST_F(StartFailure, ABlankReasonIsRecordedAsAGenericFailureAndReturnedAsItIs) {
  launcher_->launch = [](agent::adapter::LaunchRequest) -> boost::asio::awaitable<std::expected<agent::adapter::Launched, agent::AgentError>> {
    co_return agent::fail(std::string(" \n "));
  };
  create_thread();
  ASSERT_TRUE(message("m1"));
  EXPECT_EQ(finished("provider-turn.start").last_error, std::optional<std::string>(" \n "));
  ASSERT_TRUE(eventually([&] { return last_run(*projection())->status == RunStatus::failed; }));
  EXPECT_NE(json(*projection()).find("The provider reported a failure."), std::string::npos);
}

TEST_F(StartFailure, AStopDuringTheStartEndsItAndFreesTheSlot) {
  hold_launches();
  create_thread();
  ASSERT_TRUE(message("m1"));
  ASSERT_TRUE(eventually([&] { return launching_.load(); }));

  // The slot counts as in use while the start runs, and a second start is refused without
  // touching it.
  EXPECT_TRUE(provider_->has_live_worktree(repo_));
  EXPECT_TRUE(provider_->has_live_worktree(repo_.string() + "/"));
  EXPECT_FALSE(provider_->live("t1"));
  const auto p = *projection();
  auto second = run(provider_->start_session(*engine_, p, last_run(p)->id));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "The previous session is still closing. Try again.");
  EXPECT_TRUE(provider_->has_live_worktree(repo_));

  // Nothing closes it within the wait.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(run(provider_->wait_closed("t1")));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 2500ms);

  run(provider_->stop("t1"));
  gate_ = true;
  const EffectRow start = finished("provider-turn.start");
  EXPECT_EQ(start.last_error, std::optional<std::string>("The agent was stopped."));
  EXPECT_TRUE(run(provider_->wait_closed("t1")));
  EXPECT_FALSE(provider_->has_live_worktree(repo_));
  EXPECT_EQ(launcher_->browsers_stopped(), std::vector<std::string>{"t1"});

  // The stop ended the run's work as a stop, and the session's records close.
  ASSERT_TRUE(eventually([&] { return !contract::is_in_flight(last_run(*projection())->status); }));
  EXPECT_EQ(last_run(*projection())->status, RunStatus::interrupted);
  const auto detached = events("provider-session.detached");
  ASSERT_EQ(detached.size(), 1u);
  EXPECT_NE(detached[0].find(R"("reason":"Stopped.")"), std::string::npos) << detached[0];
}

TEST_F(StartFailure, ExitKillsAStartingSessionAndEmptiesTheSlots) {
  hold_launches();
  create_thread();
  ASSERT_TRUE(message("m1"));
  ASSERT_TRUE(eventually([&] { return launching_.load(); }));
  provider_->stop_all_blocking();
  EXPECT_FALSE(provider_->has_live_worktree(repo_));
  gate_ = true;
  // The start finds no slot of its own any more and records its failure; nothing is left behind.
  EXPECT_EQ(finished("provider-turn.start").status, "failed");
  EXPECT_FALSE(provider_->has_live_worktree(repo_));
}

TEST_F(StartFailure, StopWithoutASessionStillStopsTheBrowser) {
  run(provider_->stop("t9"));
  EXPECT_EQ(launcher_->browsers_stopped(), std::vector<std::string>{"t9"});
  EXPECT_TRUE(run(provider_->wait_closed("t9")));
}

}  // namespace
}  // namespace agent_engine_provider_start_failure_test
}  // namespace provider_test
