// Subagent records from task events and call items, and the provider thread's background tasks.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "agent/engine/ingest/subagents.hpp"
#include "agent/engine/ingest/translate.hpp"
#include "ingest_fixture.hpp"

namespace agent_engine_ingest_subagents_test {

namespace {

using namespace ingest_test;
namespace ingest = agent::engine::ingest;
namespace subagents = agent::engine::ingest::subagents;
namespace am = agent::model;
namespace ev = agent::model::agent_event;

// Session used by every translate call here, on provider thread "pt1". The expected subagent and
// thread ids embed "pt1".
const ingest::Session codex{"codex", "pt1"};

// Running thread with run 1. Passing false clears the run's root node id, so subagent records have
// no parent node to attach to.
Thread running(bool root_node = true) {
  Thread t;
  t.provider_thread();
  auto& run = t.run(1, RunStatus::running, true);
  if (!root_node) run.root_node_id.reset();
  return t;
}

// Builds a task report with a fixed start 1'700'000'005'000. Status and kind default to a running
// agent task.
am::SubagentTask task(std::string id, am::SubagentTask::Status status = am::SubagentTask::Status::running,
                      am::SubagentTask::Kind kind = am::SubagentTask::Kind::agent) {
  am::SubagentTask t;
  t.task_id = std::move(id);
  t.status = status;
  t.kind = kind;
  t.started_at = 1'700'000'005'000;
  return t;
}

// Sends one SubagentUpdated event with no Children or Services. The report time is a parameter so
// tests can repeat a report at the same or a later time.
ingest::Ingested report(const Thread& t, const am::SubagentTask& task, DateTimeUtc when = now()) {
  return ingest::translate(t.p, {}, codex, ev::SubagentUpdated{task}, when, {});
}

// Folds a result's subagent and node rows into the thread, the way the commit would.
void fold(Thread& t, const ingest::Ingested& out) {
  for (const auto& o : out.observations) {
    if (o.body.type() == Type::subagent_updated) {
      const auto& s = payload<Type::subagent_updated>(o);
      // Erase then push replaces a record with the same id and moves it to the end of the list.
      // Turn items below are only appended.
      std::erase_if(t.p.subagents, [&](const auto& x) { return x.id == s.id; });
      t.p.subagents.push_back(s);
    } else if (o.body.type() == Type::node_updated) {
      const auto& n = payload<Type::node_updated>(o);
      std::erase_if(t.p.nodes, [&](const auto& x) { return x.id == n.id; });
      t.p.nodes.push_back(n);
    } else if (o.body.type() == Type::provider_thread_updated) {
      // These threads have a single provider thread, so an update simply replaces element 0.
      t.p.provider_threads[0] = payload<Type::provider_thread_updated>(o);
    } else if (o.body.type() == Type::turn_item_updated) {
      t.p.turn_items.push_back(payload<Type::turn_item_updated>(o));
    }
  }
}

// A paused task gives a node row and then a record row. The record's ids are made from pt1 and
// "task-1", its status is idle, its title comes from subagent_type and its progress from
// description. Its parent is run 1's root node. The node carries turn-1 and does not count for the
// run.
TEST(SubagentTask, ANewTaskMakesItsRecordAndNode) {
  const auto t = running();
  auto started = task("task-1", am::SubagentTask::Status::paused);
  started.subagent_type = "reviewer";
  started.description = "Reading files";
  const auto out = report(t, started);
  ASSERT_EQ(types(out.observations), (std::vector<std::string_view>{"node.updated", "subagent.updated"}));
  const auto& record = payload<Type::subagent_updated>(out.observations[1]);
  EXPECT_EQ(record.id, "node:provider-thread:pt1:subagent:task-1");
  EXPECT_EQ(record.child_thread_id, "thread:provider-thread:pt1:subagent:task-1");
  EXPECT_EQ(record.status, WorkStatus::idle);
  EXPECT_EQ(record.title, "reviewer");
  EXPECT_EQ(record.progress, "Reading files");
  EXPECT_EQ(record.parent_node_id, ids::root_node(Thread::run_id(1)));
  EXPECT_EQ(record.native_task_ref->native_id, "task-1");
  EXPECT_EQ(record.started_at, DateTimeUtc::from_ms(1'700'000'005'000));
  const auto& node = payload<Type::node_updated>(out.observations[0]);
  EXPECT_EQ(node.id, record.id);
  EXPECT_EQ(node.kind, contract::ExecutionNodeKind::subagent);
  EXPECT_EQ(node.status, contract::ExecutionNodeStatus::running);  // idle subagents run
  EXPECT_EQ(node.provider_turn_id, "turn-1");
  EXPECT_FALSE(node.counts_for_run);
}

// With no root node, only the record is written, with an empty parent node id.
TEST(SubagentTask, WithoutARootNodeTheRecordHasNoParentAndNoNode) {
  const auto out = report(running(false), task("task-1"));
  ASSERT_EQ(types(out.observations), (std::vector<std::string_view>{"subagent.updated"}));
  EXPECT_EQ(payload<Type::subagent_updated>(out.observations[0]).parent_node_id, "");
}

// The first report at time 10 is folded in. A new description at time 20 rewrites only the record.
// The unchanged report repeated at time 10 gives nothing. A completion at time 30 rewrites the
// node too, now completed.
TEST(SubagentTask, ALaterReportRewritesTheRecordAndTheNodeOnlyOnAStatusChange) {
  auto t = running();
  fold(t, report(t, task("task-1"), at(10)));

  auto progress = task("task-1");
  progress.description = "Half way";
  const auto moved = report(t, progress, at(20));
  EXPECT_EQ(types(moved.observations), (std::vector<std::string_view>{"subagent.updated"}));
  EXPECT_EQ(payload<Type::subagent_updated>(moved.observations[0]).progress, "Half way");

  // The "Half way" result was not folded, so this report matches the stored record exactly and is
  // expected to produce no rows.
  const auto same_time = report(t, task("task-1"), at(10));
  EXPECT_TRUE(same_time.empty());

  auto done = task("task-1", am::SubagentTask::Status::completed);
  done.completed_at = 1'700'000'050'000;
  const auto finished = report(t, done, at(30));
  EXPECT_EQ(types(finished.observations), (std::vector<std::string_view>{"node.updated", "subagent.updated"}));
  EXPECT_EQ(payload<Type::node_updated>(finished.observations[0]).status, contract::ExecutionNodeStatus::completed);
}

// Builds a subagent call item named "Task" whose arguments are parsed from the JSON text. It
// starts at 1'700'000'004'000 and is in progress by default. The optional second id and result
// fill the remaining body fields.
am::Item call(std::string id, std::string_view arguments, am::ItemStatus status = am::ItemStatus::in_progress,
              std::optional<std::string> second_id = {}, std::optional<boost::json::value> result = {}) {
  am::Item i;
  i.id = std::move(id);
  i.status = status;
  i.started_at = 1'700'000'004'000;
  i.body = am::ItemBody::Subagent{"Task", boost::json::parse(arguments), std::move(second_id), std::move(result)};
  return i;
}

// The object's "prompt" becomes the prompt and "subagent_type" the title. The numeric
// "description" 7 becomes progress "7". A record made from a call has no native task ref; its node
// instead refers to native item "call-1".
TEST(SubagentCall, MakesTheRecordItsNodeAndTheItemBody) {
  const auto t = running();
  const auto out = ingest::translate(
      t.p, {}, codex, ev::ItemStarted{call("call-1", R"({"prompt":"Check it","subagent_type":"qa","description":7})")},
      now(), {});
  ASSERT_EQ(types(out.observations),
            (std::vector<std::string_view>{"node.updated", "subagent.updated", "turn-item.updated"}));
  const auto& record = payload<Type::subagent_updated>(out.observations[1]);
  EXPECT_EQ(record.prompt, "Check it");
  EXPECT_EQ(record.title, "qa");
  EXPECT_EQ(record.progress, "7");  // a number becomes its JSON text
  EXPECT_EQ(record.status, WorkStatus::running);
  EXPECT_FALSE(record.native_task_ref.has_value());
  EXPECT_EQ(payload<Type::node_updated>(out.observations[0]).native_item_ref->native_id, "call-1");
  // The call's turn item sits in the run's root node, not the subagent's. Its body links to the
  // record through the subagent id and child thread id.
  const auto& item = payload<Type::turn_item_updated>(out.observations[2]);
  EXPECT_EQ(item.title, "Task");
  EXPECT_EQ(item.node_id, ids::root_node(Thread::run_id(1)));
  const auto& body = std::get<contract::SubagentBody>(item.body);
  EXPECT_EQ(body.subagent_id, record.id);
  EXPECT_EQ(body.child_thread_id, record.child_thread_id);
  EXPECT_EQ(body.prompt, "Check it");
}

// Arguments that are a JSON string, not an object, still make a record. Its prompt is empty and
// its title and progress are absent.
TEST(SubagentCall, ArgumentsThatAreNoObjectLeaveTheTextsAlone) {
  const auto t = running();
  const auto out =
      ingest::translate(t.p, {}, codex, ev::ItemStarted{call("call-1", R"("just text")")}, now(), {});
  const auto& record = payload<Type::subagent_updated>(out.observations[1]);
  EXPECT_EQ(record.prompt, "");
  EXPECT_FALSE(record.title.has_value());
  EXPECT_FALSE(record.progress.has_value());
}

// The call at time 10 makes one record. A report for "task-9" with tool_use_id "call-1" then
// updates that same record instead of adding one. It keeps prompt "Go", takes the model and status
// waiting, and gains native task ref "task-9".
TEST(SubagentCall, ATaskReportNamingTheCallUpdatesTheSameRecord) {
  auto t = running();
  fold(t, ingest::translate(t.p, {}, codex, ev::ItemStarted{call("call-1", R"({"prompt":"Go"})")}, at(10), {}));
  ASSERT_EQ(t.p.subagents.size(), 1u);

  auto reported = task("task-9", am::SubagentTask::Status::waiting);
  reported.tool_use_id = "call-1";
  reported.model = "small";
  const auto out = report(t, reported, at(20));
  const auto records = all_of<Type::subagent_updated>(out.observations);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].id, t.p.subagents[0].id);
  EXPECT_EQ(records[0].prompt, "Go");
  EXPECT_EQ(records[0].model, "small");
  EXPECT_EQ(records[0].status, WorkStatus::waiting);
  EXPECT_EQ(records[0].native_task_ref->native_id, "task-9");
  fold(t, out);

  // While the call runs, the task events own the status; its completion brings the result.
  const auto still = ingest::translate(t.p, {}, codex, ev::ItemUpdated{call("call-1", "{}")}, at(30), {});
  EXPECT_EQ(all_of<Type::subagent_updated>(still.observations)[0].status, WorkStatus::waiting);
  const auto done = ingest::translate(
      t.p, {}, codex,
      ev::ItemCompleted{call("call-1", "{}", am::ItemStatus::completed, {}, boost::json::value("All good"))}, at(40), {});
  const auto finished = all_of<Type::subagent_updated>(done.observations)[0];
  EXPECT_EQ(finished.status, WorkStatus::completed);
  EXPECT_EQ(finished.result, "All good");
  EXPECT_EQ(finished.prompt, "Go");
}

// A running shell task gives a single row tagged with run 1. Folding it lists one Command entry
// among the provider thread's pending background tasks.
TEST(BackgroundTasks, ActiveTasksAreListedOnceAndFinishedOnesLeave) {
  auto t = running();
  const auto shell = [](am::SubagentTask::Status status) {
    auto s = task("bg-1", status, am::SubagentTask::Kind::shell);
    s.description = "npm test";
    return s;
  };
  auto first = report(t, shell(am::SubagentTask::Status::running));
  ASSERT_EQ(first.observations.size(), 1u);
  EXPECT_EQ(first.observations[0].run_id, Thread::run_id(1));
  fold(t, first);
  ASSERT_EQ(t.p.provider_threads[0].pending_background_tasks.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<contract::pending_task::Command>(t.p.provider_threads[0].pending_background_tasks[0]));

  // Reported again while another task joined: still one entry, moved to the end.
  fold(t, report(t, task("mon-1", am::SubagentTask::Status::running, am::SubagentTask::Kind::monitor)));
  fold(t, report(t, shell(am::SubagentTask::Status::running)));
  const auto& listed = t.p.provider_threads[0].pending_background_tasks;
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<contract::pending_task::Monitor>(listed[0]));
  EXPECT_EQ(std::get<contract::pending_task::Command>(listed[1]).description, "npm test");

  // Completing the shell removes it and leaves the monitor. A second completion report then gives
  // no rows at all.
  fold(t, report(t, shell(am::SubagentTask::Status::completed)));
  EXPECT_EQ(t.p.provider_threads[0].pending_background_tasks.size(), 1u);
  EXPECT_TRUE(report(t, shell(am::SubagentTask::Status::completed)).empty());
}

// known finds a record either by the id made from the provider thread and task id, or by a native
// task ref matching "native-7". The same task id under "pt2" finds nothing.
TEST(Subagents, KnownAndText) {
  Thread t;
  t.subagent(subagents::subagent_id("pt1", "k1"), {}, WorkStatus::running, false);
  t.subagent("other", {}, WorkStatus::running, false).native_task_ref =
      contract::ProviderRef{"codex", "native-7", contract::NativeRefStrength::strong, {}, {}};
  EXPECT_EQ(subagents::known(t.p.subagents, "pt1", "k1"), &t.p.subagents[0]);
  EXPECT_EQ(subagents::known(t.p.subagents, "pt1", "native-7"), &t.p.subagents[1]);
  EXPECT_EQ(subagents::known(t.p.subagents, "pt2", "k1"), nullptr);

  // text gives nothing for a missing value or JSON null. It gives the content of a string, and
  // compact JSON text for any other value.
  EXPECT_FALSE(subagents::text(std::nullopt));
  EXPECT_FALSE(subagents::text(boost::json::value(nullptr)));
  EXPECT_EQ(subagents::text(boost::json::value("s")), "s");
  EXPECT_EQ(subagents::text(boost::json::parse(R"({"a":[1,true]})")), R"({"a":[1,true]})");
}

}  // namespace

}  // namespace agent_engine_ingest_subagents_test
