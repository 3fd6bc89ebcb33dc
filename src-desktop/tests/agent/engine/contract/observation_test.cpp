// Observed events: an observation turned into an event of its own.

#include <gtest/gtest.h>

#include "../ingest/ingest_fixture.hpp"
#include "agent/engine/contract/observation.hpp"

namespace agent_engine_contract_observation_test {

namespace {

using namespace ingest_test;

// in_run takes the run id and the run's root node id. observed adds the thread id and the time and
// gives each call a new id starting with "event:", so two calls with the same observation differ
// only by id. driver and provider_instance_id stay empty. thread_level leaves both run and node
// unset.
TEST(Observed, CarriesTheObservationWithAFreshEventId) {
  Thread t;
  const auto& run = t.run(1, RunStatus::running);
  const auto body = contract::DomainEventBody::make<Type::run_updated>(run);
  const auto observation = contract::Observation::in_run(run, body);
  EXPECT_EQ(observation.run_id, run.id);
  EXPECT_EQ(observation.node_id, run.root_node_id);

  const auto first = contract::observed("t1", observation, now());
  const auto second = contract::observed("t1", observation, now());
  EXPECT_NE(first.id, second.id);
  // rfind starting at position 0 only matches at the start, so this is a prefix check.
  EXPECT_EQ(first.id.rfind("event:", 0), 0u);
  EXPECT_EQ(first.thread_id, "t1");
  EXPECT_EQ(first.run_id, run.id);
  EXPECT_EQ(first.node_id, run.root_node_id);
  EXPECT_FALSE(first.driver.has_value());
  EXPECT_FALSE(first.provider_instance_id.has_value());
  EXPECT_EQ(first.occurred_at, now());
  EXPECT_EQ(first.body, body);

  const auto thread_level = contract::observed("t1", contract::Observation::thread_level(body), now());
  EXPECT_FALSE(thread_level.run_id.has_value());
  EXPECT_FALSE(thread_level.node_id.has_value());
}

}  // namespace

}  // namespace agent_engine_contract_observation_test
