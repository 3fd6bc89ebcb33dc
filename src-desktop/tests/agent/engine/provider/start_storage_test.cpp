// A session start whose records cannot be stored: the store refuses the starting session, or the
// ready session after the agent is already running. Either way the start fails with the storage's
// text, leaves no slot taken and no agent running, and the thread's next start works.

#include <fmt/format.h>

#include "agent/engine/provider/agent_steps.hpp"
#include "support/agent_error.hpp"
#include "agent/engine/provider/runtime_fixture.hpp"

namespace provider_test {
namespace agent_engine_provider_start_storage_test {
namespace {

class StartStorage : public RuntimeFixture {
 protected:
  void SetUp() override { use_fake_agents(); }

  void exec(std::string sql) {
    auto done = database_.call_blocking([sql](storage::Connection& conn) { return conn.execute(sql); });
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }
};

struct Refused {
  const char* name;
  const char* event_type;  // the only event the store refuses
  bool launched;           // whether an agent was running when the store refused
};

TEST_F(StartStorage, ARefusedRecordEndsTheStartAndFreesTheSlot) {
  for (const Refused& c : {Refused{"starting", "provider-session.attached", false},
                           Refused{"ready", "provider-session.updated", true}}) {
    SCOPED_TRACE(c.name);
    const std::string thread_id = std::string("t-") + c.name;
    const std::size_t launches = launcher_->requests().size();
    const std::size_t owners_before = owners().size();
    std::shared_ptr<fake_agent::Scenario> first;
    // An agent that would run on until killed: only the start's own stop ends it.
    if (c.launched) first = next_agent(concat({codex_opening(), {step("stop_reading", true)}}));
    auto second = next_agent(concat({codex_opening(), codex_turn_start("u2"),
                                     {notify("turn/completed", R"({"turn":{"id":"u2","status":"completed"}})")}}));

    create_thread("codex-1", "gpt-5", contract::RuntimeMode::approval_required, thread_id);
    exec(fmt::format("CREATE TRIGGER refuse_start BEFORE INSERT ON engine_events WHEN NEW.thread_id = '{}' AND "
                     "NEW.type = '{}' BEGIN SELECT RAISE(ABORT, 'the disk is gone'); END",
                     thread_id, c.event_type));
    auto m1 = message("m1-" + thread_id, "Fix the build", contract::dispatch::StartImmediately{}, thread_id);
    ASSERT_TRUE(m1) << m1.error().message();

    const EffectRow start = finished("provider-turn.start", thread_id);
    EXPECT_EQ(start.status, "failed");
    EXPECT_EQ(start.last_error, std::optional<std::string>("the database failed: the disk is gone"));
    EXPECT_TRUE(events(c.event_type, thread_id).empty());
    EXPECT_EQ(launcher_->requests().size(), launches + (c.launched ? 1 : 0));

    // Nothing holds the thread: no live session, no Starting slot, and the agent that was
    // launched has ended (it has no reader that would ever see it).
    EXPECT_FALSE(provider_->live(thread_id));
    EXPECT_FALSE(provider_->has_live_worktree(repo_));
    EXPECT_TRUE(run(provider_->wait_closed(thread_id)));
    const std::vector<std::string> all = owners();
    const std::vector<std::string> spawned(all.begin() + static_cast<std::ptrdiff_t>(owners_before), all.end());
    EXPECT_EQ(spawned.size(), c.launched ? 1u : 0u);
    EXPECT_TRUE(gone(spawned)) << (first ? lines(*first) : "");

    // The store works again: the thread's next start takes the slot and runs its turn.
    exec("DROP TRIGGER refuse_start");
    auto m2 = message("m2-" + thread_id, "Fix the build", contract::dispatch::StartImmediately{}, thread_id);
    ASSERT_TRUE(m2) << m2.error().message();
    const bool completed = eventually([&] {
      const auto p = projection(thread_id);
      return p->runs.size() == 2 && p->runs[1].status == RunStatus::completed;
    });
    EXPECT_TRUE(completed) << lines(*second);
    EXPECT_TRUE(provider_->live(thread_id));
    EXPECT_EQ(events("provider-session.attached", thread_id).size(), c.launched ? 2u : 1u);

    // The next case starts from an empty runtime.
    provider_->stop_all_blocking();
    EXPECT_TRUE(gone(owners()));
  }
}

}  // namespace
}  // namespace agent_engine_provider_start_storage_test
}  // namespace provider_test
