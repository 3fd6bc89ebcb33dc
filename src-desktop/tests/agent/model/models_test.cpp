/*
 * Tests the models' JSON: descriptor lists written exactly, the model selection argument reader,
 * and the runtime mode reader's accepted spellings and refusals. Selection cases compare the model
 * and the options in their held order after each successful read.
 */
#include "agent/model/models.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "model_test_support.hpp"

namespace agent::model {
namespace agent_model_models_test {
namespace {

using model_test::failure;

TEST(ModelDescriptorText, GoldenTexts) {
  const ModelDescriptor plain{"gpt-5", "GPT-5", false, false, {}};
  const ModelDescriptor full{"opus",
                             "Opus",
                             true,
                             true,
                             {ModelOption{"effort", "Effort", {{"low", "Low", false}, {"high", "High", true}}},
                              ModelOption{"speed", "Speed", {}}}};
  // In a descriptor, false flags and an empty options list are left out. An option with no values
  // still writes "values":[], and a value whose isDefault is false omits the key.
  const std::string text =
      R"([{"id":"gpt-5","name":"GPT-5"},)"
      R"({"id":"opus","name":"Opus","isDefault":true,"isLegacy":true,"options":[)"
      R"({"id":"effort","label":"Effort","values":[{"id":"low","label":"Low"},{"id":"high","label":"High","isDefault":true}]},)"
      R"({"id":"speed","label":"Speed","values":[]}]}])";
  EXPECT_EQ(write(std::vector<ModelDescriptor>{plain, full}), text);
  EXPECT_EQ(to_value(std::vector<ModelDescriptor>{plain, full}), boost::json::parse(text));
  EXPECT_EQ(write(std::vector<ModelDescriptor>{}), "[]");
}

TEST(ModelSelectionArgument, ReaderCases) {
  struct Case {
    std::string_view name;
    std::string_view argument;
    std::string_view model;
    std::vector<std::pair<std::string, std::string>> options;  // in the order held
    std::string_view error;
  };
  // Options are held sorted by key, so {"b":"1","a":"2"} comes out as a then b. Unknown keys such
  // as effort are skipped.
  const Case cases[] = {
      {"model alone", R"({"model":"m"})", "m", {}, ""},
      {"options come out by key", R"({"model":"m","options":{"b":"1","a":"2"}})", "m", {{"a", "2"}, {"b", "1"}}, ""},
      {"other keys are skipped", R"({"effort":"high","model":"m","options":{}})", "m", {}, ""},
      {"no model", R"({"options":{}})", "", {}, "missing field `model`"},
      {"option value not text", R"({"model":"m","options":{"a":1}})", "", {}, "invalid type: integer `1`, expected a string"},
      {"options not an object", R"({"model":"m","options":["a"]})", "", {}, "invalid type: sequence, expected a map"},
      {"not an object", R"("m")", "", {}, "invalid type: string \"m\", expected struct ModelSelection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_model_selection(boost::json::parse(c.argument));
    EXPECT_EQ(failure(read), c.error);
    if (!read) continue;
    EXPECT_EQ(read->model, c.model);
    // Copying into a vector captures the options in their iteration order for comparison.
    const std::vector<std::pair<std::string, std::string>> held(read->options.begin(), read->options.end());
    EXPECT_EQ(held, c.options);
  }
}

TEST(RuntimeModeArgument, OnlyTheSnakeCaseSpellings) {
  const std::pair<std::string_view, RuntimeMode> modes[] = {
      {R"("approval_required")", RuntimeMode::approval_required},
      {R"("auto_accept_edits")", RuntimeMode::auto_accept_edits},
      {R"("auto")", RuntimeMode::auto_},
      {R"("full_access")", RuntimeMode::full_access},
  };
  for (const auto& [text, mode] : modes) EXPECT_EQ(read_runtime_mode(boost::json::parse(text)), mode) << text;

  // The hyphenated spelling is refused, and the message lists the four snake_case names.
  EXPECT_EQ(failure(read_runtime_mode(boost::json::parse(R"("auto-accept-edits")"))),
            "unknown variant `auto-accept-edits`, expected one of `approval_required`, `auto_accept_edits`, `auto`, "
            "`full_access`");
  // The message says a string or a map is expected, so a number is refused by type before any name
  // is checked.
  EXPECT_EQ(failure(read_runtime_mode(boost::json::parse("1"))), "invalid type: integer `1`, expected string or map");
  // null is refused as well.
  EXPECT_FALSE(read_runtime_mode(boost::json::parse("null")).has_value());
}

}  // namespace
}  // namespace agent_model_models_test
}  // namespace agent::model
