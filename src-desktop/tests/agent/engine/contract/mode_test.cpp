// Model selection, runtime and interaction modes and the dispatch mode: their exact written forms
// (part of the command fingerprint, so byte for byte), what the readers refuse, and the
// positional equality of option lists.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "agent/engine/contract/mode.hpp"
#include "record_test_support.hpp"

namespace agent_engine_contract_mode_test {

namespace {

using namespace agent::engine::contract;
using record_test::ReadCase;

// Three options, one string and two booleans, including false. The writer must keep them in list
// order and must not drop the false value.
ModelSelection with_options() {
  return ModelSelection{"claude-1", "opus", {{"effort", std::string("high")}, {"fast", true}, {"beta", false}}};
}

TEST(ModelSelectionJson, WritesOptionsInOrderAndLeavesOutAnEmptyList) {
  EXPECT_EQ(to_json(with_options()),
            R"({"instanceId":"claude-1","model":"opus","options":[{"id":"effort","value":"high"},)"
            R"({"id":"fast","value":true},{"id":"beta","value":false}]})");
  // An empty option list leaves the "options" key out instead of writing [].
  EXPECT_EQ(to_json(ModelSelection{"codex", "gpt-5", {}}), R"({"instanceId":"codex","model":"gpt-5"})");
}

// Each selection goes through the text reader, is written again to the same bytes, goes through
// the value reader, and its to_json_value form is compared with the parsed text.
TEST(ModelSelectionJson, RoundTripsThroughTextAndValue) {
  for (const auto& selection : {with_options(), ModelSelection{"codex", "gpt-5", {}}}) {
    const auto text = to_json(selection);
    const auto back = read_model_selection(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, selection);
    EXPECT_EQ(to_json(*back), text);
    const auto from_value = read_model_selection_value(boost::json::parse(text));
    ASSERT_TRUE(from_value) << from_value.error().message;
    EXPECT_EQ(*from_value, selection);
    EXPECT_EQ(to_json_value(selection), boost::json::parse(text));
  }
}

// The string "true" stays a string and boolean true stays a boolean, so OptionSelectionValue keeps
// the JSON type.
TEST(ModelSelectionJson, KeepsTheJsonTypeOfAnOptionValue) {
  const auto text = read_model_selection(
      R"({"instanceId":"i","model":"m","options":[{"id":"effort","value":"true"},{"id":"x","value":true}]})");
  ASSERT_TRUE(text) << text.error().message;
  ASSERT_EQ(text->options.size(), 2u);
  EXPECT_EQ(text->options[0].value, OptionSelectionValue(std::string("true")));
  EXPECT_EQ(text->options[1].value, OptionSelectionValue(true));

  // An explicit empty list reads the same as no options, and the unknown "extra" key is ignored.
  const auto empty = read_model_selection(R"({"instanceId":"i","model":"m","options":[],"extra":1})");
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->options.empty());
}

class ModelSelectionRead : public testing::TestWithParam<ReadCase> {};

TEST_P(ModelSelectionRead, RefusesWhatIsNotWritten) {
  record_test::expect_outcome(read_model_selection(GetParam().text), GetParam());
}

// Refusals: options null is refused even though an absent list is allowed, an object in place of
// the list is refused, an option value must be a string or boolean (a number or null is refused),
// each option needs both id and value, a repeated key is refused, and a bare string is not a
// selection.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModelSelectionRead,
    testing::Values(
        ReadCase{"no_instance", R"({"model":"m"})", "missing field `instanceId`"},
        ReadCase{"no_model", R"({"instanceId":"i"})", "missing field `model`"},
        ReadCase{"options_null", R"({"instanceId":"i","model":"m","options":null})", "invalid type: null"},
        ReadCase{"options_object", R"({"instanceId":"i","model":"m","options":{}})", "invalid type: map"},
        ReadCase{"value_number", R"({"instanceId":"i","model":"m","options":[{"id":"a","value":1}]})",
                 "invalid type: integer `1`"},
        ReadCase{"value_null", R"({"instanceId":"i","model":"m","options":[{"id":"a","value":null}]})",
                 "invalid type: null"},
        ReadCase{"value_missing", R"({"instanceId":"i","model":"m","options":[{"id":"a"}]})", "missing field `value`"},
        ReadCase{"option_without_id", R"({"instanceId":"i","model":"m","options":[{"value":"x"}]})",
                 "missing field `id`"},
        ReadCase{"duplicate_model", R"({"instanceId":"i","model":"m","model":"n"})", "duplicate field `model`"},
        ReadCase{"not_an_object", R"("opus")", "invalid type: string \"opus\", expected struct ModelSelection"}),
    [](const auto& info) { return std::string(info.param.name); });

// Option lists compare by position, so the same options in swapped order differ. A string "true"
// differs from boolean true, and an empty list differs from one holding a false option.
TEST(ModelSelectionEquality, IsPositionalAndTellsTextFromBoolean) {
  const ModelSelection a{"i", "m", {{"x", std::string("1")}, {"y", true}}};
  ModelSelection swapped{"i", "m", {{"y", true}, {"x", std::string("1")}}};
  EXPECT_NE(a, swapped);
  EXPECT_NE((ModelSelection{"i", "m", {{"y", std::string("true")}}}), (ModelSelection{"i", "m", {{"y", true}}}));
  EXPECT_NE((ModelSelection{"i", "m", {}}), (ModelSelection{"i", "m", {{"y", false}}}));
  // The copy holds its own options, so renaming an option in the copy makes it unequal and leaves
  // a unchanged.
  ModelSelection copy = a;
  EXPECT_EQ(copy, a);
  copy.options[0].id = "z";
  EXPECT_NE(copy, a);
  EXPECT_EQ(a.options[0].id, "x");
}

// Runtime modes are written lower case with hyphens, and each spelling reads back through both the
// text and value readers. auto_ and default_ carry a trailing underscore because auto and default
// are C++ keywords; the written form has no underscore.
TEST(ModeJson, WritesTheExactSpellings) {
  const std::vector<std::pair<RuntimeMode, std::string_view>> runtime{
      {RuntimeMode::approval_required, R"("approval-required")"},
      {RuntimeMode::auto_accept_edits, R"("auto-accept-edits")"},
      {RuntimeMode::auto_, R"("auto")"},
      {RuntimeMode::full_access, R"("full-access")"}};
  for (const auto& [mode, text] : runtime) {
    EXPECT_EQ(to_json(mode), text);
    const auto back = read_runtime_mode(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, mode);
    EXPECT_EQ(read_runtime_mode_value(boost::json::parse(text)).value(), mode);
  }
  EXPECT_EQ(to_json(InteractionMode::default_), R"("default")");
  EXPECT_EQ(to_json(InteractionMode::plan), R"("plan")");
  EXPECT_EQ(read_interaction_mode(R"("plan")").value(), InteractionMode::plan);
  EXPECT_EQ(read_interaction_mode_value(boost::json::parse(R"("default")")).value(), InteractionMode::default_);
  EXPECT_EQ(to_json_value(RuntimeMode::full_access), boost::json::value("full-access"));
}

class RuntimeModeRead : public testing::TestWithParam<ReadCase> {};

TEST_P(RuntimeModeRead, RefusesOtherSpellings) {
  record_test::expect_outcome(read_runtime_mode(GetParam().text), GetParam());
}

// Only the exact hyphenated lower-case string is accepted. Underscore forms, a capitalised word, a
// numeric position and null are all refused.
INSTANTIATE_TEST_SUITE_P(Cases, RuntimeModeRead,
                         testing::Values(ReadCase{"underscores", R"("auto_accept_edits")",
                                                  "unknown variant `auto_accept_edits`"},
                                         ReadCase{"snake_full", R"("full_access")", "unknown variant `full_access`"},
                                         ReadCase{"capital", R"("Auto")", "unknown variant `Auto`"},
                                         ReadCase{"position", "2", "invalid type: integer `2`"},
                                         ReadCase{"null", "null", "invalid type: null"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Interaction modes are also case-sensitive, and the message names both accepted spellings.
TEST(ModeJson, RefusesInteractionModesOfOtherCase) {
  const auto capital = read_interaction_mode(R"("Plan")");
  ASSERT_FALSE(capital);
  EXPECT_EQ(record_test::without_position(capital.error().message),
            "unknown variant `Plan`, expected `default` or `plan`");
}

// The "type" key comes first. Only steer_active and restart_active add targetRunId; the other
// three variants write type alone.
TEST(DispatchModeJson, WritesTheTypeFirstAndTheTargetOnlyForSteerAndRestart) {
  EXPECT_EQ(to_json(DispatchMode{dispatch::DeferStart{}}), R"({"type":"defer_start"})");
  EXPECT_EQ(to_json(DispatchMode{dispatch::SteerActive{"run:1"}}), R"({"type":"steer_active","targetRunId":"run:1"})");
  EXPECT_EQ(to_json(DispatchMode{dispatch::RestartActive{"run:2"}}),
            R"({"type":"restart_active","targetRunId":"run:2"})");
  EXPECT_EQ(to_json(DispatchMode{dispatch::QueueAfterActive{}}), R"({"type":"queue_after_active"})");
  EXPECT_EQ(to_json(DispatchMode{dispatch::StartImmediately{}}), R"({"type":"start_immediately"})");
  // The parsed text lists the keys in the other order, and Boost.JSON object equality ignores
  // order, so this checks only content; key order is checked by the to_json lines above.
  EXPECT_EQ(to_json_value(DispatchMode{dispatch::SteerActive{"run:1"}}),
            boost::json::parse(R"({"targetRunId":"run:1","type":"steer_active"})"));
}

}  // namespace

}  // namespace agent_engine_contract_mode_test
