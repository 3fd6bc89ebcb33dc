// The checkpoint service's view of a real engine: reads and commits go through the thread's lock,
// and once the engine has closed every call answers that storage has stopped.

#include "agent/engine/checkpoints/engine_access.hpp"

#include <gtest/gtest.h>


#include "agent/engine/decide/decide_test_support.hpp"
#include "agent/engine/dispatch/engine_fixture.hpp"
#include "runtime/runtime.hpp"
#include "storage/database.hpp"

namespace agent_engine_checkpoints_engine_access_test {

namespace {

namespace contract = agent::engine::contract;
namespace dispatch = agent::engine::dispatch;
namespace checkpoints = agent::engine::checkpoints;
using Type = contract::DomainEventType;

using CheckpointEngineAccess = engine_test::EngineFixture;

TEST_F(CheckpointEngineAccess, ReadsAndCommitsUntilTheEngineCloses) {
  ASSERT_TRUE(send(decide_test::create("t1")).has_value());

  const std::shared_ptr<checkpoints::ThreadAccess> access = checkpoints::engine_access(*engine_);

  auto missing = run(access->projection("nobody"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  auto read = run(access->projection("t1"));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->thread.title, "First chat");

  checkpoints::ThreadAccess::Observe rename = [](const contract::ThreadProjection& p) {
    contract::AppThread thread = p.thread;
    thread.title = "Renamed by an observation";
    return std::vector<contract::Observation>{
        contract::Observation::thread_level(contract::DomainEventBody::make<Type::thread_metadata_updated>(thread))};
  };
  ASSERT_TRUE(run(access->observe("t1", rename)).has_value());
  auto after = run(engine_->projection("t1"));
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->thread.title, "Renamed by an observation");

  // The access does not keep the engine alive.
  engine_.reset();
  auto closed = run(access->projection("t1"));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().kind, storage::StorageError::Stopped);
  EXPECT_FALSE(run(access->observe("t1", rename)).has_value());
}

}  // namespace

}  // namespace agent_engine_checkpoints_engine_access_test
