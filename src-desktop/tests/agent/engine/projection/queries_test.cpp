/*
 * Checks the projection query helpers against projections filled directly from the support
 * builders, with no events folded. It covers the queue order of queued runs, which run counts as
 * the latest executed, when a thread holds background work as opposed to needing recovery, and
 * lookups by exact id. Expected orders are written out as id lists.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/engine/projection/projection.hpp"
#include "agent/engine/projection/projection_test_support.hpp"

namespace agent_engine_projection_queries_test {

namespace {

using namespace projection_test;
namespace projection = agent::engine::projection;

// queued_runs returns pointers into the projection's run list, so the projection must outlive
// them; this copies the ids out in order.
std::vector<std::string> run_ids(const std::vector<const RunRecord*>& runs) {
  std::vector<std::string> out;
  for (const RunRecord* r : runs) out.push_back(r->id);
  return out;
}

// A nullopt position means the run has no queue position. queue_held is written only when held is
// true, otherwise run()'s default stays.
RunRecord queued(std::string id, std::uint32_t ordinal, std::optional<std::uint32_t> position, bool held = false) {
  RunRecord r = run(std::move(id), ordinal, RunStatus::queued);
  r.queue_position = position;
  if (held) r.queue_held = true;
  return r;
}

TEST(QueuedRuns, OrderedByPositionThenOrdinal) {
  ThreadProjection p = empty_projection();
  p.runs = {run("done", 1), queued("r4", 4, 5), queued("r5", 5, std::nullopt), queued("r6", 6, 1, true),
            run("active", 7, RunStatus::running)};
  // Keys: r4 (5, 4), r5 (5, 5), r6 (1, 6); held runs stay in the queue.
  EXPECT_EQ(run_ids(projection::queued_runs(p)), (std::vector<std::string>{"r6", "r4", "r5"}));

  // Position 0 comes before every run without a position above ordinal 0; equal keys keep list order.
  p.runs = {queued("b", 3, std::nullopt), queued("a", 3, 3), queued("zero", 8, 0)};
  // Here b has no position, so its key is its ordinal twice, (3, 3), the same as a's (3, 3); b
  // stays first because it is first in the list. zero's key (0, 8) sorts ahead of both.
  EXPECT_EQ(run_ids(projection::queued_runs(p)), (std::vector<std::string>{"zero", "b", "a"}));

  // An empty projection yields an empty list, not an error.
  EXPECT_TRUE(projection::queued_runs(empty_projection()).empty());
}

TEST(LatestExecutedRun, PassesOverQueuedAndUnstartedCancelledRuns) {
  RunRecord completed = run("completed", 1);
  // completed counts at its completion time, 20.
  completed.completed_at = at(20);
  RunRecord cancelled_started = run("cancelled-started", 2, RunStatus::cancelled);
  cancelled_started.started_at = at(21);
  // cancelled-started ran before it was cancelled, so it counts at 25 and beats completed's 20.
  cancelled_started.completed_at = at(25);
  RunRecord cancelled_early = run("cancelled-early", 3, RunStatus::cancelled);
  // cancelled-early never started, so it is passed over despite the late time 90.
  cancelled_early.requested_at = at(90);
  RunRecord newest_queued = run("queued", 4, RunStatus::queued);
  // A queued run is passed over even at 99, the latest time in the list.
  newest_queued.requested_at = at(99);

  std::vector<RunRecord> runs{completed, cancelled_started, cancelled_early, newest_queued};
  const RunRecord* latest = projection::latest_executed_run(runs);
  ASSERT_NE(latest, nullptr);
  EXPECT_EQ(latest->id, "cancelled-started");

  // A running run counts with its request time.
  RunRecord running = run("running", 5, RunStatus::running);
  // Requested at 30, it beats cancelled-started's 25 with no start or completion time.
  running.requested_at = at(30);
  runs.push_back(running);
  EXPECT_EQ(projection::latest_executed_run(runs)->id, "running");

  // Returns nullptr when every run is one that is passed over.
  EXPECT_EQ(projection::latest_executed_run(std::vector<RunRecord>{newest_queued, cancelled_early}), nullptr);
}

TEST(LatestExecutedRun, TiesGoToTheHigherOrdinalThenToTheLaterEntry) {
  RunRecord high = run("high", 9);
  // high and low both complete at 50, so the ordinal decides: 9 beats 2 even though high is listed
  // first.
  high.completed_at = at(50);
  RunRecord low = run("low", 2);
  low.completed_at = at(50);
  EXPECT_EQ(projection::latest_executed_run(std::vector<RunRecord>{high, low})->id, "high");

  RunRecord twin = run("twin", 9);
  twin.completed_at = at(50);
  // twin ties high on both time and ordinal, and the later entry wins.
  EXPECT_EQ(projection::latest_executed_run(std::vector<RunRecord>{high, twin})->id, "twin");
}

TEST(HoldsBackgroundWork, MonitorsAloneDoNotCount) {
  ThreadProjection p = empty_projection();
  EXPECT_FALSE(projection::holds_background_work(p));

  ProviderThread t = provider_thread("pt");
  t.pending_background_tasks = {pending_task::Monitor{.task_id = "m", .description = {}}};
  p.provider_threads = {t};
  // A provider thread holding only a Monitor does not hold background work, yet the next check
  // shows it still needs recovery.
  EXPECT_FALSE(projection::holds_background_work(p));
  EXPECT_TRUE(projection::needs_recovery(p));

  const std::vector<PendingBackgroundTask> counted{
      pending_task::Command{.task_id = "c", .description = {}},
      pending_task::BackgroundTask{.task_id = "b", .description = {}},
      pending_task::Subagent{.task_id = "s", .description = {}, .child_thread_id = {}},
  };
  for (const auto& task : counted) {
    // Each other task kind next to a Monitor makes the thread hold work; task.index() names the
    // variant that fails.
    p.provider_threads[0].pending_background_tasks = {pending_task::Monitor{.task_id = "m", .description = {}}, task};
    EXPECT_TRUE(projection::holds_background_work(p)) << task.index();
  }

  p.provider_threads.clear();
  // With no provider threads left, one running subagent is enough.
  p.subagents = {subagent("sa", WorkStatus::running)};
  EXPECT_TRUE(projection::holds_background_work(p));
}

TEST(Lookups, FirstMatchByExactId) {
  ThreadProjection p = empty_projection();
  RunRecord first = run("r1", 1);
  RunRecord duplicate = run("r1", 2);
  // "R1" differs only by case and is not matched. The duplicate "r1" with ordinal 2 loses to the
  // earlier entry, so ordinal 1 is expected.
  p.runs = {run("R1", 0), first, duplicate};
  ASSERT_NE(projection::run(p, "r1"), nullptr);
  EXPECT_EQ(projection::run(p, "r1")->ordinal, 1u);
  // A prefix of an id is not a match.
  EXPECT_EQ(projection::run(p, "r"), nullptr);

  ProviderThread owned = provider_thread("pt-owned");
  owned.owner_node_id = "node-sub";
  ProviderThread other = provider_thread("pt-codex");
  other.provider_instance_id = "codex-main";
  // pt-owned is also on claude-main but has an owner node, and main_provider_thread passes over
  // it. pt-main then comes before pt-second, and codex-main's only thread is pt-codex.
  p.provider_threads = {owned, other, provider_thread("pt-main"), provider_thread("pt-second")};
  ASSERT_NE(projection::provider_thread(p, "pt-owned"), nullptr);
  EXPECT_EQ(projection::provider_thread(p, "missing"), nullptr);
  ASSERT_NE(projection::main_provider_thread(p, "claude-main"), nullptr);
  EXPECT_EQ(projection::main_provider_thread(p, "claude-main")->id, "pt-main");
  EXPECT_EQ(projection::main_provider_thread(p, "codex-main")->id, "pt-codex");
  EXPECT_EQ(projection::main_provider_thread(p, "gemini"), nullptr);

  p.messages = {message("m1"), message("m2")};
  ASSERT_NE(projection::message(p, "m2"), nullptr);
  EXPECT_EQ(projection::message(p, "m3"), nullptr);
}

}  // namespace

}  // namespace agent_engine_projection_queries_test
