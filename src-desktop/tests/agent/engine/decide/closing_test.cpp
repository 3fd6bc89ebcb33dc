// The closing rows of a run that stops early, and the run interrupt decision built on them.

#include <gtest/gtest.h>

#include "../ingest/ingest_fixture.hpp"
#include "agent/engine/decide/closing.hpp"

namespace agent_engine_decide_closing_test {

namespace {

using namespace ingest_test;
namespace decide = agent::engine::decide;
namespace effects = agent::engine::effects;

// The third argument is the streaming flag, which the interrupt rows are expected to clear; "msg"
// is the id the matching conversation message uses.
contract::AssistantMessageBody streaming_text() { return contract::AssistantMessageBody{"msg", "Half", true}; }

// Run 1 running with: an open streaming answer, a finished command, a pending approval, an open and a
// finished subagent; run 2 is another run's open item.
Thread busy_thread() {
  Thread t;
  t.provider_thread();
  t.run(1, RunStatus::running, true);
  t.item("answer", Thread::run_id(1), WorkStatus::running, streaming_text());
  t.item("done", Thread::run_id(1), WorkStatus::completed, contract::CommandExecutionBody{"ls", {}, {}, 0});
  t.request("req-1", Thread::run_id(1));
  t.subagent("sub-open", Thread::run_id(1), WorkStatus::running);
  t.subagent("sub-done", Thread::run_id(1), WorkStatus::completed);
  // Run 2 holds an open item of its own, so closing run 1 must leave that item untouched.
  t.run(2, RunStatus::completed);
  t.item("other-run", Thread::run_id(2), WorkStatus::running, contract::ReasoningBody{"x", true});
  return t;
}

// Expected order: open turn items first, then each pending request with its item and node, then
// each open subagent as node then record, then the attempt, the root node and finally the run. The
// finished command, the finished subagent and run 2's item produce no rows.
TEST(InterruptedRows, CloseEverythingOpenOfTheRunInOrder) {
  auto t = busy_thread();
  const auto rows = decide::interrupted_rows(t.p, t.p.runs[0], now());
  EXPECT_EQ(types(rows), (std::vector<std::string_view>{"turn-item.updated", "runtime-request.updated",
                                                         "turn-item.updated", "node.updated", "node.updated",
                                                         "subagent.updated", "run-attempt.updated", "node.updated",
                                                         "run.updated"}));
  const auto& answer = payload<Type::turn_item_updated>(rows[0]);
  EXPECT_EQ(answer.id, "answer");
  EXPECT_EQ(answer.status, WorkStatus::interrupted);
  EXPECT_EQ(answer.completed_at, now());
  // The body keeps its assistant-message type but loses its streaming flag.
  EXPECT_FALSE(std::get<contract::AssistantMessageBody>(answer.body).streaming);

  // The approval item is closed once, through its request.
  const auto& request = payload<Type::runtime_request_updated>(rows[1]);
  EXPECT_EQ(request.status, contract::RuntimeRequestStatus::cancelled);
  EXPECT_EQ(request.resolved_at, now());
  // The approval's item and node ids are derived from the request id:
  // "turn-item:runtime-request:req-1" and "node-req-1".
  EXPECT_EQ(payload<Type::turn_item_updated>(rows[2]).id, "turn-item:runtime-request:req-1");
  EXPECT_EQ(payload<Type::turn_item_updated>(rows[2]).status, WorkStatus::interrupted);
  EXPECT_EQ(payload<Type::node_updated>(rows[3]).id, "node-req-1");
  EXPECT_EQ(payload<Type::node_updated>(rows[3]).status, contract::ExecutionNodeStatus::interrupted);

  EXPECT_EQ(payload<Type::node_updated>(rows[4]).id, "sub-open");
  EXPECT_EQ(payload<Type::subagent_updated>(rows[5]).id, "sub-open");
  EXPECT_EQ(payload<Type::subagent_updated>(rows[5]).status, WorkStatus::interrupted);
  EXPECT_EQ(payload<Type::run_attempt_updated>(rows[6]).status, contract::RunAttemptStatus::interrupted);
  EXPECT_EQ(payload<Type::node_updated>(rows[7]).kind, contract::ExecutionNodeKind::root_turn);
  const auto& run = payload<Type::run_updated>(rows[8]);
  EXPECT_EQ(run.status, RunStatus::interrupted);
  EXPECT_EQ(run.completed_at, now());
}

// The conversation message of an open answer is closed right after its item, with the item's text;
// one that is already closed with that text is left alone.
TEST(InterruptedRows, CloseTheMessageOfAnOpenAnswer) {
  // closed means a message.updated row is expected at index 1, raising the row count from nine to
  // ten.
  struct Case {
    std::string_view name;
    bool streaming;
    std::string text;
    bool closed;
  };
  for (const auto& c : {Case{"streaming_empty", true, "", true}, Case{"streaming_with_text", true, "Half", true},
                        Case{"already_closed", false, "Half", false}}) {
    auto t = busy_thread();
    // The message is placed in run 1 under the same id "msg" that the answer body names.
    t.message("msg", c.text, Thread::run_id(1)).streaming = c.streaming;
    const auto rows = decide::interrupted_rows(t.p, t.p.runs[0], now());
    ASSERT_EQ(types(rows).size(), c.closed ? 10u : 9u) << c.name;
    EXPECT_EQ(types(rows)[0], "turn-item.updated") << c.name;
    // A message that is already closed adds no row, so the request row follows the answer
    // directly.
    if (!c.closed) {
      EXPECT_EQ(types(rows)[1], "runtime-request.updated") << c.name;
      continue;
    }
    const auto& message = payload<Type::message_updated>(rows[1]);
    EXPECT_EQ(message.id, "msg") << c.name;
    EXPECT_FALSE(message.streaming) << c.name;
    // The text comes from the answer item, so even the empty streaming message is closed with
    // "Half".
    EXPECT_EQ(message.text, "Half") << c.name;
    EXPECT_EQ(message.updated_at, now()) << c.name;
    // created_at keeps the message's own time while updated_at moves to the interrupt time.
    EXPECT_EQ(message.created_at, at(1)) << c.name;
  }
}

// The attempt and root node ids point at records the projection lacks, so their rows are skipped
// and only the run row remains.
TEST(InterruptedRows, SkipRecordsTheProjectionDoesNotHold) {
  Thread t;
  auto& run = t.run(1, RunStatus::starting);
  run.active_attempt_id = "missing-attempt";
  run.root_node_id = "missing-node";
  const auto rows = decide::interrupted_rows(t.p, run, now());
  EXPECT_EQ(types(rows), (std::vector<std::string_view>{"run.updated"}));
}

// A failed item closes its node as cancelled, while the other statuses map one to one. The node is
// always an approval_request that counts for the run.
TEST(ClosedRequestRows, NodeStatusFollowsTheItemStatus) {
  const std::vector<std::pair<WorkStatus, contract::ExecutionNodeStatus>> cases{
      {WorkStatus::completed, contract::ExecutionNodeStatus::completed},
      {WorkStatus::interrupted, contract::ExecutionNodeStatus::interrupted},
      {WorkStatus::cancelled, contract::ExecutionNodeStatus::cancelled},
      {WorkStatus::failed, contract::ExecutionNodeStatus::cancelled},
  };
  for (const auto& [item_status, node_status] : cases) {
    Thread t;
    t.run(1, RunStatus::waiting);
    const auto request = t.request("req", Thread::run_id(1));
    const auto rows = decide::closed_request_rows(t.p, request, item_status, now());
    ASSERT_EQ(types(rows), (std::vector<std::string_view>{"turn-item.updated", "node.updated"}));
    EXPECT_EQ(payload<Type::turn_item_updated>(rows[0]).status, item_status);
    const auto& node = payload<Type::node_updated>(rows[1]);
    EXPECT_EQ(node.status, node_status);
    EXPECT_EQ(node.kind, contract::ExecutionNodeKind::approval_request);
    EXPECT_TRUE(node.counts_for_run);
  }
}

// Given a run id, only that run's unfinished subagents are stopped; given nullopt, every run's
// are. Completed "c" is skipped. "b" was made without a node (false), so it yields only its
// record, giving three rows in all.
TEST(StoppedSubagentRows, ByRunOrForTheWholeThread) {
  Thread t;
  t.run(1, RunStatus::running);
  t.run(2, RunStatus::running);
  t.subagent("a", Thread::run_id(1), WorkStatus::idle);
  t.subagent("b", Thread::run_id(2), WorkStatus::waiting, false);
  t.subagent("c", Thread::run_id(2), WorkStatus::completed);

  const auto of_run = decide::stopped_subagent_rows(t.p, std::string_view(Thread::run_id(1)), now());
  EXPECT_EQ(types(of_run), (std::vector<std::string_view>{"node.updated", "subagent.updated"}));
  // The stopped node keeps the start time the fixture gave it rather than the stop time.
  EXPECT_EQ(payload<Type::node_updated>(of_run[0]).started_at, at(3));

  const auto all = decide::stopped_subagent_rows(t.p, std::nullopt, now());
  const auto stopped = all_of<Type::subagent_updated>(all);
  ASSERT_EQ(stopped.size(), 2u);
  EXPECT_EQ(stopped[0].id, "a");
  EXPECT_EQ(stopped[1].id, "b");  // without a node: the record alone
  EXPECT_EQ(stopped[1].completed_at, now());
  EXPECT_EQ(all.size(), 3u);
}

// resumed_run returns a run only when that run is waiting and the answered request was its last
// pending one, and the returned run is running. The completed run stands in for having no active
// run.
TEST(ResumedRun, OnlyAWaitingRunWithNoOtherPendingRequest) {
  struct Case {
    const char* name;
    RunStatus status;
    bool other_pending;
    bool resumes;
  };
  for (const auto& c : {Case{"waiting, alone", RunStatus::waiting, false, true},
                        Case{"waiting, another request pending", RunStatus::waiting, true, false},
                        Case{"running", RunStatus::running, false, false},
                        Case{"no active run", RunStatus::completed, false, false}}) {
    Thread t;
    t.run(1, c.status);
    t.request("answered", Thread::run_id(1));
    if (c.other_pending) t.request("other", Thread::run_id(1));
    const auto resumed = decide::resumed_run(t.p, "answered");
    EXPECT_EQ(resumed.has_value(), c.resumes) << c.name;
    if (resumed) {
      EXPECT_EQ(resumed->status, RunStatus::running) << c.name;
    }
  }
}

// The command id "cmd-1" reappears in the effect ids that run_interrupt builds.
decide::Draft draft() { return decide::Draft("cmd-1", "t1", now()); }

// Unknown, completed and queued runs are refused with a message each, and a refused interrupt
// emits no events into the draft.
TEST(RunInterrupt, RefusesUnknownAndFinishedOrQueuedRuns) {
  Thread t;
  t.run(1, RunStatus::completed);
  t.queued(2);
  auto d = draft();
  EXPECT_EQ(decide::message(decide::run_interrupt(t.p, d, "nope", false).error()), "Run nope does not exist.");
  for (std::uint32_t n : {1u, 2u}) {
    const auto id = Thread::run_id(n);
    EXPECT_EQ(decide::message(decide::run_interrupt(t.p, d, id, false).error()), "Run " + id + " is not interruptible.");
  }
  EXPECT_EQ(d.emitter.size(), 0u);
}

// With a provider turn open, the decision records only a completed interrupt-request item and asks
// the provider to stop through an effect. The run itself is not closed here, and pending effects
// are not cancelled.
TEST(RunInterrupt, WithAProviderTurnAsksTheProviderAndWaits) {
  auto t = busy_thread();
  auto d = draft();
  ASSERT_TRUE(decide::run_interrupt(t.p, d, Thread::run_id(1), false));
  ASSERT_EQ(d.emitter.size(), 1u);
  const auto& event = d.emitter.events()[0];
  const auto& item = event.body.payload<Type::turn_item_updated>();
  EXPECT_EQ(item.id, decide::signal_item_id(Thread::run_id(1), "interrupt-request"));
  EXPECT_EQ(item.status, WorkStatus::completed);
  // The new item's ordinal is one past the last existing turn item.
  EXPECT_EQ(item.ordinal, t.p.turn_items.back().ordinal + 1);
  EXPECT_EQ(std::get<contract::RunInterruptRequestBody>(item.body).message, "Interrupt requested.");
  EXPECT_EQ(event.run_id, Thread::run_id(1));
  EXPECT_EQ(event.node_id, ids::root_node(Thread::run_id(1)));

  ASSERT_EQ(d.effects.size(), 1u);
  // The effect id joins "effect", the command id, the request kind and the run id.
  EXPECT_EQ(d.effects[0].id, ids::join("effect", {"cmd-1", "provider-turn.interrupt", Thread::run_id(1)}));
  const effects::EffectRequest expected{effects::request::ProviderTurnInterrupt{Thread::run_id(1), "turn-1"}};
  EXPECT_EQ(d.effects[0].request, expected);
  EXPECT_FALSE(d.cancels_pending_effects);
}

// Without a provider turn, the run is closed within the same draft: no effect is requested, and
// pending effects are flagged for cancellation.
TEST(RunInterrupt, WithoutAProviderTurnStopsAtOnce) {
  Thread t;
  t.run(1, RunStatus::starting);
  auto d = draft();
  ASSERT_TRUE(decide::run_interrupt(t.p, d, Thread::run_id(1), false));
  const auto& events = d.emitter.events();
  ASSERT_EQ(events.size(), 5u);  // request, result, attempt, root node, run
  const auto& request = events[0].body.payload<Type::turn_item_updated>();
  const auto& result = events[1].body.payload<Type::turn_item_updated>();
  EXPECT_EQ(request.ordinal, 0u);  // a thread without items starts at 0
  EXPECT_EQ(result.ordinal, 1u);
  EXPECT_EQ(result.status, WorkStatus::interrupted);
  EXPECT_EQ(std::get<contract::RunInterruptResultBody>(result.body).message, "Interrupted.");
  EXPECT_EQ(events.back().body.payload<Type::run_updated>().status, RunStatus::interrupted);
  EXPECT_TRUE(d.effects.empty());
  EXPECT_TRUE(d.cancels_pending_effects);
}

// On a provider subagent thread, item numbering starts at 1 instead of 0.
TEST(RunInterrupt, OnAProviderSubagentThreadTheFirstItemIsOrdinalOne) {
  Thread t;
  t.as_provider_subagent();
  t.run(1, RunStatus::running, true);
  auto d = draft();
  ASSERT_TRUE(decide::run_interrupt(t.p, d, Thread::run_id(1), false));
  EXPECT_EQ(d.emitter.events()[0].body.payload<Type::turn_item_updated>().ordinal, 1u);
}

// With hold_queue true, queued run 2, which was not held, is held with reason stopped. Run 3,
// already held as edited, gets no row, so only the interrupt request and run 2's update are
// emitted.
TEST(RunInterrupt, HoldQueueHoldsUnheldRunsWithStopped) {
  Thread t;
  t.run(1, RunStatus::running, true);
  t.queued(2);
  t.queued(3, contract::QueueHoldReason::edited);
  auto d = draft();
  ASSERT_TRUE(decide::run_interrupt(t.p, d, Thread::run_id(1), true));
  const auto& events = d.emitter.events();
  ASSERT_EQ(events.size(), 2u);
  const auto& held = events[1].body.payload<Type::run_updated>();
  EXPECT_EQ(held.id, Thread::run_id(2));
  EXPECT_EQ(held.queue_held, true);
  EXPECT_EQ(held.queue_hold_reason, contract::QueueHoldReason::stopped);
  EXPECT_EQ(events[1].run_id, Thread::run_id(2));
  // The hold row is tied to run 2 but to no execution node.
  EXPECT_FALSE(events[1].node_id.has_value());
}

}  // namespace

}  // namespace agent_engine_decide_closing_test
