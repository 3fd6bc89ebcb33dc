// The runtime's own rules around a live session, against the fake Codex program: requests the agent
// withdraws and answers that come twice or too late, a session that needs a sign-in or cannot
// continue its conversation, text that arrives just before the agent dies, a steer nobody
// confirms, settings that change between turns, and the effects that detach or interrupt.

#include "agent/engine/effects/request.hpp"
#include "support/agent_error.hpp"
#include "agent/engine/provider/agent_steps.hpp"
#include "agent/engine/provider/request_rows.hpp"
#include "agent/engine/provider/runtime_fixture.hpp"

namespace provider_test {
namespace agent_engine_provider_session_behaviour_test {
namespace {

namespace effects = agent::engine::effects;

class Session : public RuntimeFixture {
 protected:
  // Each test in this suite launches its agents from the scripts queued with next_agent, in the
  // order they were queued; a test that starts a second process needs a second script.
  void SetUp() override { use_fake_agents(); }

  // Serialises the whole thread projection, so a test can look for a notice text wherever it is
  // stored.
  std::string thread_json() { return contract::to_json(*projection()); }

  // Returns a copy: a caller that keeps it holds a snapshot whose statuses do not change when the
  // projection does.
  std::vector<contract::RuntimeRequest> requests() { return projection()->runtime_requests; }

  // Wraps the request in a stored effect with a fixed id on thread t1 and hands it straight to the
  // provider's execute, waiting for its result through run.
  std::expected<void, std::string> execute(effects::EffectRequest request) {
    agent::engine::store::StoredEffect effect{"effect-x", "t1", std::move(request)};
    return run(provider_->execute(*engine_, std::move(effect)));
  }
};

// The script sends two approval requests, withdraws the first with serverRequest/resolved, and
// then waits for an answer carrying rpc-b before it completes the turn.
TEST_F(Session, WithdrawnRequestsAndAnswersGivenTwice) {
  auto agent = next_agent(concat({
      codex_opening(),
      codex_turn_start("u1"),
      {{{"send", json(R"({"jsonrpc":"2.0","id":"rpc-a","method":"item/commandExecution/requestApproval",
                          "params":{"threadId":"th-1","turnId":"u1","itemId":"c1","command":"ls"}})")}},
       notify("serverRequest/resolved", R"({"threadId":"th-1","requestId":"rpc-a"})"),
       {{"send", json(R"({"jsonrpc":"2.0","id":"rpc-b","method":"item/commandExecution/requestApproval",
                          "params":{"threadId":"th-1","turnId":"u1","itemId":"c2","command":"rm x"}})")}},
       {{"expect", {{"id", "rpc-b"}}}},
       notify("turn/completed", R"({"turn":{"id":"u1","status":"completed"}})")},
  }));
  create_thread();
  ASSERT_TRUE(message("m1"));
  // Both requests must reach the projection before either can be told apart.
  ASSERT_TRUE(eventually([&] { return requests().size() == 2; }));
  const auto both = requests();
  // The test does not rely on the order of runtime_requests; the request whose native id ends with
  // "1" is taken as the withdrawn one.
  const contract::RuntimeRequest& withdrawn = both[0].native_request_ref->native_id->ends_with("1") ? both[0] : both[1];
  // Compares addresses within the snapshot, so the open request is whichever element was not
  // chosen above.
  const contract::RuntimeRequest& open = &withdrawn == &both[0] ? both[1] : both[0];
  // The snapshot does not update, so each check reads the projection again; if the withdrawn
  // request is gone, the check keeps waiting.
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : requests()) {
      if (r.id == withdrawn.id) return r.status == contract::RuntimeRequestStatus::cancelled;
    }
    return false;
  }));
  EXPECT_EQ(open.status, contract::RuntimeRequestStatus::pending);

  // Two answers held for one request before delivery: only the one of the delivering command
  // reaches the agent, whichever was held last.
  agent::model::RequestResponse deny;
  deny.request_id = *open.native_request_ref->native_id;
  deny.decision = agent::model::RequestDecision::deny;
  agent::model::RequestResponse allow = deny;
  allow.decision = agent::model::RequestDecision::allow;
  // Both answers are held under the same request id, told apart only by their command ids.
  provider_->hold_response(open.id, "allow-1", allow);
  provider_->hold_response(open.id, "deny-1", deny);
  // The respond names allow-1, so the allow answer is the one delivered even though deny was held
  // after it.
  EXPECT_TRUE(run(provider_->respond(*engine_, "t1", open.id, "allow-1")));
  ASSERT_TRUE(run_status(0, RunStatus::completed)) << lines(*agent);
  const auto received = agent->received();
  // The fifth message is the reply to rpc-b that the script's expect step waited for.
  ASSERT_EQ(received.size(), 5u);
  // An allow decision goes out to Codex as "accept".
  EXPECT_NE(received[4].find(R"("decision":"accept")"), std::string::npos) << received[4];

  // An answer to the withdrawn request finds nothing open: the thread says so.
  agent::model::RequestResponse late = allow;
  // Aims at the withdrawn request's native id, which the agent has already resolved.
  late.request_id = *withdrawn.native_request_ref->native_id;
  provider_->hold_response(withdrawn.id, "late-1", late);
  auto failed = run(provider_->respond(*engine_, "t1", withdrawn.id, "late-1"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "This request is no longer open.");
  EXPECT_NE(thread_json().find("The answer did not reach the agent. This request is no longer open."),
            std::string::npos);
  // The count is unchanged: a failed answer writes nothing to the agent.
  EXPECT_EQ(agent->received().size(), 5u);
}

TEST_F(Session, TheEndOfASessionDropsOnlyItsOwnHeldAnswers) {
  // The agent exits with status 2 right after the turn starts, which ends the live session.
  auto agent = next_agent(concat({codex_opening(), codex_turn_start("u1"), {step("exit", 2)}}));
  create_thread();
  ASSERT_TRUE(message("m1"));
  ASSERT_TRUE(eventually([&] { return provider_->live("t1") != nullptr; }));
  const std::string session_id = provider_->live("t1")->provider_session_id();
  // Both ids share the native part "x" and differ only in the session they name: one is the live
  // session, the other is a session id that is not live.
  const std::string mine = provider::runtime_request_id(session_id, "x");
  const std::string other = provider::runtime_request_id("provider-session:thread:t1:started:1", "x");
  provider_->hold_response(mine, "c1", agent::model::RequestResponse{});
  provider_->hold_response(other, "c1", agent::model::RequestResponse{});
  // The run settles once the exit has been recorded.
  ASSERT_TRUE(run_settled(0));
  ASSERT_TRUE(run(provider_->wait_closed("t1")));
  const auto detached = events("provider-session.detached");
  ASSERT_EQ(detached.size(), 1u);
  EXPECT_NE(detached[0].find(R"("reason":"Codex exited with status 2.")"), std::string::npos) << detached[0] << lines(*agent);

  EXPECT_TRUE(run(provider_->respond(*engine_, "t1", mine, "c1"))) << "dropped with its session: nothing to deliver";
  // The held answer whose session id does not match survives the end; delivering it then fails
  // because no agent is running.
  auto kept = run(provider_->respond(*engine_, "t1", other, "c1"));
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error(), "The agent is not running.");
}

TEST_F(Session, ASessionThatNeedsASignInIsReplacedAtTheNextTurn) {
  // The first turn fails with codexErrorInfo unauthorized; the session stays live and is only
  // flagged.
  auto first = next_agent(concat({codex_opening(), codex_turn_start("u1"),
                     {notify("turn/completed", R"({"turn":{"id":"u1","status":"failed",
                                                  "error":{"message":"Sign in again.","codexErrorInfo":"unauthorized"}}})")}}));
  auto second = next_agent(concat({codex_opening(true), codex_turn_start("u2"),
                                   {notify("turn/completed", R"({"turn":{"id":"u2","status":"completed"}})")}}));
  create_thread();
  ASSERT_TRUE(message("m1"));
  ASSERT_TRUE(run_settled(0));
  ASSERT_TRUE(eventually([&] { return provider_->live("t1") && provider_->live("t1")->sign_in_required(); }))
      << lines(*first);
  const std::string first_session = provider_->live("t1")->provider_session_id();

  // The next message, not the failure itself, triggers the replacement, which launches a second
  // process with a new session id.
  ASSERT_TRUE(message("m2"));
  ASSERT_TRUE(run_status(1, RunStatus::completed)) << lines(*second);
  EXPECT_EQ(launcher_->requests().size(), 2u);
  EXPECT_NE(provider_->live("t1")->provider_session_id(), first_session);
  // A replacement keeps the thread's browser.
  EXPECT_TRUE(launcher_->browsers_stopped().empty());
  const auto detached = events("provider-session.detached");
  ASSERT_EQ(detached.size(), 1u);
  // The flagged session ends as a plain stop, not with the sign-in error as its reason.
  EXPECT_NE(detached[0].find(R"("reason":"Stopped.")"), std::string::npos) << detached[0];
}

TEST_F(Session, AConversationThatCannotBeContinuedStartsAfresh) {
  auto first = next_agent(concat({codex_opening(), codex_turn_start("u1"),
                     {notify("turn/completed", R"({"turn":{"id":"u1","status":"completed"}})")}}));
  // The second process rejects thread/resume with an error, and the runtime falls back to
  // thread/start, which returns th-2.
  auto second = next_agent(concat({
      {expect("initialize"), answer(json(R"({"userAgent":"codex/0.1"})")), expect("initialized"),
       expect("thread/resume"),
       {{"send", json(R"({"jsonrpc":"2.0","id":"$id","error":{"code":-32600,"message":"no rollout found"}})")}},
       expect("thread/start"), answer(json(R"({"thread":{"id":"th-2"},"model":"gpt-5"})"))},
      codex_turn_start("u2"),
  }));
  browser_notice_ = "The agent browser could not start: Chromium is missing. The agent runs without it.";
  create_thread();
  ASSERT_TRUE(message("m1"));
  ASSERT_TRUE(run_status(0, RunStatus::completed)) << lines(*first);
  EXPECT_FALSE(launcher_->requests()[0].resume) << "nothing to continue before the first turn";
  // Stopping and waiting for the close forces the next message to launch a new process, which
  // tries to resume th-1.
  run(provider_->stop("t1"));
  ASSERT_TRUE(run(provider_->wait_closed("t1")));

  ASSERT_TRUE(message("m2"));
  // Only running is expected: the second script never completes turn u2.
  ASSERT_TRUE(run_status(1, RunStatus::running)) << lines(*second);
  const auto requests = launcher_->requests();
  ASSERT_EQ(requests.size(), 2u);
  ASSERT_TRUE(requests[1].resume);
  EXPECT_EQ(requests[1].resume->id, "th-1");
  // The resume carries the earlier native thread id and the repository as its cwd.
  EXPECT_EQ(requests[1].resume->data, json(R"({"cwd":")" + repo_.string() + R"("})"));
  const std::string text = thread_json();
  EXPECT_NE(text.find("Codex could not continue the previous conversation. A new one started; the chat keeps its "
                      "history."),
            std::string::npos);
  EXPECT_NE(text.find("The agent browser could not start: Chromium is missing."), std::string::npos);
  const auto p = projection();
  ASSERT_EQ(p->provider_threads.size(), 1u);
  ASSERT_TRUE(p->provider_threads[0].native_thread_ref);
  // After the fallback the thread's native reference points at the new conversation, not at th-1.
  EXPECT_EQ(p->provider_threads[0].native_thread_ref->native_id, std::optional<std::string>("th-2"));
  EXPECT_TRUE(provider_->live("t1")->history_pending() == false) << "cleared once the first turn was sent";
}

TEST_F(Session, TextJustBeforeTheAgentDiesIsKept) {
  // Two deltas for one agentMessage item arrive, then the process exits with status 3 without
  // completing the item or the turn.
  auto agent = next_agent(concat({
      codex_opening(),
      codex_turn_start("u1"),
      {notify("item/started", R"({"turnId":"u1","item":{"id":"msg-1","type":"agentMessage","text":""}})"),
       notify("item/agentMessage/delta", R"({"itemId":"msg-1","delta":"Half "})"),
       notify("item/agentMessage/delta", R"({"itemId":"msg-1","delta":"a thought"})"),
       step("exit", 3)},
  }));
  create_thread();
  ASSERT_TRUE(message("m1"));
  ASSERT_TRUE(run_settled(0));
  ASSERT_TRUE(run(provider_->wait_closed("t1")));
  // The streamed text was applied before the end was recorded, so the closed item keeps it.
  const auto items = events("turn-item.updated");
  const auto detached = events("provider-session.detached");
  ASSERT_EQ(detached.size(), 1u);
  EXPECT_NE(detached[0].find(R"("reason":"Codex exited with status 3.")"), std::string::npos) << detached[0] << lines(*agent);
  // The two deltas are joined in order, so the text kept is their concatenation.
  EXPECT_TRUE(std::ranges::any_of(items, [](const std::string& e) { return e.find("Half a thought") != std::string::npos; }));
}

TEST_F(Session, ASteerNobodyConfirmsHoldsTheQueueAndTheSilentAgentEnds) {
  // A one-second request timeout keeps the 30-second silence below far longer than the wait.
  agent_timings_.request = 1s;
  // The agent reads the steer and never answers it.
  auto agent = next_agent(concat({codex_opening(), codex_turn_start("u1"), {expect("turn/steer"), step("sleep", 30)}}));
  create_thread();
  ASSERT_TRUE(message("m1"));
  ASSERT_TRUE(run_status(0, RunStatus::running)) << lines(*agent);
  // The steer targets the run that is already active rather than queueing a new one.
  ASSERT_TRUE(message("m2", "Also this", contract::dispatch::SteerActive{projection()->runs[0].id}));
  // Waits until the steer effect has finished and returns its stored row.
  const EffectRow steer = finished("provider-turn.steer");
  EXPECT_EQ(steer.status, "failed");
  EXPECT_EQ(steer.last_error,
            std::optional<std::string>("Codex turn/steer failed: turn/steer did not answer within 1s."));
  // The notice hedges because an unanswered steer may still have been read by the agent.
  EXPECT_NE(thread_json().find("A message may not have reached the agent."), std::string::npos);
  // The connection ended the agent that left its request unanswered; the end names why.
  ASSERT_TRUE(run(provider_->wait_closed("t1")));
  const auto detached = events("provider-session.detached");
  ASSERT_EQ(detached.size(), 1u);
  EXPECT_NE(detached[0].find(R"("reason":"turn/steer did not answer within 1s.")"), std::string::npos) << detached[0];
}

TEST_F(Session, SettingsChangedBetweenTurnsTravelWithTheNextTurn) {
  // One process runs both turns; no second script is queued.
  auto agent = next_agent(concat({
      codex_opening(),
      codex_turn_start("u1"),
      {notify("turn/completed", R"({"turn":{"id":"u1","status":"completed"}})")},
      codex_turn_start("u2"),
      {notify("turn/completed", R"({"turn":{"id":"u2","status":"completed"}})")},
  }));
  create_thread();
  ASSERT_TRUE(message("m1"));
  ASSERT_TRUE(run_status(0, RunStatus::completed));

  contract::command::ModelSelectionSet model;
  model.command_id = "model-1";
  model.thread_id = "t1";
  // Changes the model to gpt-5-mini with effort low under the same provider, codex-1.
  model.model_selection = contract::ModelSelection{"codex-1", "gpt-5-mini", {{"effort", std::string("low")}}};
  ASSERT_TRUE(send(contract::AgentCommand(model)));
  contract::command::RuntimeModeSet mode;
  mode.command_id = "mode-1";
  mode.thread_id = "t1";
  mode.runtime_mode = contract::RuntimeMode::full_access;
  ASSERT_TRUE(send(contract::AgentCommand(mode)));
  ASSERT_TRUE(message("m2"));
  ASSERT_TRUE(run_status(1, RunStatus::completed)) << lines(*agent);

  // Nothing was sent for either change: both travel with the turn, on the same process.
  EXPECT_EQ(launcher_->requests().size(), 1u);
  const auto received = agent->received();
  ASSERT_EQ(received.size(), 5u);
  EXPECT_NE(received[4].find(R"("model":"gpt-5-mini")"), std::string::npos) << received[4];
  EXPECT_NE(received[4].find(R"("effort":"low")"), std::string::npos) << received[4];
  // The full_access mode is sent as approvalPolicy never on the turn.
  EXPECT_NE(received[4].find(R"("approvalPolicy":"never")"), std::string::npos) << received[4];
  // The live session's own options also reflect both changes.
  const auto options = provider_->live("t1")->options();
  EXPECT_EQ(options.selection.model, "gpt-5-mini");
  EXPECT_EQ(options.mode, agent::model::RuntimeMode::full_access);
}

TEST_F(Session, LookupsModeSwitchRenameInterruptAndDetachOfAnIdleSession) {
  // After the turn the script waits for a thread/name/set request and answers it with an empty
  // object.
  auto agent = next_agent(concat({
      codex_opening(),
      codex_turn_start("u1"),
      {notify("turn/completed", R"({"turn":{"id":"u1","status":"completed"}})"), expect("thread/name/set"),
       answer(json("{}"))},
  }));
  create_thread();
  ASSERT_TRUE(message("m1"));
  ASSERT_TRUE(run_status(0, RunStatus::completed));
  const std::string session_id = provider_->live("t1")->provider_session_id();

  EXPECT_EQ(provider_->live_in(repo_), std::vector<std::string>{"t1"});
  // A trailing "//" still matches, so live_in compares normalised paths.
  EXPECT_EQ(provider_->live_in(repo_.string() + "//"), std::vector<std::string>{"t1"});
  EXPECT_TRUE(provider_->live_in(dir_ / "elsewhere").empty());
  EXPECT_TRUE(provider_->has_live_worktree(repo_));

  // The mode switch writes nothing to the agent: the count only reaches five with the rename
  // below.
  EXPECT_TRUE(run(provider_->try_mode("t1", agent::model::RuntimeMode::auto_)));
  EXPECT_EQ(provider_->live("t1")->options().mode, agent::model::RuntimeMode::auto_);
  // An unknown thread succeeds with nothing to do instead of failing.
  EXPECT_TRUE(run(provider_->try_mode("t9", agent::model::RuntimeMode::auto_))) << "no session: nothing to switch";

  run(provider_->rename("t1", "Build fixes"));
  // The rename is the fifth message, after the four of the opening and the first turn.
  ASSERT_TRUE(eventually([&] { return agent->received().size() == 5; }));
  EXPECT_NE(agent->received()[4].find(R"("name":"Build fixes")"), std::string::npos) << agent->received()[4];

  // No turn runs: the interrupt sends nothing. A detach of another session stops nothing.
  EXPECT_TRUE(execute(effects::request::ProviderTurnInterrupt{"r", "t"}));
  // This id differs from the live session's id, so the detach leaves the live session alone.
  EXPECT_TRUE(execute(effects::request::ProviderSessionDetach{"provider-session:thread:t1:started:1"}));
  EXPECT_TRUE(provider_->live("t1"));
  EXPECT_EQ(agent->received().size(), 5u);

  // Detaching the live session ends it; with no run starting, it is an ordinary stop.
  EXPECT_TRUE(execute(effects::request::ProviderSessionDetach{session_id}));
  EXPECT_FALSE(provider_->live("t1"));
  EXPECT_FALSE(provider_->has_live_worktree(repo_));
  // A detach that stops the session also stops its browser, unlike the replacement in the sign-in
  // test.
  EXPECT_EQ(launcher_->browsers_stopped(), std::vector<std::string>{"t1"});
  // No process carrying an owner marker of this fixture remains.
  EXPECT_TRUE(gone(owners()));
}

// At exit every agent ends, also one that ignores the terminate signal and a process it moved out
// of its group: one wait covers them all, and nothing with a session's owner marker is left when
// the kill returns.
class Exit : public RuntimeFixture {
 protected:
  // The application's own exit grace, longer than the agents' (1 s here).
  Exit() : RuntimeFixture(with_exit_grace()) {}
  // Starts from the fast test timings and raises only the exit grace.
  static provider::Timings with_exit_grace() {
    provider::Timings t = fast();
    // Far above the agents' own grace, so that a loaded machine cannot blur the two.
    t.exit_grace = 10s;
    return t;
  }
  void SetUp() override { use_fake_agents(); }
};

TEST_F(Exit, AgentsThatIgnoreTheTerminateSignalEndToo) {
  // Each agent ignores SIGTERM and spawns a grandchild that ignores it too, so a terminate signal
  // alone ends neither.
  auto stubborn = [](std::string turn) {
    return concat({codex_opening(),
                   {step("ignore_sigterm", true), step("spawn_grandchild", json(R"({"ignore_sigterm":true})"))},
                   codex_turn_start(turn)});
  };
  auto first = next_agent(stubborn("u1"));
  auto second = next_agent(stubborn("u2"));
  create_thread("codex-1", "gpt-5", contract::RuntimeMode::approval_required, "t1");
  create_thread("codex-1", "gpt-5", contract::RuntimeMode::approval_required, "t2");
  ASSERT_TRUE(message("m1", "One", contract::dispatch::StartImmediately{}, "t1"));
  ASSERT_TRUE(message("m2", "Two", contract::dispatch::StartImmediately{}, "t2"));
  // Both grandchildren must be running before the exit, or the check below would pass trivially.
  ASSERT_TRUE(eventually([&] { return first->pids("grandchild").size() == 1 && second->pids("grandchild").size() == 1; }));
  ASSERT_TRUE(eventually([&] { return provider_->live("t1") && provider_->live("t2"); }));

  const auto before = std::chrono::steady_clock::now();
  // The blocking stop runs on a thread of its own, which is joined straight away, so the measured
  // time covers the whole stop.
  std::thread exiting([this] { provider_->stop_all_blocking(); });
  exiting.join();
  const auto took = std::chrono::steady_clock::now() - before;
  // Each owner marker is checked against the processes still holding it, which includes the
  // grandchildren.
  for (const std::string& owner : owners()) {
    EXPECT_TRUE(fake_agent::holding_entry(fake_agent::owner_entry(owner)).empty()) << "left running at exit";
  }
  // Ending under 8 s shows both agents shared one wait that ended at their own grace, not at the
  // 10 s exit grace.
  EXPECT_LT(took, 8s) << "the agents' own grace (1 s) ends them; the exit does not wait its whole grace";
  // Taking at least 900 ms shows the agents outlasted the terminate signal and were ended by the
  // kill after their grace.
  EXPECT_GE(took, 900ms) << "the terminate signal alone did not end them";
  EXPECT_FALSE(provider_->live("t1"));
  EXPECT_FALSE(provider_->live("t2"));
}

}  // namespace
}  // namespace agent_engine_provider_session_behaviour_test
}  // namespace provider_test
