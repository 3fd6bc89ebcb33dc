// Start-up repair through the facade on a real SQLite file left behind by an earlier run: open
// effects retired, a capture put back and performed, marked threads settled, and a facade whose
// repair failed still serving.

#include <thread>

#include "agent/engine/contract/run.hpp"
#include "support/agent_error.hpp"
#include "chat_fixture.hpp"

namespace agent_engine_host_recover_test {

namespace {

using namespace chat_test;
using namespace std::chrono_literals;

class ChatRecoverTest : public ChatFixture {
 protected:
  // Reopens the data folder as the next start would, with an executor that records effects.
  void restart() {
    chat_.reset();
    sessions_ = std::make_shared<support::RecordingSessions>();
    open_chat();
  }
  std::string effect_status(const std::string& id) {
    return text("SELECT status || '|' || coalesce(last_error, '') FROM engine_effects WHERE id = '" + id + "'");
  }
  template <class F>
  static bool eventually(F done) {
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }
};

TEST_F(ChatRecoverTest, OpenEffectsAreRetiredAndARunningCaptureIsPerformedAgain) {
  // The earlier run had no executor: its effects stayed in the table as it left them.
  sessions_->executor_ = nullptr;
  open_chat();
  create("t1");
  ASSERT_TRUE(send("Fix the build", "m1"));
  const std::string start = text("SELECT id FROM engine_effects WHERE request LIKE '%provider-turn.start%'");
  ASSERT_FALSE(start.empty());
  const std::string run_id = runs().back().id;
  exec("UPDATE engine_effects SET status = 'running' WHERE id = '" + start + "';"
       "INSERT INTO engine_effects (id, command_id, thread_id, request, status, last_error, created_at, updated_at) "
       "VALUES ('capture-1', NULL, 't1', '{\"type\":\"checkpoint.capture\",\"runId\":\"" + run_id +
       "\",\"scopeId\":\"scope-1\"}', 'running', NULL, '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z');"
       "INSERT INTO engine_effects (id, command_id, thread_id, request, status, last_error, created_at, updated_at) "
       "VALUES ('steer-1', NULL, 't1', '{\"type\":\"provider-turn.steer\",\"providerSessionId\":\"s\","
       "\"providerThreadId\":\"p\",\"providerTurnId\":\"u\",\"messageId\":\"m\"}', 'pending', NULL, "
       "'2026-01-01T00:00:01.000Z', '2026-01-01T00:00:01.000Z');");
  ASSERT_EQ(count("SELECT needs_recovery FROM engine_thread_shells WHERE thread_id = 't1'"), 1);

  restart();
  auto recovered = run(chat().recover());
  ASSERT_TRUE(recovered) << recovered.error().message();

  EXPECT_EQ(effect_status(start), "cancelled|The app restarted.");
  EXPECT_EQ(effect_status("steer-1"), "cancelled|The app restarted.");
  // The capture went back to the queue and its thread's worker was woken for it.
  ASSERT_TRUE(sessions_->executor_->wait_for(1));
  const auto seen = sessions_->executor_->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].id, "capture-1");
  EXPECT_TRUE(eventually([&] { return effect_status("capture-1") == "completed|"; })) << effect_status("capture-1");

  // The run the earlier process left open is closed, and the mark is cleared.
  EXPECT_FALSE(agent::engine::contract::is_in_flight(runs().back().status));
  EXPECT_EQ(count("SELECT needs_recovery FROM engine_thread_shells WHERE thread_id = 't1'"), 0);
}

TEST_F(ChatRecoverTest, AMarkedThreadWithoutEventsLosesItsMark) {
  open_chat();
  exec("INSERT INTO engine_thread_shells (thread_id, worktree_path, sequence, shell, needs_recovery) "
       "VALUES ('ghost', '/work/repo', 0, '{}', 1)");
  restart();
  ASSERT_TRUE(run(chat().recover()));
  EXPECT_EQ(count("SELECT needs_recovery FROM engine_thread_shells WHERE thread_id = 'ghost'"), 0);
}

TEST_F(ChatRecoverTest, AFailedRepairLeavesTheFacadeServing) {
  open_chat();
  create("t1");
  exec("DROP TABLE engine_effects");
  restart();
  auto recovered = run(chat().recover());
  ASSERT_FALSE(recovered);
  EXPECT_TRUE(recovered.error().message().starts_with("the database failed: ")) << recovered.error().message();
  auto row = run(chat().rename_thread("t1", "Renamed", Caller::Window));
  ASSERT_TRUE(row) << row.error();
  EXPECT_EQ(row->title, "Renamed");
}

}  // namespace

}  // namespace agent_engine_host_recover_test
