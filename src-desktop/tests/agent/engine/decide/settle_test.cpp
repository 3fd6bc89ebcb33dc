/*
 * Tests the settle, automatic-settle and unsettle decisions, each run through decide_and_fold,
 * which folds the emitted events into the projection so later calls see the result. A table of
 * busy cases fills a fresh projection with one kind of open work and says whether settling must be
 * refused. A successful settle emits one thread_settled event and a detach effect for each
 * provider session. Auto-settle is accepted only when the thread is unchanged since the command's
 * snapshot and nothing holds it open. Unsettling emits one thread_unsettled event and no effects.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/engine/decide/settle.hpp"
#include "agent/engine/projection/decision_test_support.hpp"

namespace agent_engine_decide_settle_test {

namespace {

using namespace projection_test;
namespace decide = agent::engine::decide;
namespace command = agent::engine::contract::command;
namespace effects = agent::engine::effects;

// With no settled_at the decision stamps the clock time, as the repeat test shows with at(100).
const command::ThreadSettle settle_command{.command_id = "cmd-s", .thread_id = "t1", .settled_at = std::nullopt};

struct BusyCase {
  const char* name;
  // Mutates an empty projection to add the one piece of work the case is about.
  void (*fill)(ThreadProjection&);
  bool busy;
};

TEST(ThreadSettle, BusyThreadsAreRefused) {
  const BusyCase cases[] = {
      {"pending request", [](ThreadProjection& p) { p.runtime_requests = {request("q")}; }, true},
      {"queued run", [](ThreadProjection& p) { p.runs = {run("r", 1, RunStatus::queued)}; }, true},
      {"held queued run",
       [](ThreadProjection& p) {
         p.runs = {run("r", 1, RunStatus::queued)};
         // A held queued run still counts as open work.
         p.runs[0].queue_held = true;
       },
       true},
      {"waiting run", [](ThreadProjection& p) { p.runs = {run("r", 1, RunStatus::waiting)}; }, true},
      {"running subagent", [](ThreadProjection& p) { p.subagents = {subagent("sa", WorkStatus::running)}; }, true},
      {"monitor task",
       [](ThreadProjection& p) {
         ProviderThread t = provider_thread("pt");
         t.pending_background_tasks = {pending_task::Monitor{.task_id = "m", .description = {}}};
         p.provider_threads = {t};
       },
       true},
      {"background task",
       [](ThreadProjection& p) {
         ProviderThread t = provider_thread("pt");
         t.pending_background_tasks = {pending_task::BackgroundTask{.task_id = "b", .description = {}}};
         p.provider_threads = {t};
       },
       true},
      {"open command only",
       [](ThreadProjection& p) {
         ProviderThread t = provider_thread("pt");
         // A pending command task alone does not block settling, unlike monitor and background
         // tasks.
         t.pending_background_tasks = {pending_task::Command{.task_id = "c", .description = {}}};
         p.provider_threads = {t};
       },
       false},
      {"finished work",
       [](ThreadProjection& p) {
         // Only finished work is present: completed and cancelled runs, a resolved request and a
         // completed subagent.
         p.runs = {run("r1", 1, RunStatus::completed), run("r2", 2, RunStatus::cancelled)};
         p.runtime_requests = {request("q", RuntimeRequestStatus::resolved)};
         p.subagents = {subagent("sa", WorkStatus::completed)};
       },
       false},
  };
  for (const auto& c : cases) {
    // A fresh projection per case keeps one case's work from leaking into the next.
    ThreadProjection p = empty_projection();
    c.fill(p);
    const auto decision = decide_and_fold(p, settle_command, decide::decide_settle, at(100));
    if (c.busy) {
      ASSERT_FALSE(decision) << c.name;
      EXPECT_EQ(decision.error(), "agent_archive_busy") << c.name;
    } else {
      EXPECT_TRUE(decision) << c.name << ": " << decision.error();
    }
  }
}

TEST(ThreadSettle, SettlesClearsRecoveryAndDetachesEverySession) {
  AppThread thread = app_thread();
  // Recovery with automatic resume, a user override and an unsettle time are all cleared by
  // settling.
  thread.limit_recovery = LimitRecovery{.request_id = "x", .run_id = "r1", .reset_at = "soon", .auto_resume = true};
  thread.settled_override = SettledOverride::active;
  thread.unsettled_at = at(5);
  ThreadProjection p = empty_projection(thread);
  p.provider_sessions = {session("s1"), session("s2", ProviderSessionStatus::stopped)};

  auto c = settle_command;
  // An explicit settled_at wins over the clock for settled_at, while updated_at still takes the
  // clock, 90 against 100.
  c.settled_at = at(90);
  const auto decision = decide_and_fold(p, c, decide::decide_settle, at(100));
  ASSERT_TRUE(decision) << decision.error();
  ASSERT_EQ(decision->events.size(), 1u);
  EXPECT_EQ(decision->events[0].body.type(), Type::thread_settled);
  const AppThread& settled = decision->events[0].body.payload<Type::thread_settled>();
  EXPECT_EQ(settled.settled_at, at(90));
  EXPECT_EQ(settled.updated_at, at(100));
  EXPECT_EQ(settled.settled_override, SettledOverride::settled);
  EXPECT_FALSE(settled.limit_recovery);
  EXPECT_FALSE(settled.unsettled_at);

  ASSERT_EQ(decision->effects.size(), 2u);
  // One detach per session in list order, each with the id effect:<command
  // id>:provider-session.detach:<session id>.
  EXPECT_EQ(decision->effects[0].id, "effect:cmd-s:provider-session.detach:s1");
  EXPECT_EQ(decision->effects[0].command_id, "cmd-s");
  EXPECT_EQ(decision->effects[0].request,
            effects::EffectRequest{effects::request::ProviderSessionDetach{.provider_session_id = "s1"}});
  // The stopped session s2 is detached too.
  EXPECT_EQ(decision->effects[1].id, "effect:cmd-s:provider-session.detach:s2");
}

TEST(ThreadSettle, SettlingAgainKeepsTheFirstTimes) {
  ThreadProjection p = empty_projection();
  p.provider_sessions = {session("s1")};
  ASSERT_TRUE(decide_and_fold(p, settle_command, decide::decide_settle, at(100)));
  auto again = settle_command;
  again.command_id = "cmd-s2";
  again.settled_at = at(300);
  // A second settle, with clock 200 and settled_at 300, keeps both times at 100 from the first
  // settle but still emits and still detaches s1.
  const auto decision = decide_and_fold(p, again, decide::decide_settle, at(200));
  ASSERT_TRUE(decision) << decision.error();
  const AppThread& settled = decision->events[0].body.payload<Type::thread_settled>();
  EXPECT_EQ(settled.settled_at, at(100));
  EXPECT_EQ(settled.updated_at, at(100));
  EXPECT_EQ(decision->effects.size(), 1u);
}

TEST(ThreadAutoSettle, OnlyUnchangedThreads) {
  struct Case {
    const char* name;
    void (*change)(AppThread&);
    // Snapshot time in the units passed to at(), compared with the thread's updated_at of at(20).
    std::int64_t snapshot_at;
    bool accepted;
  };
  const Case cases[] = {
      {"snapshot at the last change", [](AppThread&) {}, 20, true},
      {"snapshot one second before the last change", [](AppThread&) {}, 19, false},
      {"unsettled by the user", [](AppThread& t) { t.settled_override = SettledOverride::active; }, 30, false},
      {"settled already", [](AppThread& t) { t.settled_override = SettledOverride::settled; }, 30, false},
      {"waiting for an automatic resume",
       [](AppThread& t) { t.limit_recovery = LimitRecovery{.run_id = "r", .reset_at = "x", .auto_resume = true}; },
       30, false},
      {"recovery without automatic resume",
       [](AppThread& t) { t.limit_recovery = LimitRecovery{.run_id = "r", .reset_at = "x", .auto_resume = false}; },
       30, true},
  };
  for (const auto& c : cases) {
    AppThread thread = app_thread();
    // updated_at is the thread's last change. A snapshot taken at it (20) is accepted; one taken
    // before it (19) is refused.
    thread.updated_at = at(20);
    c.change(thread);
    ThreadProjection p = empty_projection(thread);
    const command::ThreadAutoSettle command{
        .command_id = "cmd-a", .thread_id = "t1", .snapshot_at = at(c.snapshot_at), .settled_at = at(25)};
    const auto decision = decide_and_fold(p, command, decide::decide_auto_settle, at(100));
    if (c.accepted) {
      ASSERT_TRUE(decision) << c.name << ": " << decision.error();
      // On acceptance the command's settled_at of 25 is used, not the clock's 100.
      EXPECT_EQ(p.thread.settled_at, at(25)) << c.name;
      // Recovery is cleared even when it did not block automatic settlement.
      EXPECT_FALSE(p.thread.limit_recovery) << c.name;
    } else {
      ASSERT_FALSE(decision) << c.name;
      EXPECT_EQ(decision.error(), "Thread t1 changed before automatic settlement.") << c.name;
    }
  }
}

TEST(ThreadUnsettle, ReopensAndKeepsTimesWhenAlreadyOpen) {
  ThreadProjection p = empty_projection();
  ASSERT_TRUE(decide_and_fold(p, settle_command, decide::decide_settle, at(100)));
  const command::ThreadUnsettle unsettle{.command_id = "cmd-u", .thread_id = "t1", .reason = UnsettleReason::user};

  // Unsettling at 200 sets the override to active, clears settled_at, and stamps both unsettled_at
  // and updated_at with 200.
  auto decision = decide_and_fold(p, unsettle, decide::decide_unsettle, at(200));
  ASSERT_TRUE(decision) << decision.error();
  ASSERT_EQ(decision->events.size(), 1u);
  EXPECT_EQ(decision->events[0].body.type(), Type::thread_unsettled);
  EXPECT_TRUE(decision->effects.empty());
  EXPECT_EQ(p.thread.settled_override, SettledOverride::active);
  EXPECT_FALSE(p.thread.settled_at);
  EXPECT_EQ(p.thread.unsettled_at, at(200));
  EXPECT_EQ(p.thread.updated_at, at(200));

  // Unsettling an open thread still emits, with the times unchanged.
  const AppThread before = p.thread;
  // On an already open thread the event's payload equals the thread as it stood, so the times stay
  // at 200 instead of 300.
  decision = decide_and_fold(p, unsettle, decide::decide_unsettle, at(300));
  ASSERT_TRUE(decision) << decision.error();
  ASSERT_EQ(decision->events.size(), 1u);
  EXPECT_EQ(decision->events[0].body.payload<Type::thread_unsettled>(), before);

  // A settled thread that was reopened settles again with fresh times.
  ASSERT_TRUE(decide_and_fold(p, settle_command, decide::decide_settle, at(400)));
  // Settling after a reopen takes the new clock time, 400, and drops the unsettle time.
  EXPECT_EQ(p.thread.settled_at, at(400));
  EXPECT_FALSE(p.thread.unsettled_at);
}

}  // namespace

}  // namespace agent_engine_decide_settle_test
