// The checkpoint service's view of a real engine: reads and commits go through the thread's lock,
// and once the engine has closed every call answers that storage has stopped.

#include "agent/engine/checkpoints/engine_access.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "agent/engine/decide/decide_test_support.hpp"
#include "runtime/runtime.hpp"
#include "storage/database.hpp"

namespace {

namespace contract = agent::engine::contract;
namespace dispatch = agent::engine::dispatch;
namespace checkpoints = agent::engine::checkpoints;
using agent::engine::policy::Caller;
using Type = contract::DomainEventType;

TEST(CheckpointEngineAccess, ReadsAndCommitsUntilTheEngineCloses) {
  std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-access-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(pattern.data());
  runtime::Runtime runtime;
  auto database = storage::Database::open(dir / "state.sqlite");
  ASSERT_TRUE(database.has_value());
  dispatch::EngineOptions options;
  options.instance_harness = decide_test::resolve;
  std::optional<dispatch::Engine> engine(std::in_place, *database, runtime, options);
  ASSERT_TRUE(runtime.block_on(engine->dispatch(decide_test::create("t1"), Caller::Window)).has_value());

  const std::shared_ptr<checkpoints::ThreadAccess> access = checkpoints::engine_access(*engine);

  auto missing = runtime.block_on(access->projection("nobody"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  auto read = runtime.block_on(access->projection("t1"));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->thread.title, "First chat");

  checkpoints::ThreadAccess::Observe rename = [](const contract::ThreadProjection& p) {
    contract::AppThread thread = p.thread;
    thread.title = "Renamed by an observation";
    return std::vector<dispatch::Observation>{
        dispatch::Observation::thread_level(contract::DomainEventBody::make<Type::thread_metadata_updated>(thread))};
  };
  ASSERT_TRUE(runtime.block_on(access->observe("t1", rename)).has_value());
  auto after = runtime.block_on(engine->projection("t1"));
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->thread.title, "Renamed by an observation");

  // The access does not keep the engine alive.
  engine.reset();
  auto closed = runtime.block_on(access->projection("t1"));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().kind, storage::StorageError::Stopped);
  EXPECT_FALSE(runtime.block_on(access->observe("t1", rename)).has_value());

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
