// Runs and run attempts: their stored forms (which optional keys are null and which are left out),
// the reader's refusals, and the equality on which the engine decides whether a run changed.

#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "agent/engine/contract/run.hpp"
#include "record_test_support.hpp"

namespace agent_engine_contract_run_test {

namespace {

using namespace agent::engine::contract;
using record_test::at;
using record_test::ReadCase;
using record_test::with;

// Sets every field of a run, including the three queue fields that are left out when absent.
// queue_held is false here so that a present false is written.
Run full_run() {
  Run run;
  run.context_handoff_id = "handoff-1";
  run.id = "run-2";
  run.thread_id = "t1";
  run.ordinal = 2;
  run.provider_instance_id = "claude-1";
  // Model options are pairs of id and value. They are written as an array of objects with id and
  // value keys.
  run.model_selection = ModelSelection{"claude-1", "opus", {{"effort", std::string("high")}}};
  run.provider_thread_id = "pt-1";
  run.user_message_id = "msg-2";
  run.root_node_id = "node-root";
  run.active_attempt_id = "att-1";
  run.status = RunStatus::queued;
  run.queue_position = 1;
  run.queue_held = false;
  run.queue_hold_reason = QueueHoldReason::delivery_unconfirmed;
  run.requested_at = at("2024-05-01T10:00:00.000Z");
  run.started_at = at("2024-05-01T10:00:01.500Z");
  run.completed_at = at("2024-05-01T10:05:00.000Z");
  run.checkpoint_id = "cp-1";
  return run;
}

// A run with only the required fields; every optional and the model options stay empty.
Run bare_run() {
  Run run;
  run.id = "run-1";
  run.thread_id = "t1";
  run.ordinal = 1;
  run.provider_instance_id = "codex";
  run.model_selection = ModelSelection{"codex", "gpt-5", {}};
  run.user_message_id = "msg-1";
  run.status = RunStatus::running;
  run.requested_at = at("2024-05-01T10:00:00.000Z");
  return run;
}

// The exact written form with every field present. contextHandoffId comes first, ahead of id, and
// the queue fields sit between status and requestedAt.
constexpr std::string_view full_run_text =
    R"({"contextHandoffId":"handoff-1","id":"run-2","threadId":"t1","ordinal":2,"providerInstanceId":"claude-1",)"
    R"("modelSelection":{"instanceId":"claude-1","model":"opus","options":[{"id":"effort","value":"high"}]},)"
    R"("providerThreadId":"pt-1","userMessageId":"msg-2","rootNodeId":"node-root","activeAttemptId":"att-1",)"
    R"("status":"queued","queuePosition":1,"queueHeld":false,"queueHoldReason":"delivery_unconfirmed",)"
    R"("requestedAt":"2024-05-01T10:00:00.000Z","startedAt":"2024-05-01T10:00:01.500Z",)"
    R"("completedAt":"2024-05-01T10:05:00.000Z","checkpointId":"cp-1"})";

// Absent optionals other than the queue fields are written as null. The queue fields are left out
// entirely. Empty model options are also left out of modelSelection.
constexpr std::string_view bare_run_text =
    R"({"contextHandoffId":null,"id":"run-1","threadId":"t1","ordinal":1,"providerInstanceId":"codex",)"
    R"("modelSelection":{"instanceId":"codex","model":"gpt-5"},"providerThreadId":null,"userMessageId":"msg-1",)"
    R"("rootNodeId":null,"activeAttemptId":null,"status":"running","requestedAt":"2024-05-01T10:00:00.000Z",)"
    R"("startedAt":null,"completedAt":null,"checkpointId":null})";

// Whole-string comparison fixes the key order and the null-against-omission choice for each field.
TEST(RunJson, WritesNullsForSixOptionalsAndLeavesOutTheQueueFields) {
  EXPECT_EQ(to_json(full_run()), full_run_text);
  EXPECT_EQ(to_json(bare_run()), bare_run_text);
}

// Round trip through both readers, with the value writer matching the parsed text.
TEST(RunJson, RoundTripsThroughTextAndValue) {
  for (const auto& run : {full_run(), bare_run()}) {
    const auto text = to_json(run);
    const auto back = read_run(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, run);
    EXPECT_EQ(to_json(*back), text);
    const auto from_value = read_run_value(boost::json::parse(text));
    ASSERT_TRUE(from_value) << from_value.error().message;
    EXPECT_EQ(*from_value, run);
    EXPECT_EQ(to_json_value(run), boost::json::parse(text));
  }
}

// Missing and null read alike: two nullable keys are removed, the queue keys become explicit
// nulls, and an unknown nested key is added. The run still equals the bare run, and writing it
// again restores the canonical nulls and omissions.
TEST(RunJson, ReadsMissingOrNullOptionalsAsAbsent) {
  auto text = with(bare_run_text, "rootNodeId");
  text = with(text, "contextHandoffId");
  text = with(text, "queueHoldReason", "null");
  text = with(text, "queuePosition", "null");
  text = with(text, "queueHeld", "null");
  text = with(text, "extra", R"({"nested":[1,2]})");
  const auto run = read_run(text);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(*run, bare_run());
  EXPECT_EQ(to_json(*run), bare_run_text);
}

// Refusals for runs, checked against message prefixes.
class RunRead : public testing::TestWithParam<ReadCase> {};

TEST_P(RunRead, RefusesWhatIsNotWritten) { record_test::expect_outcome(read_run(GetParam().text), GetParam()); }

// Status spellings are exact and case sensitive. Statuses from other sets, such as idle, are
// refused. A null modelSelection is refused, not read as absent. The full hold-reason message
// fixes the order of the six reasons.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunRead,
    testing::Values(
        ReadCase{"status_capital", with(bare_run_text, "status", R"("Running")"), "unknown variant `Running`"},
        ReadCase{"status_of_thread_list", with(bare_run_text, "status", R"("idle")"), "unknown variant `idle`"},
        ReadCase{"no_requested_at", with(bare_run_text, "requestedAt"), "missing field `requestedAt`"},
        ReadCase{"no_model_selection", with(bare_run_text, "modelSelection"), "missing field `modelSelection`"},
        ReadCase{"null_model_selection", with(bare_run_text, "modelSelection", "null"),
                 "invalid type: null, expected struct ModelSelection"},
        ReadCase{"hold_reason_unknown", with(bare_run_text, "queueHoldReason", R"("paused")"),
                 "unknown variant `paused`, expected one of `edited`, `stopped`, `turn_failed`, `session_ended`, "
                 "`restarted`, `delivery_unconfirmed`"},
        ReadCase{"hold_reason_position", with(bare_run_text, "queueHoldReason", "0"), "invalid type: integer `0`"},
        ReadCase{"held_as_string", with(bare_run_text, "queueHeld", R"("true")"), "invalid type: string"},
        ReadCase{"ordinal_negative", with(bare_run_text, "ordinal", "-1"), "invalid value: integer `-1`"},
        ReadCase{"ordinal_too_big", with(bare_run_text, "ordinal", "4294967296"), "invalid value"},
        ReadCase{"position_too_big", with(bare_run_text, "queuePosition", "4294967296"), "invalid value"},
        ReadCase{"time_not_rfc3339", with(bare_run_text, "requestedAt", R"("2024-05-01T10:00:00")"),
                 "premature end of input"},
        ReadCase{"time_before_1970", with(bare_run_text, "startedAt", R"("1969-12-31T23:59:59Z")"),
                 "a time before 1970 is not supported"},
        ReadCase{"id_number", with(bare_run_text, "id", "7"), "invalid type: integer `7`, expected a string"},
        ReadCase{"duplicate_id", R"({"id":"a","id":"b"})", "duplicate field `id`"},
        ReadCase{"not_an_object", R"("run-1")", "invalid type: string \"run-1\", expected struct Run"}),
    [](const auto& info) { return std::string(info.param.name); });

// Equality must see every change, because the engine uses it to decide whether a run changed. A
// present false queueHeld differs from an absent one, both in equality and in the written text.
TEST(RunEquality, TellsAbsentFromFalseAndSeesEveryChange) {
  auto held_false = bare_run();
  held_false.queue_held = false;
  EXPECT_NE(held_false, bare_run());
  EXPECT_NE(to_json(held_false), to_json(bare_run()));
  EXPECT_NE(to_json(held_false).find(R"("queueHeld":false)"), std::string::npos);

  // Covers a queue position change, a one-millisecond change in a time, and one added model
  // option. Each of these counts as a change.
  auto moved = full_run();
  moved.queue_position = 2;
  EXPECT_NE(moved, full_run());
  auto later = full_run();
  later.requested_at = at("2024-05-01T10:00:00.001Z");
  EXPECT_NE(later, full_run());
  auto reordered = full_run();
  reordered.model_selection.options.push_back({"fast", true});
  EXPECT_NE(reordered, full_run());
  EXPECT_EQ(full_run(), full_run());
}

// The cast again assumes enumerator order matches the array. There are ten statuses, and
// rolled_back is the only one with an underscore.
TEST(RunStatusJson, WritesEachStatusAsItsString) {
  constexpr std::string_view words[] = {"preparing", "queued",      "starting", "running",   "waiting",
                                        "completed", "interrupted", "failed",   "cancelled", "rolled_back"};
  for (std::size_t i = 0; i < std::size(words); ++i) {
    const auto status = static_cast<RunStatus>(i);
    EXPECT_EQ(to_json(status), std::string("\"") + std::string(words[i]) + "\"");
    EXPECT_EQ(to_json_value(status), boost::json::value(words[i]));
  }
}

// Which statuses count as in flight: the engine interrupts, recovers and shows these as running.
TEST(StatusSets, InFlightRunsAndNodes) {
  // queued is the only non-terminal run status outside the in-flight set. Preparing, starting,
  // running and waiting are inside it.
  const std::pair<RunStatus, bool> runs[] = {
      {RunStatus::preparing, true},    {RunStatus::queued, false},      {RunStatus::starting, true},
      {RunStatus::running, true},      {RunStatus::waiting, true},      {RunStatus::completed, false},
      {RunStatus::interrupted, false}, {RunStatus::failed, false},      {RunStatus::cancelled, false},
      {RunStatus::rolled_back, false},
  };
  for (const auto& [status, in_flight] : runs) EXPECT_EQ(is_in_flight(status), in_flight) << to_json(status);

  using N = ExecutionNodeStatus;
  // For nodes, pending counts as in flight while idle does not. Every terminal node status is
  // outside the set, interrupted included.
  const std::pair<N, bool> nodes[] = {
      {N::idle, false},        {N::pending, true}, {N::running, true},    {N::waiting, true},
      {N::completed, false},   {N::failed, false}, {N::cancelled, false}, {N::rolled_back, false},
      {N::interrupted, false},
  };
  for (const auto& [status, in_flight] : nodes) {
    // The node status has no string form checked here, so failures print its numeric value.
    EXPECT_EQ(is_in_flight(status), in_flight) << static_cast<int>(status);
  }
}

// ---- Run attempts ----

RunAttempt full_attempt() {
  // An attempt with every field set, including the native thread id, the one field that is left
  // out when absent.
  RunAttempt attempt;
  attempt.id = "att-1";
  attempt.native_thread_id = "native-thread-9";
  attempt.run_id = "run-2";
  attempt.attempt_ordinal = 1;
  attempt.root_node_id = "node-root";
  attempt.provider_instance_id = "claude-1";
  attempt.provider_thread_id = "pt-1";
  attempt.provider_turn_id = "turn-1";
  attempt.reason = RunAttemptReason::provider_recovery;
  attempt.status = RunAttemptStatus::superseded;
  attempt.started_at = at("2024-05-01T10:00:01.000Z");
  attempt.completed_at = at("2024-05-01T10:00:09.000Z");
  return attempt;
}

// The second attempt of the same run, with no native thread, no provider turn and no times.
RunAttempt bare_attempt() {
  RunAttempt attempt;
  attempt.id = "att-2";
  attempt.run_id = "run-2";
  attempt.attempt_ordinal = 2;
  attempt.root_node_id = "node-root";
  attempt.provider_instance_id = "claude-1";
  attempt.provider_thread_id = "pt-1";
  attempt.reason = RunAttemptReason::initial;
  attempt.status = RunAttemptStatus::pending;
  return attempt;
}

// In the full form, nativeThreadId is written right after id.
constexpr std::string_view full_attempt_text =
    R"({"id":"att-1","nativeThreadId":"native-thread-9","runId":"run-2","attemptOrdinal":1,"rootNodeId":"node-root",)"
    R"("providerInstanceId":"claude-1","providerThreadId":"pt-1","providerTurnId":"turn-1",)"
    R"("reason":"provider_recovery","status":"superseded","startedAt":"2024-05-01T10:00:01.000Z",)"
    R"("completedAt":"2024-05-01T10:00:09.000Z"})";

// The native thread id is left out, while the absent provider turn and both times are written as
// null.
constexpr std::string_view bare_attempt_text =
    R"({"id":"att-2","runId":"run-2","attemptOrdinal":2,"rootNodeId":"node-root","providerInstanceId":"claude-1",)"
    R"("providerThreadId":"pt-1","providerTurnId":null,"reason":"initial","status":"pending","startedAt":null,)"
    R"("completedAt":null})";

TEST(RunAttemptJson, LeavesOutOnlyTheNativeThreadId) {
  EXPECT_EQ(to_json(full_attempt()), full_attempt_text);
  EXPECT_EQ(to_json(bare_attempt()), bare_attempt_text);
}

// Round trip through both readers; the written text must come back unchanged.
TEST(RunAttemptJson, RoundTripsThroughTextAndValue) {
  for (const auto& attempt : {full_attempt(), bare_attempt()}) {
    const auto text = to_json(attempt);
    const auto back = read_run_attempt(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, attempt);
    EXPECT_EQ(to_json(*back), text);
    EXPECT_EQ(read_run_attempt_value(boost::json::parse(text)).value(), attempt);
    EXPECT_EQ(to_json_value(attempt), boost::json::parse(text));
  }
}

// Refusals and acceptances for attempts.
class RunAttemptRead : public testing::TestWithParam<ReadCase> {};

TEST_P(RunAttemptRead, RefusesWhatIsNotWritten) {
  record_test::expect_outcome(read_run_attempt(GetParam().text), GetParam());
}

// A null native thread id and a missing provider turn both read. rootNodeId and providerThreadId
// are required. Reasons and statuses have their own sets, so the run status queued is refused for
// an attempt.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunAttemptRead,
    testing::Values(
        ReadCase{"native_thread_null", with(bare_attempt_text, "nativeThreadId", "null"), ""},
        ReadCase{"no_provider_turn", with(bare_attempt_text, "providerTurnId"), ""},
        ReadCase{"no_root_node", with(bare_attempt_text, "rootNodeId"), "missing field `rootNodeId`"},
        ReadCase{"no_provider_thread", with(bare_attempt_text, "providerThreadId"), "missing field `providerThreadId`"},
        ReadCase{"ordinal_negative", with(bare_attempt_text, "attemptOrdinal", "-1"), "invalid value: integer `-1`"},
        ReadCase{"reason_unknown", with(bare_attempt_text, "reason", R"("steering-restart")"),
                 "unknown variant `steering-restart`"},
        ReadCase{"status_of_run", with(bare_attempt_text, "status", R"("queued")"), "unknown variant `queued`"},
        ReadCase{"not_an_object", "true", "invalid type: boolean `true`, expected struct RunAttempt"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace agent_engine_contract_run_test
