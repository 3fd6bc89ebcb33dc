/*
 * Tests how the Claude translator turns system task lines into subagent events. task_started
 * yields SubagentStarted, with a kind chosen from task_type and, for local_bash, from the tool use
 * that launched it. task_progress, task_notification and task_updated yield SubagentUpdated,
 * merging status, description, usage and completion time into the tracked task. The Translator
 * fixture supplies open_turn, feed, the shared translation state and a clock that tests advance.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "translate_support.hpp"

namespace agent::claude {
namespace agent_claude_tasks_test {
namespace {

using model::AgentEvent;
using model::SubagentTask;
using testing::event;
using testing::names;
using testing::Names;
using testing::t0;

class ClaudeTasks : public testing::Translator {};

TEST_F(ClaudeTasks, StartedTasksAndTheirKinds) {
  open_turn();
  // Registers two tool uses, "mon" as Monitor and "sh" as Bash, so task lines can name them by
  // tool_use_id.
  feed(R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"mon","name":"Monitor","input":{}},
      {"type":"tool_use","id":"sh","name":"Bash","input":{}}]}})");
  struct Case {
    std::string line;
    SubagentTask::Kind kind;
  };
  // A local_bash task takes its kind from the tool: Monitor gives monitor and Bash gives shell.
  // "shell" gives shell and "monitor_mcp" gives monitor. "subagent" or no type at all gives agent.
  const std::vector<Case> cases = {
      {R"({"task_id":"t1","task_type":"local_bash","tool_use_id":"mon"})", SubagentTask::Kind::monitor},
      {R"({"task_id":"t2","task_type":"local_bash","tool_use_id":"sh"})", SubagentTask::Kind::shell},
      {R"({"task_id":"t3","task_type":"shell"})", SubagentTask::Kind::shell},
      {R"({"task_id":"t4","task_type":"monitor_mcp"})", SubagentTask::Kind::monitor},
      {R"({"task_id":"t5","task_type":"subagent"})", SubagentTask::Kind::agent},
      {R"({"task_id":"t6"})", SubagentTask::Kind::agent},
  };
  for (const auto& c : cases) {
    auto line = boost::json::parse(c.line).as_object();
    line["type"] = "system";
    line["subtype"] = "task_started";
    // Each case goes through translate with the fixture's state, so every task stays tracked in
    // that state after its case.
    const auto out = translate(boost::json::value(line), state);
    ASSERT_EQ(names(out), Names{"SubagentStarted"}) << c.line;
    EXPECT_EQ(event<AgentEvent::SubagentStarted>(out, 0).task.kind, c.kind) << c.line;
  }

  const auto out = feed(R"({"type":"system","subtype":"task_started","task_id":"t7","tool_use_id":"tu_7",
      "subagent_type":"Explore","description":"Look around"})");
  // The turn id comes from the open turn and started_at from the clock. subagent_type, description
  // and tool_use_id are copied from the line, and the status starts as running.
  EXPECT_EQ(event<AgentEvent::SubagentStarted>(out, 0).task, (SubagentTask{.task_id = "t7",
                                                                          .turn_id = "turn-1",
                                                                          .subagent_type = "Explore",
                                                                          .description = "Look around",
                                                                          .tool_use_id = "tu_7",
                                                                          .started_at = t0,
                                                                          .kind = SubagentTask::Kind::agent,
                                                                          .status = SubagentTask::Status::running}));
  // task_parents maps the launching tool_use id to the task id.
  EXPECT_EQ(state.task_parents.get().at("tu_7"), "t7");
  // Seven tasks in all: the six cases plus t7.
  EXPECT_EQ(state.subagents.get().size(), 7u);
}

TEST_F(ClaudeTasks, UpdatesChangeStatusDescriptionAndUsage) {
  open_turn();
  // An update for a task never started creates it, reported as an update.
  auto out = feed(R"({"type":"system","subtype":"task_progress","task_id":"t1","summary":"working"})");
  ASSERT_EQ(names(out), Names{"SubagentUpdated"});
  EXPECT_EQ(event<AgentEvent::SubagentUpdated>(out, 0).task, (SubagentTask{.task_id = "t1",
                                                                          .turn_id = "turn-1",
                                                                          .description = "working",
                                                                          .started_at = t0,
                                                                          .kind = SubagentTask::Kind::agent,
                                                                          .status = SubagentTask::Status::running}));
  clock.advance(std::chrono::seconds(1));
  out = feed(R"({"type":"system","subtype":"task_notification","task_id":"t1","status":"completed",
      "patch":{"status":"failed","description":"patched"},"usage":{"total_tokens":1200}})");
  auto task = event<AgentEvent::SubagentUpdated>(out, 0).task;
  EXPECT_EQ(task.status, SubagentTask::Status::completed);  // the line's status wins over the patch
  // One second after t0 is t0 + 1000, so the times are in milliseconds.
  EXPECT_EQ(task.completed_at, t0 + 1000);
  EXPECT_EQ(task.description, "patched");
  EXPECT_EQ(task.usage, model::TokenUsage{.total_tokens = 1200});

  clock.advance(std::chrono::seconds(1));
  // An empty usage object resets the task's usage to an empty TokenUsage.
  out = feed(R"({"type":"system","subtype":"task_updated","task_id":"t1","patch":{"status":"running"},"usage":{}})");
  task = event<AgentEvent::SubagentUpdated>(out, 0).task;
  EXPECT_EQ(task.status, SubagentTask::Status::running);
  EXPECT_EQ(task.completed_at, t0 + 1000);  // set once
  EXPECT_EQ(task.usage, model::TokenUsage{});

  struct Case {
    std::string status;
    SubagentTask::Status expected;
  };
  // "killed" and "stopped" both become stopped, and an unknown status becomes running.
  for (const auto& c : std::vector<Case>{{"pending", SubagentTask::Status::pending},
                                         {"paused", SubagentTask::Status::paused},
                                         {"failed", SubagentTask::Status::failed},
                                         {"killed", SubagentTask::Status::stopped},
                                         {"stopped", SubagentTask::Status::stopped},
                                         {"whatever", SubagentTask::Status::running}}) {
    // t2 was never started, so the first update creates it, and each later update changes its
    // status.
    out = feed(R"({"type":"system","subtype":"task_updated","task_id":"t2","status":")" + c.status + "\"}");
    EXPECT_EQ(event<AgentEvent::SubagentUpdated>(out, 0).task.status, c.expected) << c.status;
  }
}

}  // namespace
}  // namespace agent_claude_tasks_test
}  // namespace agent::claude
