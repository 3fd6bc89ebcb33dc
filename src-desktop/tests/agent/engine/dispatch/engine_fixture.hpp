#pragma once

// A real engine on a SQLite file in a private temporary folder, for the tests that drive it through
// its public calls: the tests' provider resolver and a clock the test owns. It brings the records
// those calls pass, which the engine's header only names.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stdexcept>
#include <utility>

#include "agent/engine/contract/command.hpp"
#include "agent/engine/contract/dispatch_error.hpp"
#include "agent/engine/contract/event.hpp"
#include "agent/engine/contract/observation.hpp"
#include "agent/engine/contract/projection.hpp"
#include "agent/engine/contract/stream.hpp"
#include "agent/engine/contract/thread_shell.hpp"
#include "agent/engine/decide/decide_test_support.hpp"
#include "agent/engine/dispatch/engine.hpp"
#include "agent/engine/effects/request.hpp"
#include "agent/engine/ingest/ingested.hpp"
#include "agent/engine/store/receipt.hpp"
#include "agent/engine/time.hpp"
#include "runtime/runtime.hpp"
#include "storage/database.hpp"
#include "storage/test_support.hpp"
#include "support/quiet_runtime.hpp"
#include "support/ticking_clock.hpp"

namespace engine_test {

class EngineFixture : public ::testing::Test {
 protected:
  // A ticking clock moves one second on at every reading, from `decide_test::at(0)`; a still one
  // shows what the test last set.
  enum class Clock { ticking, still };

  explicit EngineFixture(Clock clock = Clock::ticking)
      : ticking_(clock == Clock::ticking), database_(open()), engine_(std::in_place, database_, runtime_, options()) {}

  // Tasks still queued on the runtime (a thread's effect worker) may be waiting for a storage job:
  // the runtime's threads stop first, then every job still running delivers its reply to the
  // stopped runtime, so that none reaches it while it is being destroyed.
  ~EngineFixture() override { support::quiet_runtime(runtime_, database_); }

  storage::Database open() {
    auto db = storage::Database::open(dir_ / "state.sqlite");
    if (!db) throw std::runtime_error("the test database did not open: " + db.error().message());
    return std::move(*db);
  }

  static std::chrono::system_clock::time_point start() {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(decide_test::at(0).as_ms()));
  }

  const base::Clock& clock() const {
    if (ticking_) return ticking_clock_;
    return still_clock_;
  }

  agent::engine::dispatch::EngineOptions options() {
    return agent::engine::dispatch::EngineOptions{.instance_harness = decide_test::resolve,
                                                  .clock = clock()};
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }

  std::expected<std::uint64_t, agent::engine::contract::DispatchError> send(
      agent::engine::contract::AgentCommand command,
      agent::engine::policy::Caller caller = agent::engine::policy::Caller::Window) {
    return run(engine_->dispatch(std::move(command), caller));
  }

  // The single number a query answers, read on the storage thread.
  std::int64_t count(const char* sql) {
    return database_
        .call_blocking([sql](storage::Connection& conn) -> std::expected<std::int64_t, storage::StorageError> {
          auto statement = conn.prepare(sql);
          if (!statement) return std::unexpected(statement.error());
          auto row = (*statement)->step();
          if (!row) return std::unexpected(row.error());
          return (*statement)->column_int64(0);
        })
        .value();
  }

  storage::test::TempDir dir_;
  // Moves the still clock on to `time`, which must not lie before the time it shows.
  void set_time(agent::engine::time::DateTimeUtc time) {
    still_clock_.advance(std::chrono::milliseconds(time.as_ms()) - still_clock_.system_now().time_since_epoch());
  }

  const bool ticking_;
  support::TickingClock ticking_clock_{start(), std::chrono::seconds(1)};
  base::ManualClock still_clock_{start()};
  runtime::Runtime runtime_;
  storage::Database database_;
  std::optional<agent::engine::dispatch::Engine> engine_;
};

}  // namespace engine_test
