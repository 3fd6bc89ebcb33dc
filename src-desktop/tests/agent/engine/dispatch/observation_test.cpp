// Observed events and the texts of dispatch errors.

#include <gtest/gtest.h>

#include "../ingest/ingest_fixture.hpp"
#include "agent/engine/dispatch/error.hpp"
#include "agent/engine/dispatch/observation.hpp"

namespace {

using namespace ingest_test;
namespace dispatch = agent::engine::dispatch;

// Two calls with the same observation and time must still get different ids, each starting with
// "event:". Thread, run, node, body and time are copied from the arguments, while driver and
// provider instance stay empty.
TEST(Observed, CarriesTheObservationWithAFreshEventId) {
  Thread t;
  const auto& run = t.run(1, RunStatus::running);
  const auto body = contract::DomainEventBody::make<Type::run_updated>(run);
  // in_run takes both the run's id and its root node id, so the event is placed on the run's root
  // node.
  const auto observation = dispatch::Observation::in_run(run, body);
  EXPECT_EQ(observation.run_id, run.id);
  EXPECT_EQ(observation.node_id, run.root_node_id);

  const auto first = dispatch::observed("t1", observation, now());
  const auto second = dispatch::observed("t1", observation, now());
  EXPECT_NE(first.id, second.id);
  // rfind from position 0 can only match at the start, so this checks for a prefix.
  EXPECT_EQ(first.id.rfind("event:", 0), 0u);
  EXPECT_EQ(first.thread_id, "t1");
  EXPECT_EQ(first.run_id, run.id);
  EXPECT_EQ(first.node_id, run.root_node_id);
  EXPECT_FALSE(first.driver.has_value());
  EXPECT_FALSE(first.provider_instance_id.has_value());
  EXPECT_EQ(first.occurred_at, now());
  EXPECT_EQ(first.body, body);

  // An observation at thread level carries neither a run nor a node.
  const auto thread_level = dispatch::observed("t1", dispatch::Observation::thread_level(body), now());
  EXPECT_FALSE(thread_level.run_id.has_value());
  EXPECT_FALSE(thread_level.node_id.has_value());
}

TEST(DispatchError, DisplayTexts) {
  // refused and refused_before show their text unchanged, and command_id_reused builds its
  // sentence around the id. A default StorageError reads as a stopped storage thread.
  const std::vector<std::pair<dispatch::DispatchError, std::string>> cases{
      {dispatch::DispatchError::refused("A command id is 1 to 80 letters, digits, or hyphens."),
       "A command id is 1 to 80 letters, digits, or hyphens."},
      {dispatch::DispatchError::refused_before("Run r does not exist."), "Run r does not exist."},
      {dispatch::DispatchError::command_id_reused("cmd-7"), "The command id cmd-7 was already used for another command."},
      {dispatch::DispatchError::not_allowed(), "This command is not allowed from here."},
      {dispatch::DispatchError::storage(storage::StorageError::database("disk I/O error")),
       "the database failed: disk I/O error"},
      {dispatch::DispatchError::storage(storage::StorageError{}), "the storage thread has stopped"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

}  // namespace
