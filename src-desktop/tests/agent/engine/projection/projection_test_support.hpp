/*
 * Tests build default records and events here, change a few fields, and compare the results. Every
 * record is tied to thread "t1" and instance "claude-main". Record times come from at(), so a test
 * orders records with small offsets in seconds. A test then either feeds events through fold(),
 * which runs the incremental apply and a whole-log Replay side by side and checks that they agree,
 * or fills a projection from empty_projection() directly. ids() flattens any record list to its
 * ids so a test can assert on order.
 */
#pragma once

// Small builders of thread records and events for tests that fold or read projections. Every record
// starts from a plain value of its thread "t1" and is changed with designated fields by the test.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/engine/contract/event.hpp"
#include "agent/engine/contract/projection.hpp"
#include "agent/engine/projection/projection.hpp"
#include "agent/engine/time.hpp"

namespace projection_test {

using namespace agent::engine::contract;
using agent::engine::time::DateTimeUtc;
using Type = DomainEventType;
// Inside a test body "Run" names the fixture's own member function.
using RunRecord = Run;

// A time `seconds` after a fixed instant (2023-11-14T22:13:20.000Z).
inline DateTimeUtc at(std::int64_t seconds) { return DateTimeUtc::from_ms(1'700'000'000'000 + seconds * 1000); }

// The id is taken by value because it is used twice: copied into thread.id first and moved into
// the lineage root last. Each default thread is therefore its own root, and it is created and
// updated at at(0), which created() and empty_projection() read.
inline AppThread app_thread(std::string id = "t1") {
  AppThread thread;
  thread.id = id;
  thread.title = "Fix the build";
  thread.provider_instance_id = "claude-main";
  thread.model_selection = ModelSelection{.instance_id = "claude-main", .model = "opus", .options = {}};
  thread.worktree_path = "/work/repo";
  // This must stay after the copy into thread.id; moving first would leave thread.id reading a
  // moved-from string.
  thread.lineage.root_thread_id = std::move(id);
  thread.created_at = at(0);
  thread.updated_at = at(0);
  return thread;
}

// A thread that an agent started as its subagent.
inline AppThread provider_subagent_thread(std::string id = "t1") {
  // Keeps all of app_thread's defaults and adds the provider-made subagent lineage.
  // ShellRow.ProviderSubagentThreadReportsItsRootNode expects exactly these fields to switch the
  // shell row from runs to the runless root node.
  AppThread thread = app_thread(std::move(id));
  thread.creation_source = CreationSource::provider;
  thread.created_by = Actor::agent;
  thread.lineage.parent_thread_id = "parent";
  thread.lineage.relationship_to_parent = ThreadRelationship::subagent;
  return thread;
}

// The request time is at(ordinal), so the ordinal sets both queue order and default time. For
// example, run("r2", 2) is requested at at(2), which shell tests read back as
// latest_run_requested_at. The status defaults to completed.
inline Run run(std::string id, std::uint32_t ordinal, RunStatus status = RunStatus::completed) {
  Run run;
  run.id = std::move(id);
  run.thread_id = "t1";
  run.ordinal = ordinal;
  run.provider_instance_id = "claude-main";
  run.model_selection = ModelSelection{.instance_id = "claude-main", .model = "opus", .options = {}};
  // Reads run.id rather than id because id was moved from above; "r1" gives "m-r1".
  run.user_message_id = "m-" + run.id;
  run.status = status;
  run.requested_at = at(ordinal);
  return run;
}

// A completed, non-streaming reasoning item updated at at(ordinal). Tests that need an error item
// replace body afterwards.
inline TurnItem item(std::string id, std::uint32_t ordinal, std::string text = "thinking") {
  TurnItem item;
  item.id = std::move(id);
  item.thread_id = "t1";
  item.ordinal = ordinal;
  item.status = WorkStatus::completed;
  item.updated_at = at(ordinal);
  item.body = ReasoningBody{.text = std::move(text), .streaming = false};
  return item;
}

// id is copied first and moved into root_node_id last, so every built node is its own root. With
// run_id left empty the node is runless, which is the kind needs_recovery and the shell row look
// at.
inline ExecutionNode node(std::string id, ExecutionNodeKind kind, ExecutionNodeStatus status,
                          std::optional<std::string> run_id = std::nullopt) {
  ExecutionNode node;
  node.id = id;
  node.thread_id = "t1";
  node.run_id = std::move(run_id);
  node.root_node_id = std::move(id);
  node.kind = kind;
  node.status = status;
  return node;
}

// parent_node_id "node-root" matches the node id that provider_turn uses. The subagent is updated
// at at(1) and has no title, progress or child thread until a test sets them.
inline Subagent subagent(std::string id, WorkStatus status) {
  Subagent subagent;
  subagent.id = std::move(id);
  subagent.thread_id = "t1";
  subagent.parent_node_id = "node-root";
  subagent.driver = "claude";
  subagent.provider_instance_id = "claude-main";
  subagent.prompt = "look around";
  subagent.status = status;
  subagent.updated_at = at(1);
  return subagent;
}

// The status defaults to ready, which on its own makes needs_recovery true. The session is updated
// at at(1), so a test that picks the newest session sets updated_at explicitly.
inline ProviderSession session(std::string id, ProviderSessionStatus status = ProviderSessionStatus::ready) {
  ProviderSession session;
  session.id = std::move(id);
  session.driver = "claude";
  session.provider_instance_id = "claude-main";
  session.status = status;
  session.cwd = "/work/repo";
  session.created_at = at(1);
  session.updated_at = at(1);
  return session;
}

// The status defaults to closed, which needs_recovery treats as finished. The thread has no
// pending tasks, owner node or session until a test sets them.
inline ProviderThread provider_thread(std::string id, ProviderThreadStatus status = ProviderThreadStatus::closed) {
  ProviderThread thread;
  thread.id = std::move(id);
  thread.driver = "claude";
  thread.provider_instance_id = "claude-main";
  thread.status = status;
  thread.created_at = at(1);
  thread.updated_at = at(1);
  return thread;
}

// The turn sets no thread id, only provider thread "pt-1" and node "node-root"; completed_at stays
// empty unless set.
inline ProviderTurn provider_turn(std::string id, ProviderTurnStatus status) {
  ProviderTurn turn;
  turn.id = std::move(id);
  turn.provider_thread_id = "pt-1";
  turn.node_id = "node-root";
  turn.status = status;
  return turn;
}

// The node id is derived from request.id after the move, e.g. "q1" gives "node-q1". The request is
// created at at(2), so requests built here tie on time unless changed.
inline RuntimeRequest request(std::string id, RuntimeRequestStatus status = RuntimeRequestStatus::pending) {
  RuntimeRequest request;
  request.id = std::move(id);
  request.node_id = "node-" + request.id;
  request.kind = RuntimeRequestKind::command;
  request.status = status;
  request.response_capability = response_capability::Message{};
  request.created_at = at(2);
  return request;
}

// A user message by default, created and updated at at(1).
inline ConversationMessage message(std::string id, MessageRole role = MessageRole::user) {
  ConversationMessage message;
  message.id = std::move(id);
  message.thread_id = "t1";
  message.role = role;
  message.text = "hello";
  message.created_at = at(1);
  message.updated_at = at(1);
  return message;
}

// An event of kind K carrying `payload`, at the given time.
template <Type K, class Payload>
DomainEvent event(Payload payload, DateTimeUtc occurred_at = at(10)) {
  // The id is built only from the event time, so two events made at the same time share an id.
  DomainEvent event;
  event.id = "event:" + std::to_string(occurred_at.as_ms());
  event.thread_id = "t1";
  event.occurred_at = occurred_at;
  event.body = DomainEventBody::make<K>(std::move(payload));
  return event;
}

inline DomainEvent created(AppThread thread = app_thread()) {
  // The time is read before the thread is moved into the payload, so it does not come from a
  // moved-from record.
  const auto when = thread.updated_at;
  return event<Type::thread_created>(std::move(thread), when);
}

// Folds the events one by one, and checks that replaying them as a whole log comes to the same.
inline std::optional<ThreadProjection> fold(const std::vector<DomainEvent>& events) {
  std::optional<ThreadProjection> projection;
  agent::engine::projection::Replay replay;
  for (const auto& e : events) {
    agent::engine::projection::apply(projection, e);
    // A fresh copy is passed as an rvalue because the loop holds only const references.
    replay.apply(DomainEvent(e));
  }
  // take() is called on an rvalue and consumes the replay, which is not used again.
  const auto replayed = std::move(replay).take();
  // With no events the folded side stays nullopt, so the replay must produce nothing as well.
  EXPECT_EQ(replayed.has_value(), projection.has_value());
  if (replayed && projection) {
    // Compares the JSON serializations of the two projections, so any field that differs fails the
    // test.
    EXPECT_EQ(to_json(*replayed), to_json(*projection)) << "a replayed log differs from its events folded in turn";
  }
  return projection;
}

// A projection of a fresh thread, to be filled directly by the test.
inline ThreadProjection empty_projection(AppThread thread = app_thread()) {
  ThreadProjection projection;
  // Read before the thread is moved in; the projection starts at the thread's own update time,
  // at(0) by default.
  projection.updated_at = thread.updated_at;
  projection.thread = std::move(thread);
  return projection;
}

// Returns the ids in list order; it works for any record type whose id converts to std::string.
template <class Record>
std::vector<std::string> ids(const std::vector<Record>& list) {
  std::vector<std::string> out;
  for (const auto& record : list) out.push_back(record.id);
  return out;
}

}  // namespace projection_test
