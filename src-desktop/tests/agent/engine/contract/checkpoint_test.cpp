// Checkpoint scopes and checkpoints: every key always written (absent values as null, no files as
// []), the readers' refusals, the free-text change kind, and positional equality of file lists.

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "agent/engine/contract/run.hpp"
#include "record_test_support.hpp"

namespace agent_engine_contract_checkpoint_test {

namespace {

using namespace agent::engine::contract;
using record_test::at;
using record_test::ReadCase;
using record_test::with;

// run_id, parent_scope_id and provider_thread_id are left unset, and that is what makes them write
// as null in bare_scope_text.
CheckpointScope bare_scope() {
  CheckpointScope scope;
  scope.id = "scope-1";
  scope.thread_id = "t1";
  scope.node_id = "node-1";
  scope.kind = CheckpointScopeKind::root_run;
  scope.ordinal_within_parent = 0;
  scope.advances_app_run_count = true;
  scope.cwd = "/work/tree";
  // This time must match the createdAt text in bare_scope_text exactly, including the three
  // fraction digits.
  scope.created_at = at("2024-05-01T10:00:00.000Z");
  return scope;
}

// Every optional field is set, so full_scope_text contains no nulls. Ordinal 7 and false check
// that non-default values are written as given.
CheckpointScope full_scope() {
  CheckpointScope scope;
  scope.id = "scope-2";
  scope.thread_id = "t1";
  scope.run_id = "run-1";
  scope.node_id = "node-2";
  scope.parent_scope_id = "scope-1";
  scope.provider_thread_id = "pt-1";
  scope.kind = CheckpointScopeKind::provider_thread;
  scope.ordinal_within_parent = 7;
  scope.advances_app_run_count = false;
  scope.cwd = "/w";
  scope.created_at = at("2024-05-01T11:00:00.000Z");
  return scope;
}

// Keys are in the writer's order. Absent optional ids are written as null rather than left out.
constexpr std::string_view bare_scope_text =
    R"({"id":"scope-1","threadId":"t1","runId":null,"nodeId":"node-1","parentScopeId":null,"providerThreadId":null,)"
    R"("kind":"root_run","ordinalWithinParent":0,"advancesAppRunCount":true,"cwd":"/work/tree",)"
    R"("createdAt":"2024-05-01T10:00:00.000Z"})";

constexpr std::string_view full_scope_text =
    R"({"id":"scope-2","threadId":"t1","runId":"run-1","nodeId":"node-2","parentScopeId":"scope-1",)"
    R"("providerThreadId":"pt-1","kind":"provider_thread","ordinalWithinParent":7,"advancesAppRunCount":false,)"
    R"("cwd":"/w","createdAt":"2024-05-01T11:00:00.000Z"})";

// The whole string is compared, so both key order and null handling are fixed by these texts.
TEST(CheckpointScopeJson, WritesEveryKeyWithNullsForAbsentValues) {
  EXPECT_EQ(to_json(bare_scope()), bare_scope_text);
  EXPECT_EQ(to_json(full_scope()), full_scope_text);
}

// Each scope is checked through the text reader and writer and also through the value-based reader
// and writer. All four paths must agree.
TEST(CheckpointScopeJson, RoundTripsThroughTextAndValue) {
  for (const auto& scope : {bare_scope(), full_scope()}) {
    const auto text = to_json(scope);
    const auto back = read_checkpoint_scope(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, scope);
    EXPECT_EQ(to_json(*back), text);
    EXPECT_EQ(read_checkpoint_scope_value(boost::json::parse(text)).value(), scope);
    EXPECT_EQ(to_json_value(scope), boost::json::parse(text));
  }
  // with(text, key) with no value removes the key, as the no_cwd row relies on. With all three
  // nullable ids removed the text still reads and equals the bare scope, so a missing key and an
  // explicit null read the same for these fields.
  const auto missing =
      read_checkpoint_scope(with(with(with(bare_scope_text, "runId"), "parentScopeId"), "providerThreadId"));
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_EQ(*missing, bare_scope());
}

class CheckpointScopeRead : public testing::TestWithParam<ReadCase> {};

// Each row pairs a text the writer never produces with the error the reader must give for it.
TEST_P(CheckpointScopeRead, RefusesWhatIsNotWritten) {
  record_test::expect_outcome(read_checkpoint_scope(GetParam().text), GetParam());
}

// Booleans must be JSON true or false, not 1 or "true". Kind words are matched exactly, lower case
// with underscores. 4294967296 is one past the largest u32, so the ordinal is refused as out of
// range. A non-object is refused with the struct name in the message.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckpointScopeRead,
    testing::Values(
        ReadCase{"advances_as_number", with(bare_scope_text, "advancesAppRunCount", "1"), "invalid type: integer `1`"},
        ReadCase{"advances_as_string", with(bare_scope_text, "advancesAppRunCount", R"("true")"),
                 "invalid type: string"},
        ReadCase{"kind_hyphen", with(bare_scope_text, "kind", R"("root-run")"), "unknown variant `root-run`"},
        ReadCase{"kind_capital", with(bare_scope_text, "kind", R"("Manual")"), "unknown variant `Manual`"},
        ReadCase{"no_cwd", with(bare_scope_text, "cwd"), "missing field `cwd`"},
        ReadCase{"no_node", with(bare_scope_text, "nodeId"), "missing field `nodeId`"},
        ReadCase{"ordinal_too_big", with(bare_scope_text, "ordinalWithinParent", "4294967296"), "invalid value"},
        ReadCase{"not_an_object", "null", "invalid type: null, expected struct CheckpointScope"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Checkpoints ----

Checkpoint bare_checkpoint() {
  // No run, no parent, no app run ordinal and no files. The text shows these as three nulls and an
  // empty files array.
  Checkpoint checkpoint;
  checkpoint.id = "cp-before";
  checkpoint.thread_id = "t1";
  checkpoint.scope_id = "scope-1";
  checkpoint.node_id = "node-1";
  checkpoint.ordinal_within_scope = 0;
  checkpoint.ref = "refs/vantrel/cp/1";
  checkpoint.status = CheckpointStatus::ready;
  checkpoint.captured_at = at("2024-05-01T10:00:00.000Z");
  return checkpoint;
}

// Starts from the bare checkpoint so that only the differing fields change here. ref, node_id and
// captured_at stay shared with it.
Checkpoint full_checkpoint() {
  auto checkpoint = bare_checkpoint();
  checkpoint.id = "cp-after";
  checkpoint.run_id = "run-1";
  checkpoint.parent_checkpoint_id = "cp-before";
  checkpoint.ordinal_within_scope = 1;
  checkpoint.app_run_ordinal = 0;
  checkpoint.status = CheckpointStatus::stale;
  // The second summary has an empty kind and zero counts, which checks that empty text and zeros
  // are written rather than skipped.
  checkpoint.files = {{"src/a.cpp", "modified", 3, 1}, {"b.txt", "", 0, 0}};
  return checkpoint;
}

// "files" is always present as an array, even when there are no files.
constexpr std::string_view bare_checkpoint_text =
    R"({"id":"cp-before","threadId":"t1","scopeId":"scope-1","runId":null,"nodeId":"node-1",)"
    R"("parentCheckpointId":null,"ordinalWithinScope":0,"appRunOrdinal":null,"ref":"refs/vantrel/cp/1",)"
    R"("status":"ready","files":[],"capturedAt":"2024-05-01T10:00:00.000Z"})";

constexpr std::string_view full_checkpoint_text =
    R"({"id":"cp-after","threadId":"t1","scopeId":"scope-1","runId":"run-1","nodeId":"node-1",)"
    R"("parentCheckpointId":"cp-before","ordinalWithinScope":1,"appRunOrdinal":0,"ref":"refs/vantrel/cp/1",)"
    R"("status":"stale","files":[{"path":"src/a.cpp","kind":"modified","additions":3,"deletions":1},)"
    R"({"path":"b.txt","kind":"","additions":0,"deletions":0}],"capturedAt":"2024-05-01T10:00:00.000Z"})";

// Fixes the exact text for both builders, including the empty array and the null optionals.
TEST(CheckpointJson, WritesEmptyFilesAndAbsentValuesAsNull) {
  EXPECT_EQ(to_json(bare_checkpoint()), bare_checkpoint_text);
  EXPECT_EQ(to_json(full_checkpoint()), full_checkpoint_text);
}

// The same four-way round trip as for scopes: text, value, and back again.
TEST(CheckpointJson, RoundTripsThroughTextAndValue) {
  for (const auto& checkpoint : {bare_checkpoint(), full_checkpoint()}) {
    const auto text = to_json(checkpoint);
    const auto back = read_checkpoint(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, checkpoint);
    EXPECT_EQ(to_json(*back), text);
    EXPECT_EQ(read_checkpoint_value(boost::json::parse(text)).value(), checkpoint);
    EXPECT_EQ(to_json_value(checkpoint), boost::json::parse(text));
  }
}

// kind is free text, so an unlisted word such as "Something New" reads and is kept as it is.
// appRunOrdinal 0 reads as a present zero, not as absent.
TEST(CheckpointJson, KeepsAnyChangeKindTextAndTellsOrdinalZeroFromAbsent) {
  const auto odd = read_checkpoint(
      with(bare_checkpoint_text, "files", R"([{"path":"x","kind":"Something New","additions":1,"deletions":2}])"));
  ASSERT_TRUE(odd) << odd.error().message;
  ASSERT_EQ(odd->files.size(), 1u);
  EXPECT_EQ(odd->files[0].kind, "Something New");

  const auto zero = read_checkpoint(with(bare_checkpoint_text, "appRunOrdinal", "0"));
  ASSERT_TRUE(zero) << zero.error().message;
  // Comparing against optional(0) rather than plain 0 also checks that the value is present.
  EXPECT_EQ(zero->app_run_ordinal, std::optional<std::uint32_t>(0));
  // The bare checkpoint has no app run ordinal, so a present zero must make the two unequal.
  EXPECT_NE(*zero, bare_checkpoint());
}

class CheckpointRead : public testing::TestWithParam<ReadCase> {};

TEST_P(CheckpointRead, RefusesWhatIsNotWritten) {
  record_test::expect_outcome(read_checkpoint(GetParam().text), GetParam());
}

// Unlike the nullable ids, files must be present and must be an array, so null is refused. Each
// summary needs all four keys and non-negative counts. status words are case-sensitive. A negative
// app run ordinal is refused even though null is allowed.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckpointRead,
    testing::Values(
        ReadCase{"no_files", with(bare_checkpoint_text, "files"), "missing field `files`"},
        ReadCase{"files_null", with(bare_checkpoint_text, "files", "null"), "invalid type: null"},
        ReadCase{"status_capital", with(bare_checkpoint_text, "status", R"("Ready")"), "unknown variant `Ready`"},
        ReadCase{"no_ref", with(bare_checkpoint_text, "ref"), "missing field `ref`"},
        ReadCase{"no_captured_at", with(bare_checkpoint_text, "capturedAt"), "missing field `capturedAt`"},
        ReadCase{"summary_without_deletions",
                 with(bare_checkpoint_text, "files", R"([{"path":"x","kind":"added","additions":1}])"),
                 "missing field `deletions`"},
        ReadCase{"summary_negative",
                 with(bare_checkpoint_text, "files", R"([{"path":"x","kind":"added","additions":-1,"deletions":0}])"),
                 "invalid value: integer `-1`"},
        ReadCase{"summary_not_an_object", with(bare_checkpoint_text, "files", R"(["x"])"),
                 "invalid type: string \"x\", expected struct CheckpointFileSummary"},
        ReadCase{"app_run_ordinal_negative", with(bare_checkpoint_text, "appRunOrdinal", "-1"), "invalid value"}),
    [](const auto& info) { return std::string(info.param.name); });

// File summaries compare position by position, and every field in each summary counts.
TEST(CheckpointEquality, ComparesFileSummariesInOrder) {
  auto swapped = full_checkpoint();
  // Swapping the two summaries keeps the same contents in a different order, which must compare
  // unequal.
  std::swap(swapped.files[0], swapped.files[1]);
  EXPECT_NE(swapped, full_checkpoint());
  auto recount = full_checkpoint();
  // Changing one count from 1 to 2 is enough to make the checkpoints differ.
  recount.files[0].deletions = 2;
  EXPECT_NE(recount, full_checkpoint());
  EXPECT_EQ(full_checkpoint(), full_checkpoint());
}

}  // namespace

}  // namespace agent_engine_contract_checkpoint_test
