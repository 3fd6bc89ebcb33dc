/*
 * Checks how projection::shell turns a ThreadProjection into a ThreadShell row. The row's status
 * and run times come from the latest counted run or, on provider-made subagent threads, from the
 * first runless root node. The tests also cover the activity fields, the last error with its
 * source, background tasks, and the summary fields. Parameterized suites decide which runs count
 * as latest and what needs_recovery reports, and each gets readable test names from its case
 * names. The last test checks that sort_newest_first orders rows by update time and keeps equal
 * times in place.
 */
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent/engine/contract/projection.hpp"
#include "agent/engine/contract/thread_shell.hpp"
#include "agent/engine/projection/projection.hpp"
#include "agent/engine/projection/projection_test_support.hpp"

namespace agent_engine_projection_shell_row_test {

namespace {

using namespace projection_test;
namespace projection = agent::engine::projection;

TEST(ShellRow, ThreadWithoutRuns) {
  ThreadProjection p = empty_projection();
  p.thread.branch = "feature";
  p.thread.settled_override = SettledOverride::settled;
  p.thread.settled_at = at(4);
  // No run is active, so this running subagent shows up as the single background task checked
  // below.
  p.subagents.push_back(subagent("sa1", WorkStatus::running));
  p.updated_at = at(30);

  const ThreadShell row = projection::shell(p);
  EXPECT_EQ(row.id, "t1");
  EXPECT_EQ(row.title, "Fix the build");
  EXPECT_EQ(row.branch, "feature");
  // With no runs the thread is idle and every run and activity field is empty.
  EXPECT_EQ(row.status, ShellThreadStatus::idle);
  EXPECT_FALSE(row.latest_run_id);
  EXPECT_FALSE(row.latest_run_requested_at);
  EXPECT_FALSE(row.latest_run_started_at);
  EXPECT_FALSE(row.latest_run_completed_at);
  EXPECT_FALSE(row.active_run_id);
  EXPECT_FALSE(row.activity_run_started_at);
  EXPECT_FALSE(row.activity_run_status);
  EXPECT_FALSE(row.last_error);
  EXPECT_FALSE(row.latest_visible_message);
  // When no run is active the row's tasks equal background_work(p) exactly.
  EXPECT_EQ(row.pending_background_tasks, projection::background_work(p));
  ASSERT_EQ(row.pending_background_tasks.size(), 1u);
  EXPECT_EQ(row.settled_override, SettledOverride::settled);
  EXPECT_EQ(row.settled_at, at(4));
  EXPECT_EQ(row.created_at, at(0));
  // The row's time is the last folded event's, not the thread record's.
  EXPECT_EQ(row.updated_at, at(30));
}

// One latest-run scenario; latest_run_id is nullopt when no run counts.
struct LatestRunCase {
  std::string_view name;
  std::vector<RunRecord> runs;
  ShellThreadStatus status;
  std::optional<std::string> latest_run_id;
};

// Lets gtest print a failing parameter by its name instead of dumping its bytes.
void PrintTo(const LatestRunCase& c, std::ostream* os) { *os << c.name; }

// Takes the run by value, applies the change and returns the changed copy, so a case can adjust
// one field inside a braced list.
RunRecord with(RunRecord run, auto change) {
  change(run);
  return run;
}

class ShellRowLatestRun : public testing::TestWithParam<LatestRunCase> {};

TEST_P(ShellRowLatestRun, StatusComesFromTheLatestRun) {
  ThreadProjection p = empty_projection();
  p.runs = GetParam().runs;
  const ThreadShell row = projection::shell(p);
  EXPECT_EQ(row.status, GetParam().status);
  EXPECT_EQ(row.latest_run_id, GetParam().latest_run_id);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShellRowLatestRun,
    testing::Values(
        LatestRunCase{"held queued run is passed over",
                      {run("r1", 1, RunStatus::completed),
                       with(run("r2", 2, RunStatus::queued), [](RunRecord& r) { r.queue_held = true; })},
                      ShellThreadStatus::completed,
                      "r1"},
        LatestRunCase{"unheld queued run counts",
                      {run("r1", 1, RunStatus::completed),
                       with(run("r2", 2, RunStatus::queued), [](RunRecord& r) { r.queue_held = false; })},
                      ShellThreadStatus::queued,
                      "r2"},
        LatestRunCase{"cancelled before start is passed over",
                      {run("r1", 1, RunStatus::failed), run("r2", 2, RunStatus::cancelled)},
                      ShellThreadStatus::failed,
                      "r1"},
        LatestRunCase{"cancelled after start counts",
                      {run("r1", 1, RunStatus::failed),
                       with(run("r2", 2, RunStatus::cancelled), [](RunRecord& r) { r.started_at = at(3); })},
                      ShellThreadStatus::cancelled,
                      "r2"},
        LatestRunCase{"only passed-over runs leave the thread idle",
                      {run("r1", 1, RunStatus::cancelled)},
                      ShellThreadStatus::idle,
                      std::nullopt}),
    [](const auto& info) {
      // gtest accepts only letters, digits and underscores in test names, so "passed-over" becomes
      // "passed_over". The cast avoids passing a negative char to isalnum.
      std::string name(info.param.name);
      for (auto& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(ShellRow, RunTimesAndActivity) {
  ThreadProjection p = empty_projection();
  RunRecord done = run("r1", 1, RunStatus::completed);
  done.started_at = at(2);
  done.completed_at = at(5);
  RunRecord waiting = run("r2", 2, RunStatus::waiting);
  waiting.started_at = at(7);
  p.runs = {done, waiting};

  ThreadShell row = projection::shell(p);
  EXPECT_EQ(row.status, ShellThreadStatus::waiting);
  EXPECT_EQ(row.latest_run_id, "r2");
  // r2 was built with ordinal 2, so its request time is at(2), while its start is at(7).
  EXPECT_EQ(row.latest_run_requested_at, at(2));
  EXPECT_EQ(row.latest_run_started_at, at(7));
  EXPECT_FALSE(row.latest_run_completed_at);
  // A waiting run is activity but not the active run.
  EXPECT_FALSE(row.active_run_id);
  EXPECT_EQ(row.activity_run_status, ActivityRunStatus::waiting);
  EXPECT_EQ(row.activity_run_started_at, at(7));

  // A run that has not started reports its request time as the activity's start.
  p.runs[1].status = RunStatus::preparing;
  p.runs[1].started_at.reset();
  row = projection::shell(p);
  EXPECT_EQ(row.active_run_id, "r2");
  EXPECT_EQ(row.activity_run_status, ActivityRunStatus::preparing);
  EXPECT_EQ(row.activity_run_started_at, at(2));
}

TEST(ShellRow, BackgroundTasksAreHiddenWhileARunIsActive) {
  ThreadProjection p = empty_projection();
  p.runs = {run("r1", 1, RunStatus::running)};
  p.subagents = {subagent("sa1", WorkStatus::running)};
  // While r1 runs the subagent is hidden; once r1 completes, that same subagent is listed as one
  // task.
  EXPECT_TRUE(projection::shell(p).pending_background_tasks.empty());
  p.runs[0].status = RunStatus::completed;
  EXPECT_EQ(projection::shell(p).pending_background_tasks.size(), 1u);
}

TEST(ShellRow, LastErrorFromTheFailedRunsErrorItem) {
  ThreadProjection p = empty_projection();
  p.runs = {run("r1", 1, RunStatus::failed)};
  ProviderSession broken = session("s1");
  broken.last_error = "session broke";
  p.provider_sessions = {broken};

  TurnItem nested = item("nested", 3);
  nested.run_id = "r1";
  nested.parent_item_id = "parent";
  // The nested item has a parent item, so it is skipped even though its ordinal 3 is higher than
  // top's.
  nested.body = ErrorBody{.failure = {.class_ = ProviderFailureClass::provider_error, .message = "nested"}};
  TurnItem top = item("top", 2);
  top.run_id = "r1";
  top.body = ErrorBody{.failure = {.class_ = ProviderFailureClass::usage_limit,
                                   .message = "limit reached",
                                   .reset_at = "2030-01-01T00:00:00Z"}};
  TurnItem other_run = item("other", 4);
  other_run.run_id = "r0";
  // This error belongs to run r0, not to the failed run r1, so it is ignored.
  other_run.body = ErrorBody{.failure = {.message = "other run"}};
  p.turn_items = {top, nested, other_run};

  ThreadShell row = projection::shell(p);
  EXPECT_EQ(row.last_error, "limit reached");
  EXPECT_EQ(row.last_error_class, ProviderFailureClass::usage_limit);
  EXPECT_EQ(row.usage_limit_reset_at, "2030-01-01T00:00:00Z");

  // Without an error item the newest session of the thread's instance speaks; no class then.
  p.turn_items.clear();
  ProviderSession older = session("s0");
  older.last_error = "old";
  older.updated_at = at(0);
  ProviderSession foreign = session("s9");
  foreign.provider_instance_id = "codex-main";
  foreign.last_error = "foreign";
  foreign.updated_at = at(50);
  // older (at 0) and broken (at 1) share the thread's instance, so broken is newer. foreign is
  // newest at 50 but on codex-main, so it is ignored.
  p.provider_sessions = {older, broken, foreign};
  row = projection::shell(p);
  EXPECT_EQ(row.last_error, "session broke");
  EXPECT_FALSE(row.last_error_class);
  EXPECT_FALSE(row.usage_limit_reset_at);
}

TEST(ShellRow, LastErrorOfACompletedRunComesFromTheSession) {
  ThreadProjection p = empty_projection();
  p.runs = {run("r1", 1, RunStatus::completed)};
  TurnItem error = item("e", 1);
  error.run_id = "r1";
  // The run completed, so this error item is not used and the session's error is taken, with no
  // class.
  error.body = ErrorBody{.failure = {.message = "ignored"}};
  p.turn_items = {error};
  ProviderSession s = session("s1");
  s.last_error = "from the session";
  p.provider_sessions = {s};
  const ThreadShell row = projection::shell(p);
  EXPECT_EQ(row.last_error, "from the session");
  EXPECT_FALSE(row.last_error_class);
}

TEST(ShellRow, ProviderSubagentThreadReportsItsRootNode) {
  ThreadProjection p = empty_projection(provider_subagent_thread());
  ExecutionNode root = node("root", ExecutionNodeKind::root_turn, ExecutionNodeStatus::cancelled);
  root.started_at = at(3);
  root.completed_at = at(8);
  // of-run carries run r1 and is skipped. root has no run, so the row follows it.
  p.nodes = {node("of-run", ExecutionNodeKind::root_turn, ExecutionNodeStatus::running, "r1"), root};

  ThreadShell row = projection::shell(p);
  // A cancelled root node shows as interrupted. Its start at(3) fills both the requested and
  // started times, and there is no latest run id.
  EXPECT_EQ(row.status, ShellThreadStatus::interrupted);
  EXPECT_FALSE(row.latest_run_id);
  EXPECT_EQ(row.latest_run_requested_at, at(3));
  EXPECT_EQ(row.latest_run_started_at, at(3));
  EXPECT_EQ(row.latest_run_completed_at, at(8));
  EXPECT_FALSE(row.activity_run_status);

  // A pending node with no completion shows as starting, with the activity beginning at the node's
  // start, at(3).
  p.nodes[1].status = ExecutionNodeStatus::pending;
  p.nodes[1].completed_at.reset();
  row = projection::shell(p);
  EXPECT_EQ(row.status, ShellThreadStatus::starting);
  EXPECT_EQ(row.activity_run_status, ActivityRunStatus::starting);
  EXPECT_EQ(row.activity_run_started_at, at(3));

  // The same nodes on an ordinary thread leave it in run mode.
  p.thread = app_thread();
  row = projection::shell(p);
  EXPECT_EQ(row.status, ShellThreadStatus::idle);
  EXPECT_FALSE(row.activity_run_status);
}

TEST(ShellRow, Summaries) {
  ThreadProjection p = empty_projection();
  RuntimeRequest first = request("q1");
  RuntimeRequest second = request("q2");
  second.kind = RuntimeRequestKind::file_change;
  RuntimeRequest answered = request("q3", RuntimeRequestStatus::resolved);
  answered.created_at = at(99);
  // answered is resolved, so its late creation at 99 does not matter. q1 and q2 are both created
  // at at(2).
  p.runtime_requests = {first, second, answered};

  ConversationMessage early = message("m1");
  ConversationMessage late = message("m2");
  late.updated_at = at(40);
  ConversationMessage reply = message("m3", MessageRole::assistant);
  reply.updated_at = at(90);
  // Only user messages count, by updated_at: m2's 40 beats m1's 1 even though m2 is listed first,
  // and the assistant's 90 is ignored.
  p.messages = {late, early, reply};

  PlanArtifact todo;
  todo.id = "p1";
  todo.status = PlanStatus::active;
  todo.content = TodoList{};
  PlanArtifact draft;
  draft.id = "p2";
  draft.status = PlanStatus::draft;
  draft.content = ProposedPlan{.markdown = "x"};
  p.plans = {todo, draft};
  p.turn_items = {item("a", 1), item("b", 2)};
  p.visible_turn_items = {ProjectedTurnItem{.item = item("a", 1)}};

  ThreadShell row = projection::shell(p);
  // Equal creation times: the later request in the list is shown.
  ASSERT_TRUE(row.pending_runtime_request);
  EXPECT_EQ(row.pending_runtime_request->id, "q2");
  EXPECT_EQ(row.pending_runtime_request->kind, RuntimeRequestKind::file_change);
  EXPECT_EQ(row.latest_user_message_at, at(40));
  EXPECT_FALSE(row.has_actionable_proposed_plan);
  // item_count counts every turn item (2), and visible_item_count counts only the projected
  // visible ones (1).
  EXPECT_EQ(row.item_count, 2u);
  EXPECT_EQ(row.visible_item_count, 1u);

  // Making the proposed plan active is enough to make it actionable.
  p.plans[1].status = PlanStatus::active;
  EXPECT_TRUE(projection::shell(p).has_actionable_proposed_plan);
}

TEST(BackgroundWork, SubagentsThenProviderThreadTasks) {
  ThreadProjection p = empty_projection();
  Subagent titled = subagent("sa1", WorkStatus::idle);
  titled.title = "";
  titled.progress = "halfway";
  titled.child_thread_id = "child-1";
  Subagent progressing = subagent("sa2", WorkStatus::waiting);
  progressing.progress = "reading files";
  Subagent silent = subagent("sa3", WorkStatus::pending);
  // Idle, waiting and pending subagents are listed in list order, while completed and failed ones
  // are left out.
  p.subagents = {titled, subagent("done", WorkStatus::completed), progressing, silent,
                 subagent("failed", WorkStatus::failed)};
  ProviderThread busy = provider_thread("pt1");
  busy.pending_background_tasks = {pending_task::Monitor{.task_id = "mon", .description = std::nullopt},
                                   pending_task::Command{.task_id = "cmd", .description = "npm test"}};
  ProviderThread more = provider_thread("pt2");
  more.pending_background_tasks = {pending_task::BackgroundTask{.task_id = "bg", .description = std::nullopt}};
  // pt-idle has no tasks and adds nothing. Provider thread tasks follow all subagents, in thread
  // order and then task order.
  p.provider_threads = {busy, provider_thread("pt-idle"), more};

  const std::vector<PendingBackgroundTask> expected{
      // A title, even an empty one, wins over the progress.
      pending_task::Subagent{.task_id = "sa1", .description = "", .child_thread_id = "child-1"},
      pending_task::Subagent{.task_id = "sa2", .description = "reading files", .child_thread_id = std::nullopt},
      pending_task::Subagent{.task_id = "sa3", .description = std::nullopt, .child_thread_id = std::nullopt},
      pending_task::Monitor{.task_id = "mon", .description = std::nullopt},
      pending_task::Command{.task_id = "cmd", .description = "npm test"},
      pending_task::BackgroundTask{.task_id = "bg", .description = std::nullopt},
  };
  EXPECT_EQ(projection::background_work(p), expected);
}

struct RecoveryCase {
  std::string_view name;
  // A plain function pointer, so only lambdas without captures can fill a case.
  void (*fill)(ThreadProjection&);
  bool expected;
};

void PrintTo(const RecoveryCase& c, std::ostream* os) { *os << c.name; }

class NeedsRecovery : public testing::TestWithParam<RecoveryCase> {};

TEST_P(NeedsRecovery, Mark) {
  ThreadProjection p = empty_projection();
  GetParam().fill(p);
  EXPECT_EQ(projection::needs_recovery(p), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NeedsRecovery,
    testing::Values(
        RecoveryCase{"nothing", [](ThreadProjection&) {}, false},
        RecoveryCase{"finished work only",
                     [](ThreadProjection& p) {
                       // Completed, rolled-back, expired, stopped, error, closed and interrupted
                       // states all count as finished.
                       p.runs = {run("r1", 1, RunStatus::completed), run("r2", 2, RunStatus::rolled_back)};
                       p.runtime_requests = {request("q", RuntimeRequestStatus::expired)};
                       p.provider_sessions = {session("s", ProviderSessionStatus::stopped),
                                              session("s2", ProviderSessionStatus::error)};
                       p.provider_threads = {provider_thread("pt", ProviderThreadStatus::closed)};
                       p.subagents = {subagent("sa", WorkStatus::interrupted)};
                     },
                     false},
        RecoveryCase{"held queued run",
                     [](ThreadProjection& p) {
                       // A held queued run does not need recovery, while the unheld one in the
                       // next case does.
                       p.runs = {with(run("r1", 1, RunStatus::queued), [](RunRecord& r) { r.queue_held = true; })};
                     },
                     false},
        RecoveryCase{"unheld queued run",
                     [](ThreadProjection& p) { p.runs = {run("r1", 1, RunStatus::queued)}; }, true},
        RecoveryCase{"waiting run", [](ThreadProjection& p) { p.runs = {run("r1", 1, RunStatus::waiting)}; },
                     true},
        RecoveryCase{"pending request", [](ThreadProjection& p) { p.runtime_requests = {request("q")}; }, true},
        RecoveryCase{"ready session", [](ThreadProjection& p) { p.provider_sessions = {session("s")}; }, true},
        RecoveryCase{"unloaded provider thread naming a session",
                     [](ThreadProjection& p) {
                       ProviderThread t = provider_thread("pt", ProviderThreadStatus::not_loaded);
                       // A provider thread that is not loaded still needs recovery once it names a
                       // session.
                       t.provider_session_id = "s";
                       p.provider_threads = {t};
                     },
                     true},
        RecoveryCase{"idle provider thread",
                     [](ThreadProjection& p) {
                       p.provider_threads = {provider_thread("pt", ProviderThreadStatus::idle)};
                     },
                     true},
        RecoveryCase{"only monitor tasks",
                     [](ThreadProjection& p) {
                       ProviderThread t = provider_thread("pt");
                       t.pending_background_tasks = {pending_task::Monitor{.task_id = "m", .description = {}}};
                       p.provider_threads = {t};
                     },
                     true},
        RecoveryCase{"running turn that has completed",
                     [](ThreadProjection& p) {
                       ProviderTurn turn = provider_turn("tu", ProviderTurnStatus::running);
                       // A completion time wins over the running status, so this turn counts as
                       // finished.
                       turn.completed_at = at(3);
                       p.provider_turns = {turn};
                     },
                     false},
        RecoveryCase{"pending turn",
                     [](ThreadProjection& p) {
                       p.provider_turns = {provider_turn("tu", ProviderTurnStatus::pending)};
                     },
                     true},
        RecoveryCase{"idle subagent",
                     [](ThreadProjection& p) { p.subagents = {subagent("sa", WorkStatus::idle)}; }, true},
        RecoveryCase{"only the first runless root node counts",
                     [](ThreadProjection& p) {
                       // Only the first runless root node is looked at: a is completed, so b's
                       // running status is ignored.
                       p.nodes = {node("a", ExecutionNodeKind::root_turn, ExecutionNodeStatus::completed),
                                  node("b", ExecutionNodeKind::root_turn, ExecutionNodeStatus::running)};
                     },
                     false},
        RecoveryCase{"open runless root node",
                     [](ThreadProjection& p) {
                       // r carries a run and is skipped, so a is the first runless root node, and
                       // its waiting status needs recovery.
                       p.nodes = {node("r", ExecutionNodeKind::root_turn, ExecutionNodeStatus::running, "run"),
                                  node("a", ExecutionNodeKind::root_turn, ExecutionNodeStatus::waiting)};
                     },
                     true}),
    [](const auto& info) {
      std::string name(info.param.name);
      for (auto& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(ShellRowOrder, NewestFirstAndStable) {
  std::vector<ThreadShell> rows(4);
  // Two pairs of equal times, 5 and 1, to show that ties stay in their input order.
  const std::pair<const char*, int> input[] = {{"a", 1}, {"b", 5}, {"c", 1}, {"d", 5}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].id = input[i].first;
    rows[i].updated_at = at(input[i].second);
  }
  projection::sort_newest_first(rows);
  std::vector<std::string> order;
  for (const auto& row : rows) order.push_back(row.id);
  // b and d, both at 5, come first in input order, then a and c, both at 1.
  EXPECT_EQ(order, (std::vector<std::string>{"b", "d", "a", "c"}));
}

}  // namespace

}  // namespace agent_engine_projection_shell_row_test
