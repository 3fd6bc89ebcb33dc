/*
 * Tests the decision that answers a pending runtime request. Each case builds a thread whose run
 * waits on that request and runs decide_respond through decide_and_fold. It then checks the
 * emitted event types and payloads, the effects, and the projection the events fold into.
 * decide_and_fold writes the folded events back into the projection, so later calls in the same
 * test see what earlier answers did; the refusal test relies on this.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/engine/decide/closing.hpp"
#include "agent/engine/decide/respond.hpp"
#include "agent/engine/projection/decision_test_support.hpp"

namespace agent_engine_decide_respond_test {

namespace {

using namespace projection_test;
namespace decide = agent::engine::decide;
namespace command = agent::engine::contract::command;
namespace effects = agent::engine::effects;

// One fixed clock for every decision, so stamped times such as the stored request's resolved_at
// can be compared with it exactly.
const DateTimeUtc now = at(100);

// A thread whose run "r1" waits on the pending request "q1" (and "q2" when asked for). With a
// provider turn the run's interruption goes through the agent; without one the run stops at once.
ThreadProjection waiting_thread(RuntimeRequestKind kind, bool with_provider_turn = true, bool second = false) {
  ThreadProjection p = empty_projection();
  RunRecord r1 = run("r1", 1, RunStatus::waiting);
  r1.root_node_id = "n-root";
  r1.active_attempt_id = "a1";
  r1.started_at = at(2);
  // The queued run r2 sits behind r1 so the interrupt cases can check that it gets held.
  RunRecord later = run("r2", 2, RunStatus::queued);
  p.runs = {r1, later};

  RunAttempt attempt;
  attempt.id = "a1";
  attempt.run_id = "r1";
  attempt.status = RunAttemptStatus::running;
  // Whether the attempt has a provider turn decides the interruption path: with one, the decision
  // adds a ProviderTurnInterrupt effect carrying "turn-1"; without one, the run stops inside the
  // same decision.
  if (with_provider_turn) attempt.provider_turn_id = "turn-1";
  p.attempts = {attempt};

  p.nodes = {node("n-root", ExecutionNodeKind::root_turn, ExecutionNodeStatus::running, "r1")};
  const auto add_request = [&](const std::string& id) {
    RuntimeRequest q = request(id);
    q.kind = kind;
    p.runtime_requests.push_back(q);
    p.nodes.push_back(node(q.node_id, ExecutionNodeKind::approval_request, ExecutionNodeStatus::waiting, "r1"));
    // The item id comes from decide::request_item_id so the decision can find the item for the
    // request; its order is the current item count, so q1 gets 0 and q2 gets 1.
    TurnItem shown = item(decide::request_item_id(id), static_cast<std::uint32_t>(p.turn_items.size()));
    shown.run_id = "r1";
    shown.status = WorkStatus::waiting;
    shown.body = ApprovalRequestBody{.request_id = id, .request_kind = kind};
    p.turn_items.push_back(shown);
  };
  add_request("q1");
  if (second) add_request("q2");
  p.visible_turn_items.clear();
  return p;
}

// Passing std::nullopt leaves the command with neither a decision nor answers, which the decision
// refuses unless answers are set afterwards.
command::RuntimeRequestRespond answer(std::optional<ApprovalDecision> decision, std::string request_id = "q1") {
  return command::RuntimeRequestRespond{
      .command_id = "cmd-r", .thread_id = "t1", .request_id = std::move(request_id), .decision = decision,
      .answers = std::nullopt};
}

// Type names in emission order, so a test can check both which events were made and their order.
std::vector<std::string> types(const decide::Decision& d) {
  std::vector<std::string> out;
  for (const auto& e : d.events) out.emplace_back(e.body.type_name());
  return out;
}

auto respond = [](ThreadProjection& p, const command::RuntimeRequestRespond& c) {
  return decide_and_fold(p, c, decide::decide_respond, now);
};

TEST(RuntimeRequestRespond, Refusals) {
  ThreadProjection p = waiting_thread(RuntimeRequestKind::command);
  // An unknown request id gets the same refusal as a request that was already answered.
  EXPECT_EQ(respond(p, answer(ApprovalDecision::accept, "nope")).error(), "This request is no longer open.");
  EXPECT_EQ(respond(p, answer(std::nullopt)).error(), "An answer needs a decision or answers.");

  // A Live capability ties the request to provider session s1, and the answer is refused until
  // that session exists in the projection.
  p.runtime_requests[0].response_capability = response_capability::Live{.provider_session_id = "s1"};
  EXPECT_EQ(respond(p, answer(ApprovalDecision::accept)).error(), "The agent that asked is no longer running.");
  p.provider_sessions = {session("s1")};
  ASSERT_TRUE(respond(p, answer(ApprovalDecision::accept)));

  // Answered once, the request is closed.
  EXPECT_EQ(respond(p, answer(ApprovalDecision::accept)).error(), "This request is no longer open.");
}

TEST(RuntimeRequestRespond, AcceptRecordsClosesAndResumes) {
  ThreadProjection p = waiting_thread(RuntimeRequestKind::file_change);
  auto c = answer(ApprovalDecision::accept_for_session);
  // Answers travel with the decision and are stored unchanged on the resolved request.
  c.answers = boost::json::object{{"q", "yes"}};
  const auto decision = respond(p, c);
  ASSERT_TRUE(decision) << decision.error();
  // The run gets its own update back to running because q1 was its only open request.
  EXPECT_EQ(types(*decision), (std::vector<std::string>{"runtime-request.updated", "turn-item.updated",
                                                         "node.updated", "run.updated"}));
  for (const auto& e : decision->events) {
    EXPECT_EQ(e.run_id, "r1");
    // Every event is attributed to the answered request's node and run, with no provider instance.
    EXPECT_EQ(e.node_id, "node-q1");
    EXPECT_FALSE(e.provider_instance_id);
  }
  const RuntimeRequest& stored = decision->events[0].body.payload<Type::runtime_request_updated>();
  EXPECT_EQ(stored.status, RuntimeRequestStatus::resolved);
  EXPECT_EQ(stored.decision, ApprovalDecision::accept_for_session);
  EXPECT_EQ(stored.answers, c.answers);
  EXPECT_EQ(stored.resolved_at, now);
  EXPECT_EQ(decision->events[1].body.payload<Type::turn_item_updated>().status, WorkStatus::completed);
  EXPECT_EQ(decision->events[2].body.payload<Type::node_updated>().status, ExecutionNodeStatus::completed);
  EXPECT_EQ(decision->events[3].body.payload<Type::run_updated>().status, RunStatus::running);

  ASSERT_EQ(decision->effects.size(), 1u);
  // Effect ids follow effect:<command id>:runtime-request.respond:<request id>, here cmd-r and q1.
  EXPECT_EQ(decision->effects[0].id, "effect:cmd-r:runtime-request.respond:q1");
  EXPECT_EQ(decision->effects[0].request,
            effects::EffectRequest{effects::request::RuntimeRequestRespond{.request_id = "q1"}});
  EXPECT_FALSE(decision->cancels_pending_effects);
}

TEST(RuntimeRequestRespond, DeclineClosesAsCancelledWithoutInterrupting) {
  ThreadProjection p = waiting_thread(RuntimeRequestKind::command);
  const auto decision = respond(p, answer(ApprovalDecision::decline));
  ASSERT_TRUE(decision) << decision.error();
  // A decline closes the item and node as cancelled, not completed, but the run is not
  // interrupted: only the respond effect is made.
  EXPECT_EQ(decision->events[1].body.payload<Type::turn_item_updated>().status, WorkStatus::cancelled);
  EXPECT_EQ(decision->events[2].body.payload<Type::node_updated>().status, ExecutionNodeStatus::cancelled);
  EXPECT_EQ(decision->effects.size(), 1u);

  // Cancelling a command approval does not interrupt either.
  ThreadProjection q = waiting_thread(RuntimeRequestKind::command);
  const auto cancelled = respond(q, answer(ApprovalDecision::cancel));
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->effects.size(), 1u);
  // Even a cancel on a command request hands control back: the folded run is running again.
  EXPECT_EQ(q.runs[0].status, RunStatus::running);
}

TEST(RuntimeRequestRespond, AnswersAloneCompleteAndAnotherPendingRequestKeepsTheRunWaiting) {
  // Two open requests: answering q1 with answers alone leaves q2 open, so no run update is
  // emitted.
  ThreadProjection p = waiting_thread(RuntimeRequestKind::user_input, true, true);
  auto c = answer(std::nullopt);
  c.answers = boost::json::object{{"name", "x"}};
  const auto decision = respond(p, c);
  ASSERT_TRUE(decision) << decision.error();
  EXPECT_EQ(types(*decision),
            (std::vector<std::string>{"runtime-request.updated", "turn-item.updated", "node.updated"}));
  EXPECT_EQ(decision->events[1].body.payload<Type::turn_item_updated>().status, WorkStatus::completed);
  EXPECT_EQ(p.runs[0].status, RunStatus::waiting);
}

TEST(RuntimeRequestRespond, CancellingAPermissionInterruptsThroughTheAgent) {
  ThreadProjection p = waiting_thread(RuntimeRequestKind::permission);
  const auto decision = respond(p, answer(ApprovalDecision::cancel));
  ASSERT_TRUE(decision) << decision.error();
  // Cancelling a permission adds an interrupt path after the three closing events: r1's update, an
  // interrupt signal item, and an update holding r2.
  EXPECT_EQ(types(*decision), (std::vector<std::string>{"runtime-request.updated", "turn-item.updated",
                                                         "node.updated", "run.updated", "turn-item.updated",
                                                         "run.updated"}));
  const TurnItem& signal = decision->events[4].body.payload<Type::turn_item_updated>();
  // The signal item's id is derived from the run id and the signal name.
  EXPECT_EQ(signal.id, decide::signal_item_id("r1", "interrupt-request"));
  // The queued run behind it is held.
  const RunRecord& held = decision->events[5].body.payload<Type::run_updated>();
  EXPECT_EQ(held.id, "r2");
  EXPECT_EQ(held.queue_held, true);
  EXPECT_EQ(held.queue_hold_reason, QueueHoldReason::stopped);

  // The respond effect comes first, then the interrupt aimed at the attempt's provider turn.
  ASSERT_EQ(decision->effects.size(), 2u);
  EXPECT_EQ(decision->effects[0].request,
            effects::EffectRequest{effects::request::RuntimeRequestRespond{.request_id = "q1"}});
  const effects::EffectRequest interrupt{
      effects::request::ProviderTurnInterrupt{.run_id = "r1", .provider_turn_id = "turn-1"}};
  EXPECT_EQ(decision->effects[1].request, interrupt);
  for (std::size_t i = 0; i < decision->events.size(); ++i) {
    // Event ids are event:command:<command id>:<index>, so the sixth event is
    // event:command:cmd-r:5.
    EXPECT_EQ(decision->events[i].id, "event:command:cmd-r:" + std::to_string(i));
  }
}

// A run without a provider turn stops in the same decision; the request it waited on stays answered
// with the user's decision instead of being cancelled a second time.
TEST(RuntimeRequestRespond, ImmediateStopKeepsTheAnswer) {
  ThreadProjection p = waiting_thread(RuntimeRequestKind::permission, false);
  const auto decision = respond(p, answer(ApprovalDecision::cancel));
  ASSERT_TRUE(decision) << decision.error();
  // With no provider turn to interrupt, the run stops at once and the decision also cancels
  // effects that are still pending.
  EXPECT_TRUE(decision->cancels_pending_effects);
  std::size_t request_updates = 0;
  // Counts runtime_request_updated events by adding each comparison as 0 or 1; stopping the run
  // must not update q1 a second time.
  for (const auto& e : decision->events) request_updates += e.body.type() == Type::runtime_request_updated;
  EXPECT_EQ(request_updates, 1u);

  ASSERT_EQ(p.runtime_requests.size(), 1u);
  EXPECT_EQ(p.runtime_requests[0].status, RuntimeRequestStatus::resolved);
  // The user's cancel decision survives the stop rather than being replaced.
  EXPECT_EQ(p.runtime_requests[0].decision, ApprovalDecision::cancel);
  EXPECT_EQ(p.runs[0].status, RunStatus::interrupted);
  EXPECT_EQ(p.attempts[0].status, RunAttemptStatus::interrupted);
  EXPECT_EQ(p.turn_items[0].status, WorkStatus::cancelled);
}

}  // namespace

}  // namespace agent_engine_decide_respond_test
