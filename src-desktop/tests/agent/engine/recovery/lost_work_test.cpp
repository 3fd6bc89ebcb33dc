// Settling the work a restart or an ended provider process left behind.

#include <gtest/gtest.h>

#include "../ingest/ingest_fixture.hpp"
#include "agent/engine/contract/observation.hpp"
#include "agent/engine/contract/projection.hpp"
#include "agent/engine/recovery/lost_work.hpp"

namespace agent_engine_recovery_lost_work_test {

namespace {

using namespace ingest_test;
namespace recovery = agent::engine::recovery;

TEST(BackgroundNotice, OneNoticeWhenBackgroundWorkDied) {
  Thread t;
  // A provider thread with a pending background task plus one finished item yields exactly one
  // notice.
  t.provider_thread().pending_background_tasks.push_back(contract::pending_task::Command{"bg", {}});
  t.item("x", {}, WorkStatus::completed, contract::ReasoningBody{});
  const auto out = recovery::background_notice(t.p, std::nullopt, now());
  ASSERT_EQ(out.size(), 1u);
  const auto& notice = payload<Type::turn_item_updated>(out[0]);
  EXPECT_EQ(notice.id, "t1:background-ended:1");
  EXPECT_EQ(notice.ordinal, 1u);
  // The notice is tied to neither a run nor a node.
  EXPECT_FALSE(out[0].run_id || out[0].node_id);
  const auto& body = std::get<contract::SystemNoticeBody>(notice.body);
  EXPECT_EQ(body.message, "Background work stopped because its provider process ended.");
  EXPECT_EQ(body.code, "background_work_stopped");
  EXPECT_EQ(body.level, agent::model::NoticeLevel::warning);
}

TEST(BackgroundNotice, OrdinalOfAnEmptyThreadAndSessionScope) {
  Thread plain;
  // A pending subagent alone is enough for a notice. A thread with no items gets ordinal 0, while
  // the provider-subagent thread with an idle subagent gets ordinal 1.
  plain.subagent("s", {}, WorkStatus::pending, false);
  EXPECT_EQ(payload<Type::turn_item_updated>(recovery::background_notice(plain.p, std::nullopt, now())[0]).ordinal, 0u);
  Thread child;
  child.as_provider_subagent();
  child.subagent("s", {}, WorkStatus::idle, false);
  EXPECT_EQ(payload<Type::turn_item_updated>(recovery::background_notice(child.p, std::nullopt, now())[0]).ordinal, 1u);

  // A session that matches no provider thread finds nothing, open subagents or not.
  EXPECT_TRUE(recovery::background_notice(plain.p, "other-session", now()).empty());
  Thread finished;
  finished.subagent("s", {}, WorkStatus::completed, false);
  // A completed subagent is not open work, so no notice is produced.
  EXPECT_TRUE(recovery::background_notice(finished.p, std::nullopt, now()).empty());
}

TEST(ExpiredRequests, OnlyLiveRequestsOfTheSession) {
  Thread t;
  t.run(1, RunStatus::completed);
  t.request("live", Thread::run_id(1));
  t.request("message", Thread::run_id(1), contract::response_capability::Message{});
  t.request("other-session", Thread::run_id(1), contract::response_capability::Live{"ps9"});
  // For session ps1, only "live" expires. The request with a Message capability and the one bound
  // to ps9 produce nothing. The expired request yields three events: the request, its item set to
  // interrupted, and its node.
  const auto out = recovery::expired_requests(t.p, "ps1", false, now());
  ASSERT_EQ(types(out), (std::vector<std::string_view>{"runtime-request.updated", "turn-item.updated", "node.updated"}));
  const auto& expired = payload<Type::runtime_request_updated>(out[0]);
  EXPECT_EQ(expired.id, "live");
  EXPECT_EQ(expired.status, contract::RuntimeRequestStatus::expired);
  EXPECT_EQ(expired.resolved_at, now());
  EXPECT_EQ(payload<Type::turn_item_updated>(out[1]).status, WorkStatus::interrupted);
  // With no session given, 6 events come out, which is three for each of two expired requests.
  EXPECT_EQ(recovery::expired_requests(t.p, std::nullopt, false, now()).size(), 6u);
}

TEST(UnloadedProviderRows, InterruptOpenTurnsAndUnloadThreads) {
  Thread t;
  t.provider_thread("pt1", "ps1");
  // pt-idle is already not loaded, so it produces no row.
  t.provider_thread("pt-idle", std::nullopt).status = contract::ProviderThreadStatus::not_loaded;
  t.run(1, RunStatus::running, true);
  t.run(2, RunStatus::completed, true);
  t.p.provider_turns[1].completed_at = at(9);  // still "running", but ended
  // Only the turn of the running run that has no completed_at is interrupted. pt1 becomes not
  // loaded, with its session cleared and updated_at set to now.
  const auto out = recovery::unloaded_provider_rows(t.p, std::nullopt, now());
  ASSERT_EQ(types(out), (std::vector<std::string_view>{"provider-turn.updated", "provider-thread.updated"}));
  EXPECT_EQ(payload<Type::provider_turn_updated>(out[0]).id, "turn-1");
  const auto& thread = payload<Type::provider_thread_updated>(out[1]);
  EXPECT_EQ(thread.id, "pt1");
  EXPECT_EQ(thread.status, contract::ProviderThreadStatus::not_loaded);
  EXPECT_FALSE(thread.provider_session_id);
  EXPECT_EQ(thread.updated_at, now());
  // A session that matches no provider thread yields no rows.
  EXPECT_TRUE(recovery::unloaded_provider_rows(t.p, "nobody", now()).empty());
}

TEST(LostWork, SettlesARestartedThreadInOrder) {
  Thread t;
  t.session();
  t.provider_thread().pending_background_tasks.push_back(contract::pending_task::BackgroundTask{"bg", {}});
  t.run(1, RunStatus::running, true);
  t.request("running-req", Thread::run_id(1));
  t.subagent("sub", Thread::run_id(1), WorkStatus::running);
  t.subagent("loose", {}, WorkStatus::waiting, false);
  t.queued(2);
  t.request("queued-req", Thread::run_id(2));

  // Event order: the background notice comes first. The running run's request is cancelled, its
  // subagent is closed, and run 1 is closed through its attempt, node and run. The loose subagent
  // follows. The queued run's request is expired rather than cancelled. The session is then
  // detached, the provider rows are unloaded, and run 2 is last, held rather than failed.
  const auto out = recovery::lost_work(t.p, now());
  EXPECT_EQ(types(out), (std::vector<std::string_view>{
                            "turn-item.updated",                                              // notice
                            "runtime-request.updated", "turn-item.updated", "node.updated",  // running-req
                            "node.updated", "subagent.updated",                               // sub
                            "run-attempt.updated", "node.updated", "run.updated",             // run 1
                            "subagent.updated",                                               // loose
                            "runtime-request.updated", "turn-item.updated", "node.updated",  // queued-req expired
                            "provider-session.detached", "provider-turn.updated", "provider-thread.updated",
                            "run.updated",  // run 2 held
                        }));
  const auto requests = all_of<Type::runtime_request_updated>(out);
  EXPECT_EQ(requests[0].id, "running-req");
  EXPECT_EQ(requests[0].status, contract::RuntimeRequestStatus::cancelled);
  EXPECT_EQ(requests[1].id, "queued-req");
  EXPECT_EQ(requests[1].status, contract::RuntimeRequestStatus::expired);
  // Index 8 is run 1's run.updated event, which carries the run id and that run's root node.
  EXPECT_EQ(out[8].run_id, Thread::run_id(1));
  EXPECT_EQ(out[8].node_id, ids::root_node(Thread::run_id(1)));
  // Index 13 is the detach, which gives the restart as its reason. Index 15 is the provider
  // thread, whose pending background tasks are cleared.
  EXPECT_EQ(payload<Type::provider_session_detached>(out[13]).reason, "The app restarted.");
  const auto& held = payload<Type::run_updated>(out.back());
  EXPECT_EQ(held.queue_hold_reason, contract::QueueHoldReason::restarted);
  EXPECT_EQ(out.back().run_id, Thread::run_id(2));
  EXPECT_TRUE(payload<Type::provider_thread_updated>(out[15]).pending_background_tasks.empty());
}

TEST(LostWork, ClosesTheOpenRootOfAChildThread) {
  Thread child("child");
  child.as_provider_subagent();
  contract::ExecutionNode root;
  root.id = "node:thread:child:root";
  root.thread_id = "child";
  root.root_node_id = root.id;
  root.kind = contract::ExecutionNodeKind::root_turn;
  root.status = contract::ExecutionNodeStatus::running;
  child.p.nodes.push_back(root);
  // Only the item still running, a streaming assistant message, is settled. The completed
  // reasoning item produces no event.
  child.item("said", {}, WorkStatus::running, contract::AssistantMessageBody{"m", "Hal", true});
  child.item("done", {}, WorkStatus::completed, contract::ReasoningBody{});
  const auto out = recovery::lost_work(child.p, now());
  ASSERT_EQ(types(out), (std::vector<std::string_view>{"turn-item.updated", "node.updated"}));
  const auto& said = payload<Type::turn_item_updated>(out[0]);
  EXPECT_EQ(said.status, WorkStatus::interrupted);
  EXPECT_FALSE(std::get<contract::AssistantMessageBody>(said.body).streaming);
  // The running root node of the child thread is closed as interrupted.
  EXPECT_EQ(payload<Type::node_updated>(out[1]).status, contract::ExecutionNodeStatus::interrupted);
}

TEST(LostWork, AThreadWithNothingOpenYieldsNothing) {
  Thread t;
  t.provider_thread("pt1", std::nullopt).status = contract::ProviderThreadStatus::not_loaded;
  t.run(1, RunStatus::completed);
  // A completed run and a provider thread that is already not loaded, with no session, leave
  // nothing to settle.
  EXPECT_TRUE(recovery::lost_work(t.p, now()).empty());
}

}  // namespace

}  // namespace agent_engine_recovery_lost_work_test
