// Turn and session life-cycle rows.

#include <gtest/gtest.h>

#include "agent/engine/decide/closing.hpp"
#include "agent/engine/ingest/lifecycle.hpp"
#include "ingest_fixture.hpp"

namespace agent_engine_ingest_lifecycle_test {

namespace {

using namespace ingest_test;
namespace ingest = agent::engine::ingest;
namespace decide = agent::engine::decide;

// The message "  lost  " is trimmed to "lost". A message of only whitespace ("\t") gets the
// fallback text instead. Class and retryable pass through as given, and code and reset_at stay
// empty.
TEST(Failure, TrimsOrFallsBack) {
  const auto f = ingest::failure(contract::ProviderFailureClass::transport_error, "  lost  ", false);
  EXPECT_EQ(f.message, "lost");
  EXPECT_EQ(f.class_, contract::ProviderFailureClass::transport_error);
  EXPECT_EQ(f.retryable, false);
  EXPECT_FALSE(f.code || f.reset_at);
  EXPECT_EQ(ingest::failure(contract::ProviderFailureClass::unknown, "\t", {}).message, "The provider reported a failure.");
}

// A completed or a queued run gives no rows. A starting run fails with four rows in this order: a
// "start-failed" signal item, then attempt, node and run, each set to failed and each tagged with
// run 1.
TEST(TurnFailedToStart, FailsAnActiveRunOnly) {
  const auto failure = ingest::failure(contract::ProviderFailureClass::provider_error, "no binary", {});
  for (const auto status : {RunStatus::completed, RunStatus::queued}) {
    Thread t;
    t.run(1, status);
    EXPECT_TRUE(ingest::turn_failed_to_start_with_failure(t.p, Thread::run_id(1), failure, now()).empty());
  }
  Thread t;
  t.run(1, RunStatus::starting);
  const auto out = ingest::turn_failed_to_start_with_failure(t.p, Thread::run_id(1), failure, now());
  EXPECT_EQ(types(out), (std::vector<std::string_view>{"turn-item.updated", "run-attempt.updated", "node.updated",
                                                        "run.updated"}));
  EXPECT_EQ(payload<Type::turn_item_updated>(out[0]).id, decide::signal_item_id(Thread::run_id(1), "start-failed"));
  EXPECT_EQ(payload<Type::run_attempt_updated>(out[1]).status, contract::RunAttemptStatus::failed);
  EXPECT_EQ(payload<Type::node_updated>(out[2]).status, contract::ExecutionNodeStatus::failed);
  EXPECT_EQ(payload<Type::run_updated>(out[3]).status, RunStatus::failed);
  for (const auto& o : out) EXPECT_EQ(o.run_id, Thread::run_id(1));
}

// Run 1 is running with run 2 queued. "steer-1" is a message on run 1, while "loose" has no run.
// Both a run-less message and an unknown message id give nothing.
TEST(SteerUnconfirmed, WarnsAndHoldsTheQueue) {
  Thread t;
  t.run(1, RunStatus::running);
  t.queued(2);
  t.message("steer-1", "also this", Thread::run_id(1));
  t.message("loose", "no run");
  EXPECT_TRUE(ingest::steer_unconfirmed(t.p, "loose", now()).empty());
  EXPECT_TRUE(ingest::steer_unconfirmed(t.p, "missing", now()).empty());

  // For steer-1 a notice item is written on run 1, with an id made from "steer-unconfirmed-" plus
  // the message id. The hold row belongs to the queued run 2, not to the run that was steered.
  const auto out = ingest::steer_unconfirmed(t.p, "steer-1", now());
  ASSERT_EQ(types(out), (std::vector<std::string_view>{"turn-item.updated", "run.updated"}));
  const auto& item = payload<Type::turn_item_updated>(out[0]);
  EXPECT_EQ(item.id, decide::signal_item_id(Thread::run_id(1), "steer-unconfirmed-steer-1"));
  const auto& notice = std::get<contract::SystemNoticeBody>(item.body);
  EXPECT_EQ(notice.message, "A message may not have reached the agent.");
  EXPECT_EQ(notice.code, "agent_queue_unconfirmed");
  const auto& held = payload<Type::run_updated>(out[1]);
  EXPECT_EQ(held.queue_hold_reason, contract::QueueHoldReason::delivery_unconfirmed);
  EXPECT_EQ(out[1].run_id, Thread::run_id(2));
}

// A waiting run 1 gets one error item whose id ends in "answer-failed-0". It is classed as a
// non-retryable transport error. An empty thread with no run gives nothing.
TEST(AnswerFailed, RecordsATransportError) {
  Thread t;
  t.run(1, RunStatus::waiting);
  const auto out = ingest::answer_failed(t.p, "pipe closed", now());
  ASSERT_EQ(out.size(), 1u);
  const auto& item = payload<Type::turn_item_updated>(out[0]);
  EXPECT_EQ(item.id, decide::signal_item_id(Thread::run_id(1), "answer-failed-0"));
  const auto& failure = std::get<contract::ErrorBody>(item.body).failure;
  EXPECT_EQ(failure.class_, contract::ProviderFailureClass::transport_error);
  EXPECT_EQ(failure.retryable, false);
  EXPECT_TRUE(ingest::answer_failed(Thread{}.p, "x", now()).empty());
}

// Run 1 on provider thread "pt1" of session "ps1", with a pending live request and a queued run 2.
Thread attached(RunStatus status = RunStatus::running) {
  // The session and provider thread are set up before run 1. The request is bound to run 1, so the
  // session tests can see whether it closes with the run's rows or separately.
  Thread t;
  t.session();
  t.provider_thread();
  t.run(1, status, status == RunStatus::running);
  t.request("req-1", Thread::run_id(1));
  t.queued(2);
  return t;
}

// With the fifth argument set, the session counts as stopped. Run 1 is interrupted and queued run
// 2 is held with reason stopped. The provider thread becomes not_loaded and loses its session id.
TEST(SessionClosed, AStoppedSessionInterruptsTheRun) {
  const auto t = attached();
  const auto out = ingest::session_closed(t.p, "ps1", "Stopped.", false, true, now());
  const auto runs = all_of<Type::run_updated>(out);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].status, RunStatus::interrupted);
  EXPECT_EQ(runs[1].queue_hold_reason, contract::QueueHoldReason::stopped);
  EXPECT_TRUE(all_of<Type::turn_item_updated>(out).size() == 1u);  // the request's item only
  const auto detached = all_of<Type::provider_session_detached>(out);
  ASSERT_EQ(detached.size(), 1u);
  EXPECT_EQ(detached[0].reason, "Stopped.");
  const auto threads = all_of<Type::provider_thread_updated>(out);
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads[0].status, contract::ProviderThreadStatus::not_loaded);
  EXPECT_FALSE(threads[0].provider_session_id.has_value());
  // The request went with the run's rows and is not expired a second time.
  const auto requests = all_of<Type::runtime_request_updated>(out);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].status, contract::RuntimeRequestStatus::cancelled);
}

// With both flags false the end is unexpected. A "session-ended" error item comes first and uses
// the fallback message because the reason "  " is blank. Run 1 fails and run 2 is held with reason
// session_ended.
TEST(SessionClosed, AnUnexpectedEndFailsTheRun) {
  const auto t = attached();
  const auto out = ingest::session_closed(t.p, "ps1", "  ", false, false, now());
  const auto items = all_of<Type::turn_item_updated>(out);
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items[0].id, decide::signal_item_id(Thread::run_id(1), "session-ended"));
  EXPECT_EQ(std::get<contract::ErrorBody>(items[0].body).failure.message, "The provider reported a failure.");
  const auto runs = all_of<Type::run_updated>(out);
  EXPECT_EQ(runs[0].status, RunStatus::failed);
  EXPECT_EQ(runs[1].queue_hold_reason, contract::QueueHoldReason::session_ended);
  EXPECT_EQ(all_of<Type::provider_session_detached>(out)[0].reason, "  ");  // kept as reported
  // The provider turn of the ended process is interrupted.
  const auto turns = all_of<Type::provider_turn_updated>(out);
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].status, contract::ProviderTurnStatus::interrupted);
}

// The provider thread no longer records the session id, yet the starting run still fails when the
// session closes.
TEST(SessionClosed, AStartingRunFailsBeforeItsProviderThreadKnowsTheSession) {
  auto t = attached(RunStatus::starting);
  t.p.provider_threads[0].provider_session_id.reset();
  const auto out = ingest::session_closed(t.p, "ps1", "exit 1", false, false, now());
  EXPECT_EQ(all_of<Type::run_updated>(out)[0].status, RunStatus::failed);

  // The same setup, but the session's provider instance id is changed. Run 1 is then left alone,
  // and the only run row is run 2's queue hold.
  auto elsewhere = attached(RunStatus::starting);
  elsewhere.p.provider_threads[0].provider_session_id.reset();
  elsewhere.p.provider_sessions[0].provider_instance_id = "claude-1";
  const auto untouched = ingest::session_closed(elsewhere.p, "ps1", "exit 1", false, false, now());
  const auto runs = all_of<Type::run_updated>(untouched);
  ASSERT_EQ(runs.size(), 1u);  // only the queue is held
  EXPECT_EQ(runs[0].id, Thread::run_id(2));
}

// With keep_runs (the fourth argument) no run row is written at all. The request of the session is
// expired rather than cancelled as in the stopped case.
TEST(SessionClosed, KeepRunsExpiresEveryRequestOfTheSessionAndTouchesNoRun) {
  const auto t = attached();
  const auto out = ingest::session_closed(t.p, "ps1", "Restarting.", true, false, now());
  EXPECT_TRUE(all_of<Type::run_updated>(out).empty());
  const auto requests = all_of<Type::runtime_request_updated>(out);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].status, contract::RuntimeRequestStatus::expired);
}

// "sub" belongs to run 1 and "loose" to no run. Each gets exactly one stop row, in that order,
// though the run's closing and the session's closing could both reach "sub".
TEST(SessionClosed, ASubagentStopRowAlreadyWrittenForTheRunIsNotRepeated) {
  auto t = attached();
  t.subagent("sub", Thread::run_id(1), WorkStatus::running);
  t.subagent("loose", {}, WorkStatus::running, false);
  const auto out = ingest::session_closed(t.p, "ps1", "Stopped.", false, true, now());
  const auto stopped = all_of<Type::subagent_updated>(out);
  ASSERT_EQ(stopped.size(), 2u);
  EXPECT_EQ(stopped[0].id, "sub");
  EXPECT_EQ(stopped[1].id, "loose");
  // With subagents open, the notice about lost background work comes first.
  EXPECT_EQ(payload<Type::turn_item_updated>(out[0]).id.find(":background-ended:"), std::string("t1").size());
}

// Of three usage-limit errors on run 1, only "a" is updated. "b" already has a reset time and "c"
// is nested under "a" through parent_item_id. The update sets the late reset time and moves
// updated_at to now.
TEST(LateLimitReset, OnlyUsageLimitItemsWithoutResetTime) {
  Thread t;
  const auto& run = t.run(1, RunStatus::failed);
  const contract::ProviderFailure open{contract::ProviderFailureClass::usage_limit, "Limit", {}, true, {}};
  auto known = open;
  known.reset_at = "2026-01-01T00:00:00Z";
  t.item("a", run.id, WorkStatus::failed, contract::ErrorBody{open, {}});
  t.item("b", run.id, WorkStatus::failed, contract::ErrorBody{known, {}});
  auto& nested = t.item("c", run.id, WorkStatus::failed, contract::ErrorBody{open, {}});
  nested.parent_item_id = "a";
  const auto out = ingest::late_limit_reset(t.p.turn_items, run, "2026-05-05T00:00:00Z", now());
  ASSERT_EQ(out.size(), 1u);
  const auto& item = payload<Type::turn_item_updated>(out[0]);
  EXPECT_EQ(item.id, "a");
  EXPECT_EQ(std::get<contract::ErrorBody>(item.body).failure.reset_at, "2026-05-05T00:00:00Z");
  EXPECT_EQ(item.updated_at, now());
}

}  // namespace

}  // namespace agent_engine_ingest_lifecycle_test
