// Execution nodes and subagents: every optional key of a node is written as null; a subagent leaves
// out only "progress". Readers refuse missing required keys and unlisted spellings; equality covers
// every field, so a subagent whose only change is its update time is still a change.

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "agent/engine/contract/run.hpp"
#include "record_test_support.hpp"

namespace agent_engine_contract_execution_node_test {

namespace {

using namespace agent::engine::contract;
using record_test::at;
using record_test::ReadCase;
using record_test::with;

// Fills only the six keys that the absent-key read below shows are required. Every optional field
// stays unset, so the writer must emit each one as null.
ExecutionNode bare_node() {
  ExecutionNode node;
  node.id = "node-1";
  node.thread_id = "t1";
  node.root_node_id = "node-1";
  node.kind = ExecutionNodeKind::root_turn;
  node.status = ExecutionNodeStatus::idle;
  node.counts_for_run = false;
  return node;
}

// Sets every optional field and picks a kind and status unlike the bare node's, so other
// snake_case spellings of both enums are checked. Completion is 2.25 seconds after start.
ExecutionNode full_node() {
  ExecutionNode node;
  node.id = "node-2";
  node.thread_id = "t1";
  node.run_id = "run-1";
  node.parent_node_id = "node-1";
  node.root_node_id = "node-1";
  node.kind = ExecutionNodeKind::user_input_request;
  node.status = ExecutionNodeStatus::rolled_back;
  node.counts_for_run = true;
  node.provider_thread_id = "pt-1";
  node.provider_turn_id = "turn-1";
  // The reference has no fingerprint or ordinal, and the expected text leaves those two keys out
  // instead of writing null, unlike the node's own optional keys.
  node.native_item_ref = ProviderRef{"codex", "item-7", NativeRefStrength::strong, std::nullopt, std::nullopt};
  node.runtime_request_id = "req-1";
  node.checkpoint_scope_id = "scope-1";
  node.started_at = at("2024-05-01T10:00:00.000Z");
  node.completed_at = at("2024-05-01T10:00:02.250Z");
  return node;
}

// Key order here is the writer's fixed order and the tests compare exact text, so reordering
// fields in the writer fails them even though the JSON would mean the same.
constexpr std::string_view bare_node_text =
    R"({"id":"node-1","threadId":"t1","runId":null,"parentNodeId":null,"rootNodeId":"node-1","kind":"root_turn",)"
    R"("status":"idle","countsForRun":false,"providerThreadId":null,"providerTurnId":null,"nativeItemRef":null,)"
    R"("runtimeRequestId":null,"checkpointScopeId":null,"startedAt":null,"completedAt":null})";

constexpr std::string_view full_node_text =
    R"({"id":"node-2","threadId":"t1","runId":"run-1","parentNodeId":"node-1","rootNodeId":"node-1",)"
    R"("kind":"user_input_request","status":"rolled_back","countsForRun":true,"providerThreadId":"pt-1",)"
    R"("providerTurnId":"turn-1","nativeItemRef":{"driver":"codex","nativeId":"item-7","strength":"strong"},)"
    R"("runtimeRequestId":"req-1","checkpointScopeId":"scope-1","startedAt":"2024-05-01T10:00:00.000Z",)"
    R"("completedAt":"2024-05-01T10:00:02.250Z"})";

// Fifteen is the number of keys in bare_node_text. Both texts hold the same keys in the same order
// and differ only in values.
TEST(ExecutionNodeJson, WritesAllFifteenKeysWithNullsForAbsentValues) {
  EXPECT_EQ(to_json(bare_node()), bare_node_text);
  EXPECT_EQ(to_json(full_node()), full_node_text);
}

TEST(ExecutionNodeJson, RoundTripsThroughTextAndValue) {
  // Each node goes from struct to text and back, and from parsed value back to struct. The
  // writer's value form must also equal the parsed text, so the text path and the value path
  // cannot drift apart.
  for (const auto& node : {bare_node(), full_node()}) {
    const auto text = to_json(node);
    const auto back = read_execution_node(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, node);
    EXPECT_EQ(to_json(*back), text);
    // value() throws when the read fails, and gtest reports that exception as a failure of this
    // test.
    EXPECT_EQ(read_execution_node_value(boost::json::parse(text)).value(), node);
    EXPECT_EQ(to_json_value(node), boost::json::parse(text));
  }
  // Absent optional keys read like null ones.
  EXPECT_EQ(read_execution_node(R"({"id":"node-1","threadId":"t1","rootNodeId":"node-1","kind":"root_turn",)"
                                R"("status":"idle","countsForRun":false})")
                .value(),
            bare_node());
}

// Holds no state. Each ReadCase supplies a case name, an input text and the expected message.
class ExecutionNodeRead : public testing::TestWithParam<ReadCase> {};

TEST_P(ExecutionNodeRead, RefusesWhatIsNotWritten) {
  record_test::expect_outcome(read_execution_node(GetParam().text), GetParam());
}

// Each case is built from a golden text with one key taken out or given another value, so it fails
// for a single reason. The nativeItemRef cases omit nativeId, yet the reported error is about
// strength or driver. The last case is not an object at all. The lambda makes each case's name its
// gtest parameter name.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExecutionNodeRead,
    testing::Values(
        ReadCase{"no_counts_for_run", with(bare_node_text, "countsForRun"), "missing field `countsForRun`"},
        ReadCase{"counts_for_run_string", with(bare_node_text, "countsForRun", R"("false")"),
                 "invalid type: string \"false\", expected a boolean"},
        ReadCase{"no_root", with(bare_node_text, "rootNodeId"), "missing field `rootNodeId`"},
        ReadCase{"kind_camel", with(bare_node_text, "kind", R"("rootTurn")"), "unknown variant `rootTurn`"},
        ReadCase{"status_capital", with(bare_node_text, "status", R"("Running")"), "unknown variant `Running`"},
        ReadCase{"status_of_work", with(bare_node_text, "status", R"("done")"), "unknown variant `done`"},
        ReadCase{"ref_bad_strength", with(full_node_text, "nativeItemRef", R"({"driver":"d","strength":"firm"})"),
                 "unknown variant `firm`"},
        ReadCase{"ref_without_driver", with(full_node_text, "nativeItemRef", R"({"strength":"weak"})"),
                 "missing field `driver`"},
        ReadCase{"run_id_number", with(bare_node_text, "runId", "1"), "invalid type: integer `1`"},
        ReadCase{"not_an_object", "1", "invalid type: integer `1`, expected struct ExecutionNode"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Subagents ----

Subagent bare_subagent() {
  // Sets only the required fields, which the no_origin, no_updated_at and no_prompt cases below
  // enforce. Progress, run id, the task reference and every time except updatedAt stay unset.
  Subagent subagent;
  subagent.id = "sub-1";
  subagent.thread_id = "t1";
  subagent.parent_node_id = "node-3";
  subagent.origin = SubagentOrigin::app_owned;
  subagent.created_by = Actor::agent;
  subagent.driver = "claude";
  subagent.provider_instance_id = "claude-1";
  subagent.prompt = "Look around";
  subagent.status = WorkStatus::running;
  subagent.updated_at = at("2024-05-01T10:00:00.000Z");
  return subagent;
}

// Starts from the bare subagent and also changes origin, creator and status, so each enum spelling
// differs between the two texts.
Subagent full_subagent() {
  auto subagent = bare_subagent();
  subagent.run_id = "run-1";
  subagent.origin = SubagentOrigin::provider_native;
  subagent.created_by = Actor::system;
  subagent.provider_thread_id = "pt-2";
  subagent.child_thread_id = "t-child";
  // The reference has no native id, and the expected text writes that as a null nativeId. Its
  // fingerprint and ordinal appear because they are set.
  subagent.native_task_ref = ProviderRef{"claude", std::nullopt, NativeRefStrength::weak, "fp", 3u};
  subagent.title = "Survey";
  subagent.model = "haiku";
  subagent.status = WorkStatus::completed;
  subagent.progress = "3 of 4";
  subagent.result = "Done";
  subagent.started_at = at("2024-05-01T09:00:00.000Z");
  subagent.completed_at = at("2024-05-01T09:30:00.000Z");
  return subagent;
}

// Every absent optional is written as null except progress, which has no key at all. In the full
// text, progress sits between status and result.
constexpr std::string_view bare_subagent_text =
    R"({"id":"sub-1","threadId":"t1","runId":null,"parentNodeId":"node-3","origin":"app_owned","createdBy":"agent",)"
    R"("driver":"claude","providerInstanceId":"claude-1","providerThreadId":null,"childThreadId":null,)"
    R"("nativeTaskRef":null,"prompt":"Look around","title":null,"model":null,"status":"running","result":null,)"
    R"("startedAt":null,"completedAt":null,"updatedAt":"2024-05-01T10:00:00.000Z"})";

constexpr std::string_view full_subagent_text =
    R"({"id":"sub-1","threadId":"t1","runId":"run-1","parentNodeId":"node-3","origin":"provider_native",)"
    R"("createdBy":"system","driver":"claude","providerInstanceId":"claude-1","providerThreadId":"pt-2",)"
    R"("childThreadId":"t-child","nativeTaskRef":{"driver":"claude","nativeId":null,"strength":"weak",)"
    R"("fingerprint":"fp","ordinal":3},"prompt":"Look around","title":"Survey","model":"haiku",)"
    R"("status":"completed","progress":"3 of 4","result":"Done","startedAt":"2024-05-01T09:00:00.000Z",)"
    R"("completedAt":"2024-05-01T09:30:00.000Z","updatedAt":"2024-05-01T10:00:00.000Z"})";

// Exact-text comparison pins both cases: progress is omitted when unset, and it comes before
// result when set.
TEST(SubagentJson, LeavesOutOnlyProgressAndWritesItBeforeResult) {
  EXPECT_EQ(to_json(bare_subagent()), bare_subagent_text);
  EXPECT_EQ(to_json(full_subagent()), full_subagent_text);
}

TEST(SubagentJson, RoundTripsThroughTextAndValue) {
  // These are the same text and value round trips as for nodes, now covering the progress key that
  // is sometimes missing.
  for (const auto& subagent : {bare_subagent(), full_subagent()}) {
    const auto text = to_json(subagent);
    const auto back = read_subagent(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, subagent);
    EXPECT_EQ(to_json(*back), text);
    EXPECT_EQ(read_subagent_value(boost::json::parse(text)).value(), subagent);
    EXPECT_EQ(to_json_value(subagent), boost::json::parse(text));
  }
  // The bare text has no progress key, so this gives progress an explicit null. That must read
  // back equal to the unset value.
  const auto null_progress = read_subagent(with(bare_subagent_text, "progress", "null"));
  ASSERT_TRUE(null_progress) << null_progress.error().message;
  EXPECT_EQ(*null_progress, bare_subagent());
}

class SubagentRead : public testing::TestWithParam<ReadCase> {};

TEST_P(SubagentRead, RefusesWhatIsNotWritten) {
  record_test::expect_outcome(read_subagent(GetParam().text), GetParam());
}

// The one case with an empty expected message takes out both startedAt and completedAt. The other
// cases pin the required keys origin, updatedAt and prompt, exact enum spellings, and that
// progress must be text.
INSTANTIATE_TEST_SUITE_P(
    Cases, SubagentRead,
    testing::Values(
        ReadCase{"no_started_or_completed", with(with(bare_subagent_text, "startedAt"), "completedAt"), ""},
        ReadCase{"no_origin", with(bare_subagent_text, "origin"), "missing field `origin`"},
        ReadCase{"no_updated_at", with(bare_subagent_text, "updatedAt"), "missing field `updatedAt`"},
        ReadCase{"no_prompt", with(bare_subagent_text, "prompt"), "missing field `prompt`"},
        ReadCase{"origin_camel", with(bare_subagent_text, "origin", R"("appOwned")"), "unknown variant `appOwned`"},
        ReadCase{"status_unknown", with(bare_subagent_text, "status", R"("done")"), "unknown variant `done`"},
        ReadCase{"created_by_unknown", with(bare_subagent_text, "createdBy", R"("bot")"), "unknown variant `bot`"},
        ReadCase{"progress_number", with(bare_subagent_text, "progress", "5"), "invalid type: integer `5`"}),
    [](const auto& info) { return std::string(info.param.name); });

// Equality compares every field, down to the reference's ordinal. An updatedAt one millisecond
// later (10:00:00.000 to 10:00:00.001), an unset progress and an unset ordinal each make the
// copies unequal.
TEST(SubagentEquality, SeesAChangeOfUpdateTimeOrProgress) {
  auto touched = full_subagent();
  touched.updated_at = at("2024-05-01T10:00:00.001Z");
  EXPECT_NE(touched, full_subagent());
  auto no_progress = full_subagent();
  no_progress.progress.reset();
  EXPECT_NE(no_progress, full_subagent());
  auto ref = full_subagent();
  // native_task_ref is set in full_subagent, so dereferencing the optional here is valid.
  ref.native_task_ref->ordinal.reset();
  EXPECT_NE(ref, full_subagent());
  EXPECT_EQ(full_subagent(), full_subagent());
}

}  // namespace

}  // namespace agent_engine_contract_execution_node_test
