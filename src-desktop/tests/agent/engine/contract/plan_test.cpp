#include "agent/engine/contract/plan.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent::engine::contract {
namespace agent_engine_contract_plan_test {
namespace {

// Every field is set, with two steps in different statuses and an explanation, which the writer
// places after the steps.
PlanArtifact todo_plan() {
  PlanArtifact plan;
  plan.id = "plan-1";
  plan.thread_id = "thread-1";
  plan.run_id = "run-1";
  plan.node_id = "node-1";
  plan.status = PlanStatus::active;
  plan.content = TodoList{.steps = {{"s1", "Write tests", PlanStepStatus::completed},
                                    {"s2", "Make them pass", PlanStepStatus::running}},
                          .explanation = "Tests first"};
  return plan;
}

// run_id stays unset and is written as runId null. The markdown contains a newline, which is
// written as the JSON escape \n.
PlanArtifact proposed_plan() {
  PlanArtifact plan;
  plan.id = "plan-2";
  plan.thread_id = "thread-1";
  plan.node_id = "node-2";
  plan.status = PlanStatus::draft;
  plan.content = ProposedPlan{.markdown = "# Plan\n- step"};
  return plan;
}

// A golden row: the plan to write and the exact text it must produce.
struct WriteCase {
  const char* name;
  PlanArtifact plan;
  std::string_view text;
};

TEST(PlanArtifactWrite, GoldenTextsReadBackEqual) {
  PlanArtifact no_explanation = todo_plan();
  std::get<TodoList>(no_explanation.content).explanation.reset();
  PlanArtifact no_steps = todo_plan();
  no_steps.run_id.reset();
  no_steps.status = PlanStatus::superseded;
  no_steps.content = TodoList{};

  const WriteCase cases[] = {
      {"todo list with explanation after the steps", todo_plan(),
       R"({"id":"plan-1","threadId":"thread-1","runId":"run-1","nodeId":"node-1","status":"active",)"
       R"("kind":"todo_list","steps":[{"id":"s1","text":"Write tests","status":"completed"},)"
       R"({"id":"s2","text":"Make them pass","status":"running"}],"explanation":"Tests first"})"},
      {"todo list without explanation leaves the key out", no_explanation,
       R"({"id":"plan-1","threadId":"thread-1","runId":"run-1","nodeId":"node-1","status":"active",)"
       R"("kind":"todo_list","steps":[{"id":"s1","text":"Write tests","status":"completed"},)"
       R"({"id":"s2","text":"Make them pass","status":"running"}]})"},
      {"no steps and no run", no_steps,
       R"({"id":"plan-1","threadId":"thread-1","runId":null,"nodeId":"node-1","status":"superseded",)"
       R"("kind":"todo_list","steps":[]})"},
      {"proposed plan: markdown follows kind", proposed_plan(),
       R"({"id":"plan-2","threadId":"thread-1","runId":null,"nodeId":"node-2","status":"draft",)"
       R"("kind":"proposed_plan","markdown":"# Plan\n- step"})"},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE names the case in any failure inside this loop iteration, since the rows are
    // not otherwise named.
    SCOPED_TRACE(c.name);
    const std::string text = write(c.plan);
    EXPECT_EQ(text, c.text);
    const auto back = read_plan_value(boost::json::parse(text));
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, c.plan);
    EXPECT_EQ(to_value(c.plan), boost::json::parse(text));
  }
}

TEST(PlanArtifactWrite, AppendsToTheBuffer) {
  std::string out = "[";
  // write_to appends, so the "[" already in the buffer must stay in front.
  write_to(out, proposed_plan());
  EXPECT_EQ(out, "[" + write(proposed_plan()));
}

// Each input is read from a parsed value, as the event reader hands plans over, and written again;
// the row gives the text written back or the reader's message.
struct ReadCase {
  const char* name;
  std::string_view input;
  std::string_view want;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// Both outcomes are folded into one string, so each row is compared with a single EXPECT_EQ.
std::string read_and_write(std::string_view input) {
  const auto plan = read_plan_value(boost::json::parse(input));
  if (!plan) return "error: " + plan.error().message;
  return write(*plan);
}

constexpr std::string_view todo_written =
    R"({"id":"p","threadId":"t","runId":null,"nodeId":"n","status":"active","kind":"todo_list",)"
    R"("steps":[{"id":"s","text":"x","status":"running"}]})";

const ReadCase read_cases[] = {
    {"kind first",
     R"({"kind":"todo_list","id":"p","threadId":"t","nodeId":"n","status":"active",)"
     R"("steps":[{"id":"s","text":"x","status":"running"}]})",
     todo_written},
    {"kind last and runId null",
     R"({"id":"p","threadId":"t","runId":null,"nodeId":"n","status":"active",)"
     R"("steps":[{"id":"s","text":"x","status":"running"}],"kind":"todo_list"})",
     todo_written},
    {"kind by position 1",
     R"({"id":"p","threadId":"t","nodeId":"n","status":"active","kind":1,)"
     R"("steps":[{"id":"s","text":"x","status":"running"}]})",
     todo_written},
    {"kind by position 0", R"({"id":"p","threadId":"t","nodeId":"n","status":"draft","kind":0,"markdown":"m"})",
     R"({"id":"p","threadId":"t","runId":null,"nodeId":"n","status":"draft","kind":"proposed_plan","markdown":"m"})"},
    {"status as a one-key map with null",
     R"({"id":"p","threadId":"t","nodeId":"n","status":{"active":null},)"
     R"("kind":"todo_list","steps":[["s","x","running"]]})",
     todo_written},
    {"status as a one-key map with an empty map",
     R"({"id":"p","threadId":"t","nodeId":"n","status":{"active":{}},)"
     R"("kind":"todo_list","steps":[["s","x","running"]]})",
     todo_written},
    {"unknown keys of the plan, the other kind and a step are dropped; explanation null is absent",
     R"({"id":"p","threadId":"t","nodeId":"n","status":"active","kind":"todo_list","markdown":"m","extra":[1],)"
     R"("explanation":null,"steps":[{"id":"s","text":"x","status":"running","note":"gone"}]})",
     todo_written},
    {"missing id is named first", R"({"threadId":"t","status":"active","steps":[]})", "error: missing field `id`"},
    {"required plan keys before the content", R"({"id":"p","threadId":"t","nodeId":"n","kind":"todo_list"})",
     "error: missing field `status`"},
    {"missing kind", R"({"id":"p","threadId":"t","nodeId":"n","status":"active","steps":[]})",
     "error: missing field `kind`"},
    {"todo list without steps", R"({"id":"p","threadId":"t","nodeId":"n","status":"active","kind":"todo_list"})",
     "error: missing field `steps`"},
    {"proposed plan without markdown", R"({"id":"p","threadId":"t","nodeId":"n","status":"active","kind":0})",
     "error: missing field `markdown`"},
    {"kind position out of range", R"({"id":"p","threadId":"t","nodeId":"n","status":"active","kind":2})",
     "error: invalid value: integer `2`, expected variant index 0 <= i < 2"},
    {"unknown kind", R"({"id":"p","threadId":"t","nodeId":"n","status":"active","kind":"checklist"})",
     "error: unknown variant `checklist`, expected `proposed_plan` or `todo_list`"},
    {"unknown status", R"({"id":"p","threadId":"t","nodeId":"n","status":"archived","kind":0,"markdown":""})",
     "error: unknown variant `archived`, expected one of `draft`, `active`, `completed`, `superseded`"},
    {"status by position", R"({"id":"p","threadId":"t","nodeId":"n","status":1,"kind":0,"markdown":""})",
     "error: invalid type: integer `1`, expected string or map"},
    {"status map with two keys",
     R"({"id":"p","threadId":"t","nodeId":"n","status":{"draft":null,"active":null},"kind":0,"markdown":""})",
     "error: invalid value: map, expected map with a single key"},
    {"unknown step status",
     R"({"id":"p","threadId":"t","nodeId":"n","status":"active","kind":1,"steps":[["s","x","done"]]})",
     "error: unknown variant `done`, expected one of `pending`, `running`, `completed`"},
    {"step array too short", R"({"id":"p","threadId":"t","nodeId":"n","status":"active","kind":1,"steps":[["s","x"]]})",
     "error: invalid length 2, expected struct PlanStep with 3 elements"},
    {"step array too long",
     R"({"id":"p","threadId":"t","nodeId":"n","status":"active","kind":1,"steps":[["s","x","pending","y"]]})",
     "error: invalid length 4, expected 3 elements in sequence"},
    {"step of another type", R"({"id":"p","threadId":"t","nodeId":"n","status":"active","kind":1,"steps":["s"]})",
     "error: invalid type: string \"s\", expected struct PlanStep"},
    {"steps not a list", R"({"id":"p","threadId":"t","nodeId":"n","status":"active","kind":1,"steps":{}})",
     "error: invalid type: map, expected a sequence"},
    {"step without text", R"({"id":"p","threadId":"t","nodeId":"n","status":"active","kind":1,"steps":[{"id":"s"}]})",
     "error: missing field `text`"},
    {"runId of the wrong type",
     R"({"id":"p","threadId":"t","runId":7,"nodeId":"n","status":"active","kind":0,"markdown":""})",
     "error: invalid type: integer `7`, expected a string"},
    {"not an object", R"(["p","t",null,"n","active"])", "error: invalid type: sequence, expected struct PlanArtifact"},
};

class PlanArtifactRead : public testing::TestWithParam<ReadCase> {};

TEST_P(PlanArtifactRead, WritesBackOrFails) { EXPECT_EQ(read_and_write(GetParam().input), GetParam().want); }

// Row names contain spaces and punctuation, which gtest does not allow in test names, so each case
// is named "case" plus its index.
INSTANTIATE_TEST_SUITE_P(Cases, PlanArtifactRead, testing::ValuesIn(read_cases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(PlanArtifactRead, TextErrorsCarryThePosition) {
  // Column 14 is the closing quote of the second "id" key, counting from 1.
  const auto twice = read_plan(R"({"id":"p","id":"q"})");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message, "duplicate field `id` at line 1 column 14");
  // A repeated "kind" key is also caught by the text reader even though kind selects the content
  // type; only the start of the message is checked.
  const auto kind_twice = read_plan(R"({"id":"p","threadId":"t","nodeId":"n","status":"active","kind":0,"kind":1})");
  ASSERT_FALSE(kind_twice.has_value());
  EXPECT_TRUE(kind_twice.error().message.starts_with("duplicate field `kind` at line 1")) << kind_twice.error().message;
}

TEST(PlanStepsRead, ListsInOrderOrFail) {
  // The steps reader accepts array and object forms mixed in one list, with object keys in any
  // order, and keeps the list order.
  const auto steps = read_plan_steps_value(
      boost::json::parse(R"([["a","one","pending"],{"status":"completed","id":"b","text":"two"}])"));
  ASSERT_TRUE(steps.has_value()) << steps.error().message;
  const std::vector<PlanStep> want{{"a", "one", PlanStepStatus::pending}, {"b", "two", PlanStepStatus::completed}};
  EXPECT_EQ(*steps, want);

  const auto not_a_list = read_plan_steps_value(boost::json::parse(R"({"id":"a"})"));
  ASSERT_FALSE(not_a_list.has_value());
  EXPECT_EQ(not_a_list.error().message, "invalid type: map, expected a sequence");
  // An empty list is a success with no steps, not an error.
  const auto empty = read_plan_steps_value(boost::json::parse("[]"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// Step order counts. An absent explanation differs from a present one. An empty run id differs
// from an absent one.
TEST(PlanArtifactEquality, ComparesEveryFieldAndStepOrder) {
  const PlanArtifact base = todo_plan();
  EXPECT_EQ(base, todo_plan());

  PlanArtifact reordered = base;
  auto& steps = std::get<TodoList>(reordered.content).steps;
  std::swap(steps[0], steps[1]);
  EXPECT_NE(reordered, base);

  PlanArtifact no_explanation = base;
  std::get<TodoList>(no_explanation.content).explanation.reset();
  EXPECT_NE(no_explanation, base);

  PlanArtifact empty_run = base;
  empty_run.run_id = "";
  PlanArtifact no_run = base;
  no_run.run_id.reset();
  EXPECT_NE(empty_run, no_run);

  // The same text as Markdown and as a to-do list: different kinds never compare equal.
  PlanArtifact as_markdown = base;
  as_markdown.content = ProposedPlan{"Tests first"};
  PlanArtifact as_todo = base;
  as_todo.content = TodoList{.steps = {}, .explanation = "Tests first"};
  EXPECT_NE(as_markdown, as_todo);
}

}  // namespace
}  // namespace agent_engine_contract_plan_test
}  // namespace agent::engine::contract
