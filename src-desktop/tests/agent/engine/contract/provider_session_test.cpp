// Provider sessions, their detachment, provider threads and provider turns: stored forms (null or
// left out per key), list defaults, the readers' refusals and whole-record equality.

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "agent/engine/contract/provider_session.hpp"
#include "record_test_support.hpp"

namespace agent_engine_contract_provider_session_test {

namespace {

using namespace agent::engine::contract;
using record_test::at;
using record_test::ReadCase;
using record_test::with;

// ---- Sessions ----

ProviderSession bare_session() {
  // Only required fields are set. model and last_error stay unset and are written as null rather
  // than left out, and capabilities keep their default values.
  ProviderSession session;
  session.id = "provider-session:thread:t1:started:1714557600000";
  session.driver = "codex";
  session.provider_instance_id = "codex-1";
  session.status = ProviderSessionStatus::ready;
  session.cwd = "/work/tree";
  session.created_at = at("2024-05-01T10:00:00.000Z");
  session.updated_at = at("2024-05-01T10:00:01.000Z");
  return session;
}

// The error status, a model, one steering flag and last_error are set, so the written text carries
// model and lastError as strings and the capability matrix differs from the default.
ProviderSession failed_session() {
  auto session = bare_session();
  session.status = ProviderSessionStatus::error;
  session.model = "gpt-5";
  session.capabilities.turns.supports_active_steering = true;
  session.last_error = "spawn failed";
  return session;
}

TEST(ProviderSessionJson, WritesModelAndLastErrorAsNullWhenAbsent) {
  const auto text = to_json(bare_session());
  // Only the text before "capabilities" is compared, so the capability matrix itself is not fixed
  // here; model null comes just before it.
  EXPECT_EQ(
      text.substr(0, text.find(R"("capabilities":)")),
      R"({"id":"provider-session:thread:t1:started:1714557600000","driver":"codex","providerInstanceId":"codex-1",)"
      R"("status":"ready","cwd":"/work/tree","model":null,)");
  // The +2 skips the closing brace of capabilities and the comma, so the slice starts at
  // "createdAt". lastError is the last key and is written as null.
  EXPECT_EQ(text.substr(text.find(R"(},"createdAt")") + 2),
            R"("createdAt":"2024-05-01T10:00:00.000Z","updatedAt":"2024-05-01T10:00:01.000Z","lastError":null})");
  const auto failed = to_json(failed_session());
  EXPECT_NE(failed.find(R"("model":"gpt-5","capabilities":)"), std::string::npos);
  EXPECT_NE(failed.find(R"("lastError":"spawn failed"})"), std::string::npos);
}

TEST(ProviderSessionJson, RoundTripsThroughTextAndValue) {
  for (const auto& session : {bare_session(), failed_session()}) {
    const auto text = to_json(session);
    const auto back = read_provider_session(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, session);
    EXPECT_EQ(to_json(*back), text);
    EXPECT_EQ(read_provider_session_value(boost::json::parse(text)).value(), session);
    EXPECT_EQ(to_json_value(session), boost::json::parse(text));
  }
  // The two-argument with drops a key, as the missing-field rows show. Dropping both model and
  // lastError reads back equal to bare_session, so an absent key and null both read as unset.
  EXPECT_EQ(read_provider_session(with(with(to_json(bare_session()), "model"), "lastError")).value(), bare_session());
}

class ProviderSessionRead : public testing::TestWithParam<ReadCase> {};

TEST_P(ProviderSessionRead, RefusesWhatIsNotWritten) {
  record_test::expect_outcome(read_provider_session(GetParam().text), GetParam());
}

// capabilities, cwd and updatedAt are required. Status spellings are case-sensitive, and a thread
// status such as idle is not a session status. model must be a string or null.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProviderSessionRead,
    testing::Values(
        ReadCase{"no_capabilities", with(to_json(bare_session()), "capabilities"), "missing field `capabilities`"},
        ReadCase{"no_cwd", with(to_json(bare_session()), "cwd"), "missing field `cwd`"},
        ReadCase{"no_updated_at", with(to_json(bare_session()), "updatedAt"), "missing field `updatedAt`"},
        ReadCase{"status_capital", with(to_json(bare_session()), "status", R"("Ready")"), "unknown variant `Ready`"},
        ReadCase{"status_of_thread", with(to_json(bare_session()), "status", R"("idle")"), "unknown variant `idle`"},
        ReadCase{"model_number", with(to_json(bare_session()), "model", "4"), "invalid type: integer `4`"},
        ReadCase{"not_an_object", R"("ps")", "invalid type: string \"ps\", expected struct ProviderSession"}),
    [](const auto& info) { return std::string(info.param.name); });

// The capability matrix is part of equality, so flipping one flag makes two sessions unequal.
TEST(ProviderSessionEquality, ComparesTheCapabilityMatrix) {
  auto steer = bare_session();
  steer.capabilities.turns.supports_active_steering = true;
  EXPECT_NE(steer, bare_session());
  EXPECT_EQ(bare_session(), bare_session());
}

// Unlike a session's model, an absent reason is left out rather than written as null.
TEST(ProviderSessionDetachedJson, LeavesOutAnAbsentReason) {
  const ProviderSessionDetached bare{"ps-1", at("2024-05-01T12:00:00.000Z"), std::nullopt};
  const ProviderSessionDetached reasoned{"ps-1", at("2024-05-01T12:00:00.000Z"), "closed by user"};
  EXPECT_EQ(to_json(bare), R"({"providerSessionId":"ps-1","detachedAt":"2024-05-01T12:00:00.000Z"})");
  EXPECT_EQ(to_json(reasoned),
            R"({"providerSessionId":"ps-1","detachedAt":"2024-05-01T12:00:00.000Z","reason":"closed by user"})");
  for (const auto& detached : {bare, reasoned}) {
    EXPECT_EQ(read_provider_session_detached(to_json(detached)).value(), detached);
    EXPECT_EQ(read_provider_session_detached_value(to_json_value(detached)).value(), detached);
  }
  // Reading accepts reason null and an offset time: 14:00+02:00 is the same instant as 12:00Z, so
  // the result equals bare.
  EXPECT_EQ(read_provider_session_detached(
                R"({"providerSessionId":"ps-1","detachedAt":"2024-05-01T14:00:00+02:00","reason":null})")
                .value(),
            bare);
  const auto no_time = read_provider_session_detached(R"({"providerSessionId":"ps-1"})");
  ASSERT_FALSE(no_time);
  EXPECT_EQ(record_test::without_position(no_time.error().message), "missing field `detachedAt`");
  EXPECT_NE(reasoned, bare);
}

// ---- Provider threads ----

ProviderThread bare_thread() {
  // Only required fields are set. handoffIds is still written as [], the optional ids, references
  // and run ordinals are written as null, and the task list, usage and metadata are left out.
  ProviderThread thread;
  thread.id = "provider-thread:thread:t1:ordinal:1";
  thread.driver = "claude";
  thread.provider_instance_id = "claude-1";
  thread.status = ProviderThreadStatus::not_loaded;
  thread.created_at = at("2024-05-01T10:00:00.000Z");
  thread.updated_at = at("2024-05-01T10:00:00.000Z");
  return thread;
}

ProviderThread full_thread() {
  auto thread = bare_thread();
  thread.handoff_ids = {"handoff-1", "handoff-2"};
  thread.provider_session_id = "ps-1";
  thread.app_thread_id = "t1";
  thread.owner_node_id = "node-1";
  // The two trailing nullopt fields of a reference are left out when written. The head reference
  // below sets the last one, which is written as "ordinal":4.
  thread.native_thread_ref = ProviderRef{"claude", "sess-9", NativeRefStrength::strong, std::nullopt, std::nullopt};
  thread.native_conversation_head_ref = ProviderRef{"claude", "msg-4", NativeRefStrength::weak, std::nullopt, 4u};
  thread.status = ProviderThreadStatus::active;
  thread.first_run_ordinal = 1;
  // 4294967295 is the largest unsigned 32-bit value; the table below refuses 4294967296, so run
  // ordinals must fit 32 bits.
  thread.last_run_ordinal = 4294967295u;
  thread.pending_background_tasks = {pending_task::Command{"task-1", "npm test"}};
  // Only usedTokens, maxTokens and cost are set, and the written text shows only those keys; each
  // nullopt field is left out.
  thread.context_usage = ThreadTokenUsageSnapshot{1200,         std::nullopt, 200000,       std::nullopt,
                                                  std::nullopt, std::nullopt, std::nullopt, TokenCost{0.5, "USD"}};
  // The selection has no options, so its written form has no "options" key, as with ModelSelection
  // on its own.
  thread.native_metadata = ProviderThreadNativeMetadata{ModelSelection{"claude-1", "opus", {}}, "Refactor"};
  return thread;
}

constexpr std::string_view bare_thread_text =
    R"({"handoffIds":[],"id":"provider-thread:thread:t1:ordinal:1","driver":"claude","providerInstanceId":"claude-1",)"
    R"("providerSessionId":null,"appThreadId":null,"ownerNodeId":null,"nativeThreadRef":null,)"
    R"("nativeConversationHeadRef":null,"status":"not_loaded","firstRunOrdinal":null,"lastRunOrdinal":null,)"
    R"("createdAt":"2024-05-01T10:00:00.000Z","updatedAt":"2024-05-01T10:00:00.000Z"})";

constexpr std::string_view full_thread_text =
    R"({"handoffIds":["handoff-1","handoff-2"],"id":"provider-thread:thread:t1:ordinal:1","driver":"claude",)"
    R"("providerInstanceId":"claude-1","providerSessionId":"ps-1","appThreadId":"t1","ownerNodeId":"node-1",)"
    R"("nativeThreadRef":{"driver":"claude","nativeId":"sess-9","strength":"strong"},)"
    R"("nativeConversationHeadRef":{"driver":"claude","nativeId":"msg-4","strength":"weak","ordinal":4},)"
    R"("status":"active","firstRunOrdinal":1,"lastRunOrdinal":4294967295,)"
    R"("pendingBackgroundTasks":[{"kind":"command","taskId":"task-1","description":"npm test"}],)"
    R"("contextUsage":{"usedTokens":1200,"maxTokens":200000,"cost":{"amount":0.5,"currency":"USD"}},)"
    R"("nativeMetadata":{"modelSelection":{"instanceId":"claude-1","model":"opus"},"title":"Refactor"},)"
    R"("createdAt":"2024-05-01T10:00:00.000Z","updatedAt":"2024-05-01T10:00:00.000Z"})";

TEST(ProviderThreadJson, WritesHandoffIdsAlwaysAndLeavesOutEmptyTasksUsageAndMetadata) {
  EXPECT_EQ(to_json(bare_thread()), bare_thread_text);
  EXPECT_EQ(to_json(full_thread()), full_thread_text);
}

TEST(ProviderThreadJson, RoundTripsThroughTextAndValue) {
  for (const auto& thread : {bare_thread(), full_thread()}) {
    const auto text = to_json(thread);
    const auto back = read_provider_thread(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, thread);
    EXPECT_EQ(to_json(*back), text);
    EXPECT_EQ(read_provider_thread_value(boost::json::parse(text)).value(), thread);
    EXPECT_EQ(to_json_value(thread), boost::json::parse(text));
  }
}

// A missing handoffIds reads as empty, null contextUsage and nativeMetadata read as absent, and a
// missing ownerNodeId reads as unset. Writing the result gives back the canonical bare text.
TEST(ProviderThreadJson, ReadsMissingListsAsEmptyAndNullOptionalsAsAbsent) {
  auto text = with(bare_thread_text, "handoffIds");
  text = with(text, "contextUsage", "null");
  text = with(text, "nativeMetadata", "null");
  text = with(text, "ownerNodeId");
  const auto thread = read_provider_thread(text);
  ASSERT_TRUE(thread) << thread.error().message;
  EXPECT_EQ(*thread, bare_thread());
  EXPECT_EQ(to_json(*thread), bare_thread_text);
}

// Metadata given as {} is present but empty. It differs from absent metadata and is written back
// as {}.
TEST(ProviderThreadJson, KeepsEmptyMetadataApartFromAbsentMetadata) {
  const auto empty = read_provider_thread(with(bare_thread_text, "nativeMetadata", "{}"));
  ASSERT_TRUE(empty) << empty.error().message;
  ASSERT_TRUE(empty->native_metadata.has_value());
  EXPECT_EQ(*empty->native_metadata, ProviderThreadNativeMetadata{});
  EXPECT_NE(*empty, bare_thread());
  EXPECT_NE(to_json(*empty).find(R"("nativeMetadata":{},"createdAt")"), std::string::npos);

  auto titled = bare_thread();
  // Metadata with only a title leaves the modelSelection key out.
  titled.native_metadata = ProviderThreadNativeMetadata{std::nullopt, "Only a title"};
  EXPECT_NE(to_json(titled).find(R"("nativeMetadata":{"title":"Only a title"},)"), std::string::npos);
}

class ProviderThreadRead : public testing::TestWithParam<ReadCase> {};

TEST_P(ProviderThreadRead, RefusesWhatIsNotWritten) {
  record_test::expect_outcome(read_provider_thread(GetParam().text), GetParam());
}

// handoffIds and pendingBackgroundTasks may be missing but not null. Nested records report their
// own missing keys. Status must be the snake_case spelling. Ordinals must lie from 0 to
// 4294967295. Handoff ids must be strings.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProviderThreadRead,
    testing::Values(
        ReadCase{"handoff_ids_null", with(bare_thread_text, "handoffIds", "null"), "invalid type: null"},
        ReadCase{"tasks_null", with(bare_thread_text, "pendingBackgroundTasks", "null"), "invalid type: null"},
        ReadCase{"task_unknown_kind",
                 with(bare_thread_text, "pendingBackgroundTasks", R"([{"kind":"job","taskId":"x"}])"),
                 "unknown variant `job`"},
        ReadCase{"usage_without_used_tokens", with(bare_thread_text, "contextUsage", R"({"maxTokens":5})"),
                 "missing field `usedTokens`"},
        ReadCase{"metadata_bad_selection",
                 with(bare_thread_text, "nativeMetadata", R"({"modelSelection":{"model":"m"}})"),
                 "missing field `instanceId`"},
        ReadCase{"status_camel", with(bare_thread_text, "status", R"("notLoaded")"), "unknown variant `notLoaded`"},
        ReadCase{"first_ordinal_negative", with(bare_thread_text, "firstRunOrdinal", "-1"), "invalid value"},
        ReadCase{"last_ordinal_too_big", with(bare_thread_text, "lastRunOrdinal", "4294967296"), "invalid value"},
        ReadCase{"no_driver", with(bare_thread_text, "driver"), "missing field `driver`"},
        ReadCase{"no_created_at", with(bare_thread_text, "createdAt"), "missing field `createdAt`"},
        ReadCase{"handoff_id_number", with(bare_thread_text, "handoffIds", "[1]"), "invalid type: integer `1`"}),
    [](const auto& info) { return std::string(info.param.name); });

// Equality reaches into nested optionals: a reference's ordinal, a cost amount, a selection's
// options and the task list all count.
TEST(ProviderThreadEquality, ComparesReferencesUsageMetadataAndTasks) {
  auto head = full_thread();
  head.native_conversation_head_ref->ordinal = 5;
  EXPECT_NE(head, full_thread());
  auto usage = full_thread();
  usage.context_usage->cost->amount = 0.25;
  EXPECT_NE(usage, full_thread());
  auto metadata = full_thread();
  metadata.native_metadata->model_selection->options.push_back({"effort", std::string("low")});
  EXPECT_NE(metadata, full_thread());
  auto tasks = full_thread();
  tasks.pending_background_tasks.push_back(pending_task::Monitor{"m-1", std::nullopt});
  EXPECT_NE(tasks, full_thread());
  EXPECT_EQ(full_thread(), full_thread());
}

// ---- Provider turns ----

ProviderTurn bare_turn() {
  // Only required fields are set. runAttemptId, nativeTurnRef, startedAt and completedAt are
  // written as null, and tokenUsage is left out.
  ProviderTurn turn;
  turn.id = "provider-turn:provider-thread:pt-1:ordinal:1";
  turn.provider_thread_id = "pt-1";
  turn.node_id = "node-1";
  turn.ordinal = 1;
  turn.status = ProviderTurnStatus::pending;
  return turn;
}

ProviderTurn full_turn() {
  ProviderTurn turn;
  turn.id = "provider-turn:provider-thread:pt-1:ordinal:2";
  turn.provider_thread_id = "pt-1";
  turn.node_id = "node-2";
  turn.run_attempt_id = "att-1";
  turn.native_turn_ref = ProviderRef{"codex", "turn-77", NativeRefStrength::strong, std::nullopt, std::nullopt};
  turn.ordinal = 2;
  turn.status = ProviderTurnStatus::cancelled;
  turn.started_at = at("2024-05-01T10:00:00.000Z");
  turn.completed_at = at("2024-05-01T10:02:00.000Z");
  // 18446744073709551615 is the largest unsigned 64-bit value, and the table refuses one more.
  // updatedAt inside token usage is free text, so "just now" is kept as is.
  turn.token_usage = ProviderTurnTokenUsage{18446744073709551615ull, 200000, 10, 5, 3, 1, "just now"};
  return turn;
}

constexpr std::string_view bare_turn_text =
    R"({"id":"provider-turn:provider-thread:pt-1:ordinal:1","providerThreadId":"pt-1","nodeId":"node-1",)"
    R"("runAttemptId":null,"nativeTurnRef":null,"ordinal":1,"status":"pending","startedAt":null,"completedAt":null})";

constexpr std::string_view full_turn_text =
    R"({"id":"provider-turn:provider-thread:pt-1:ordinal:2","providerThreadId":"pt-1","nodeId":"node-2",)"
    R"("runAttemptId":"att-1","nativeTurnRef":{"driver":"codex","nativeId":"turn-77","strength":"strong"},)"
    R"("ordinal":2,"status":"cancelled","startedAt":"2024-05-01T10:00:00.000Z",)"
    R"("completedAt":"2024-05-01T10:02:00.000Z","tokenUsage":{"usedTokens":18446744073709551615,)"
    R"("maxTokens":200000,"inputTokens":10,"cachedInputTokens":5,"outputTokens":3,"reasoningOutputTokens":1,)"
    R"("updatedAt":"just now"}})";

TEST(ProviderTurnJson, LeavesOutOnlyTheTokenUsage) {
  EXPECT_EQ(to_json(bare_turn()), bare_turn_text);
  EXPECT_EQ(to_json(full_turn()), full_turn_text);
  auto minimal_usage = bare_turn();
  minimal_usage.token_usage = ProviderTurnTokenUsage{42,           std::nullopt, std::nullopt,          std::nullopt,
                                                     std::nullopt, std::nullopt, "2024-05-01T10:00:00Z"};
  // The minimal-usage text matches the bare text up to its closing brace, so slicing at size() - 1
  // keeps only the appended tokenUsage tail. Only usedTokens and updatedAt are written.
  EXPECT_EQ(to_json(minimal_usage).substr(bare_turn_text.size() - 1),
            R"(,"tokenUsage":{"usedTokens":42,"updatedAt":"2024-05-01T10:00:00Z"}})");
}

TEST(ProviderTurnJson, RoundTripsThroughTextAndValue) {
  for (const auto& turn : {bare_turn(), full_turn()}) {
    const auto text = to_json(turn);
    const auto back = read_provider_turn(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, turn);
    EXPECT_EQ(to_json(*back), text);
    EXPECT_EQ(read_provider_turn_value(boost::json::parse(text)).value(), turn);
    EXPECT_EQ(to_json_value(turn), boost::json::parse(text));
  }
}

class ProviderTurnRead : public testing::TestWithParam<ReadCase> {};

TEST_P(ProviderTurnRead, RefusesWhatIsNotWritten) {
  record_test::expect_outcome(read_provider_turn(GetParam().text), GetParam());
}

// The status must be the exact lower-case spelling, so "canceled" with one l is refused. The
// ordinal must fit 32 bits unsigned. Each token count must fit 64 bits unsigned and not be
// negative. updatedAt must be a string.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProviderTurnRead,
    testing::Values(
        ReadCase{"usage_null", with(bare_turn_text, "tokenUsage", "null"), ""},
        ReadCase{"status_capital", with(bare_turn_text, "status", R"("Completed")"), "unknown variant `Completed`"},
        ReadCase{"status_one_l", with(bare_turn_text, "status", R"("canceled")"), "unknown variant `canceled`"},
        ReadCase{"ordinal_negative", with(bare_turn_text, "ordinal", "-1"), "invalid value: integer `-1`"},
        ReadCase{"ordinal_too_big", with(bare_turn_text, "ordinal", "4294967296"), "invalid value"},
        ReadCase{"no_node", with(bare_turn_text, "nodeId"), "missing field `nodeId`"},
        ReadCase{"usage_without_updated_at", with(bare_turn_text, "tokenUsage", R"({"usedTokens":1})"),
                 "missing field `updatedAt`"},
        ReadCase{"usage_count_too_big",
                 with(bare_turn_text, "tokenUsage", R"({"usedTokens":18446744073709551616,"updatedAt":"x"})"),
                 "invalid"},
        ReadCase{"usage_count_negative", with(bare_turn_text, "tokenUsage", R"({"usedTokens":-1,"updatedAt":"x"})"),
                 "invalid value"},
        ReadCase{"usage_updated_at_number", with(bare_turn_text, "tokenUsage", R"({"usedTokens":1,"updatedAt":1})"),
                 "invalid type: integer `1`"}),
    [](const auto& info) { return std::string(info.param.name); });

// A turn status is also written on its own as a bare JSON string.
TEST(ProviderTurnStatusJson, IsAStandaloneString) {
  EXPECT_EQ(to_json(ProviderTurnStatus::interrupted), R"("interrupted")");
  EXPECT_EQ(to_json_value(ProviderTurnStatus::completed), boost::json::value("completed"));
}

// Equality covers each optional count inside token usage and the strength of the native reference.
TEST(ProviderTurnEquality, ComparesReferenceAndTokenUsage) {
  auto usage = full_turn();
  usage.token_usage->reasoning_output_tokens.reset();
  EXPECT_NE(usage, full_turn());
  auto ref = full_turn();
  ref.native_turn_ref->strength = NativeRefStrength::weak;
  EXPECT_NE(ref, full_turn());
  EXPECT_EQ(full_turn(), full_turn());
}

}  // namespace

}  // namespace agent_engine_contract_provider_session_test
