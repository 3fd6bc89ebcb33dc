// The usage-limit task against a real engine on a SQLite file: a thread whose run failed at a usage
// limit is resumed once its reset time has passed, once only, and the task ends with the engine.

#include "agent/engine/limits/task.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent/engine/decide/decide_test_support.hpp"
#include "agent/engine/dispatch/engine_fixture.hpp"
#include "agent/engine/contract/observation.hpp"
#include "agent/engine/projection/projection.hpp"
#include "runtime/runtime.hpp"
#include "storage/database.hpp"

namespace agent_engine_limits_task_test {

namespace {

namespace contract = agent::engine::contract;
namespace dispatch = agent::engine::dispatch;
namespace limits = agent::engine::limits;
using agent::engine::time::DateTimeUtc;
using Type = contract::DomainEventType;

constexpr const char* reset_at = "2023-11-14T22:20:00Z";

class LimitsTask : public engine_test::EngineFixture {
 protected:
  // The runs fail before the reset; tests move the clock on to resume them.
  LimitsTask() : EngineFixture(Clock::still) {}

  // A thread whose first run failed at a usage limit that resets at `reset_at`, with a recovery
  // that asks for an automatic resume.
  std::string limited_thread(const std::string& thread_id) {
    auto created = send(decide_test::create(thread_id));
    EXPECT_TRUE(created.has_value());
    auto first = decide_test::message("m-" + thread_id);
    first.command_id = "send-" + thread_id;
    first.thread_id = thread_id;
    auto sent = send(first);
    EXPECT_TRUE(sent.has_value()) << sent.error().message();

    std::string run_id;
    dispatch::ObserveFn fail = [&](const contract::ThreadProjection& p, DateTimeUtc now) {
      std::vector<contract::Observation> rows;
      contract::Run run = p.runs.at(0);
      run_id = run.id;
      contract::TurnItem error;
      error.id = "error-" + thread_id;
      error.thread_id = thread_id;
      error.run_id = run.id;
      error.ordinal = 3;
      contract::ErrorBody body;
      body.failure.class_ = contract::ProviderFailureClass::usage_limit;
      body.failure.reset_at = reset_at;
      error.body = body;
      rows.push_back(contract::Observation::in_run(run, contract::DomainEventBody::make<Type::turn_item_updated>(error)));
      run.status = contract::RunStatus::failed;
      run.completed_at = now;
      rows.push_back(contract::Observation::in_run(run, contract::DomainEventBody::make<Type::run_updated>(run)));
      contract::AppThread thread = p.thread;
      thread.limit_recovery = contract::LimitRecovery{"req-1", run.id, reset_at, true};
      rows.push_back(contract::Observation::thread_level(contract::DomainEventBody::make<Type::thread_metadata_updated>(thread)));
      return rows;
    };
    auto observed = runtime_.block_on(engine_->observe(thread_id, fail));
    EXPECT_TRUE(observed.has_value());
    return run_id;
  }

  std::size_t messages(const std::string& thread_id) {
    auto p = runtime_.block_on(engine_->projection(thread_id));
    return p && *p ? (*p)->messages.size() : 0;
  }

};

TEST_F(LimitsTask, APassResumesDueThreadsOnceEach) {
  const std::string run_id = limited_thread("t1");
  limited_thread("t2");
  auto shells = runtime_.block_on(engine_->shell_snapshot());
  ASSERT_TRUE(shells.has_value());
  for (const auto& row : shells->rows) ASSERT_TRUE(limits::recoverable(row)) << row.id;

  // Before the reset nothing is sent.
  runtime_.block_on(limits::pass(*engine_, DateTimeUtc::parse("2023-11-14T22:19:59.999Z").value()));
  EXPECT_EQ(messages("t1"), 1u);

  const DateTimeUtc due = DateTimeUtc::parse(reset_at).value();
  set_time(due);
  runtime_.block_on(limits::pass(*engine_, due));
  ASSERT_EQ(messages("t1"), 2u);
  EXPECT_EQ(messages("t2"), 2u);
  auto p = runtime_.block_on(engine_->projection("t1"));
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->messages.back().text, "Continue where you left off.");
  EXPECT_FALSE((*p)->thread.limit_recovery);

  const std::string id = limits::command_id("t1", run_id, reset_at, "req-1");
  auto receipt = runtime_.block_on(engine_->accepted(id));
  ASSERT_TRUE(receipt && *receipt);
  EXPECT_EQ((*receipt)->thread_id, "t1");

  // Later passes find nothing due: the recovery was used.
  runtime_.block_on(limits::pass(*engine_, due));
  EXPECT_EQ(messages("t1"), 2u);
}

TEST_F(LimitsTask, TheTaskRunsAtOnceAndEndsWithTheEngine) {
  limited_thread("t1");
  set_time(DateTimeUtc::from_ms(static_cast<std::int64_t>(DateTimeUtc::parse(reset_at).value().as_ms()) + 1000));
  limits::start(runtime_, *engine_, limits::Timings{std::chrono::milliseconds(20)});
  // The engine's clock stands a second past the reset, so the very first pass resumes the thread.
  bool resumed = false;
  for (int i = 0; i < 300 && !resumed; ++i) {
    resumed = messages("t1") == 2;
    if (!resumed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(resumed);

  // The task holds the engine only during a pass: once the test lets go of its handle the engine
  // is gone (a pass may still be running, so allow it a moment).
  dispatch::WeakEngine weak(*engine_);
  engine_.reset();
  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i) {
    gone = !weak.lock().has_value();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

}  // namespace

}  // namespace agent_engine_limits_task_test
