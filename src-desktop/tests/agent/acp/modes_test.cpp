#include "agent/acp/modes.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "acp_test_support.hpp"
#include "agent/acp/wire.hpp"

namespace agent::acp {
namespace agent_acp_modes_test {
namespace {

using model::ModelDescriptor;
using model::RuntimeMode;
using test::json;
using Kind = ModeChoice::Kind;

TEST(AcpModels, AnswersSetModelsAndTheSwitch) {
  struct Case {
    std::string_view name;
    std::string_view answer;
    std::vector<ModelDescriptor> models;
    ModelSwitch model_switch;
    std::optional<std::string> current;
  };
  const Case cases[] = {
      {"a model option with groups lists every inner choice",
       R"({"configOptions":[{"id":"mode","category":"mode","currentValue":"x","options":[{"value":"x"}]},
           {"id":"llm","category":"model","currentValue":"b","options":[
             {"group":"g1","name":"G1","options":[{"value":"a","name":"A"},{"value":"b"}]},{"value":"c"},{"name":"no value"}]}]})",
       {{"a", "A", false, false, {}}, {"b", "b", true, false, {}}, {"c", "c", false, false, {}}},
       {ModelSwitch::Kind::config_option, "llm"},
       "b"},
      {"the model option wins over the models object",
       R"({"configOptions":[{"id":"m","category":"model","currentValue":"x","options":[{"value":"x"}]}],
           "models":{"currentModelId":"y","availableModels":[{"modelId":"y"}]}})",
       {{"x", "x", true, false, {}}},
       {ModelSwitch::Kind::config_option, "m"},
       "x"},
      {"the models object",
       R"({"models":{"currentModelId":"y","availableModels":[{"modelId":"y","name":"Why"},{"modelId":"z"}]}})",
       {{"y", "Why", true, false, {}}, {"z", "z", false, false, {}}},
       {ModelSwitch::Kind::set_model, ""},
       "y"},
      {"config options without a model option: the models object's list and switch",
       R"({"configOptions":[],"models":{"currentModelId":"y","availableModels":[{"modelId":"y"}]}})",
       {{"y", "y", true, false, {}}},
       {ModelSwitch::Kind::set_model, ""},
       "y"},
      {"config options alone", R"({"configOptions":[{"id":"mode","category":"mode"}]})", {}, {}, std::nullopt},
      {"a model option without a text id switches through models when present",
       R"({"configOptions":[{"id":5,"category":"model","currentValue":"q","options":[{"value":"q"}]}],"models":{}})",
       {{"q", "q", true, false, {}}},
       {ModelSwitch::Kind::set_model, ""},
       "q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::StateFixture f;
    f.state->absorb_session(json(c.answer));
    EXPECT_EQ(f.state->models.get(), c.models);
    EXPECT_EQ(f.state->model_switch.get(), c.model_switch);
    EXPECT_EQ(current_model(json(c.answer)), c.current);
  }
}

TEST(AcpModels, AnAnswerWithoutReportsKeepsWhatWasKnown) {
  test::StateFixture f;
  f.state->absorb_session(json(R"({"models":{"currentModelId":"a","availableModels":[{"modelId":"a"}]},
                                   "modes":{"currentModeId":"default","availableModes":[{"id":"default"},{"id":"plan"}]}})"));
  f.state->absorb_session(json(R"({"sessionId":"s"})"));
  f.state->absorb_session(json(R"({"modes":{"availableModes":[]}})"));  // without currentModeId: not a report
  EXPECT_EQ(f.state->models.get().size(), 1u);
  EXPECT_EQ(f.state->model_switch.get().kind, ModelSwitch::Kind::set_model);
  EXPECT_EQ(f.state->modes.get(), (std::vector<std::string>{"default", "plan"}));
  EXPECT_EQ(f.state->current_mode.get(), "default");
  f.state->absorb_session(json(R"({"modes":{"currentModeId":null,"availableModes":[{"id":"x"},{"name":"no id"},"y"]}})"));
  EXPECT_EQ(f.state->modes.get(), (std::vector<std::string>{"x"}));
  EXPECT_EQ(f.state->current_mode.get(), std::nullopt);
}

TEST(AcpModes, CandidatesInTheirOwnOrder) {
  struct Case {
    std::string_view name;
    std::string_view modes;
    RuntimeMode mode;
    ModeChoice choice;
  };
  const Case cases[] = {
      {"the candidates' order decides, not the agent's",
       R"({"currentModeId":"default","availableModes":[{"id":"yolo"},{"id":"bypassPermissions"},{"id":"default"}]})",
       RuntimeMode::full_access, {Kind::switch_to, "bypassPermissions"}},
      {"no candidate offered: the current mode is named",
       R"({"currentModeId":"plan","availableModes":[{"id":"default"},{"id":"plan"}]})", RuntimeMode::auto_accept_edits,
       {Kind::no_match, "plan"}},
      {"already current", R"({"currentModeId":"normal","availableModes":[{"id":"normal"}]})",
       RuntimeMode::approval_required, {Kind::already_current, "normal"}},
      {"auto", R"({"currentModeId":"x","availableModes":[{"id":"auto"},{"id":"x"}]})", RuntimeMode::auto_,
       {Kind::switch_to, "auto"}},
      {"edits", R"({"currentModeId":"x","availableModes":[{"id":"auto-edit"},{"id":"accept_edits"}]})",
       RuntimeMode::auto_accept_edits, {Kind::switch_to, "accept_edits"}},
      {"no modes", R"({"currentModeId":"x","availableModes":[]})", RuntimeMode::full_access, {Kind::no_modes, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::StateFixture f;
    f.state->absorb_session(json(std::string(R"({"modes":)") + std::string(c.modes) + "}"));
    EXPECT_EQ(choose_mode(*f.state, c.mode), c.choice);
  }
}

TEST(AcpWire, InitializeAndPromptBlocks) {
  EXPECT_EQ(boost::json::serialize(initialize_params("1.2.3")),
            R"({"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false},"clientInfo":{"name":"vantrel","version":"1.2.3"}})");
  std::vector<attachments::TurnImage> images(2);
  images[0].attachment.media_type = "image/jpeg";
  images[0].data = "AAA=";
  images[1].data = "BBB=";
  EXPECT_EQ(boost::json::serialize(prompt_blocks("look", images)),
            R"([{"type":"text","text":"look"},{"type":"image","mimeType":"image/jpeg","data":"AAA="},{"type":"image","mimeType":"image/png","data":"BBB="}])");
  EXPECT_EQ(boost::json::serialize(prompt_blocks("", {})), "[]");
  EXPECT_EQ(boost::json::serialize(standing_context_block("ctx")),
            R"({"type":"text","text":"<vantrel_context>\nctx\n</vantrel_context>"})");
}

TEST(AcpWire, FolderPathsBecomeValidUtf8) {
  EXPECT_EQ(valid_utf8("/home/j\u00f6rg"), "/home/j\u00f6rg");
  EXPECT_EQ(valid_utf8("/a\xff/b"), "/a\uFFFD/b");
  EXPECT_EQ(valid_utf8("\xc3"), "\uFFFD");
  EXPECT_EQ(valid_utf8("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // a surrogate
}

}  // namespace
}  // namespace agent_acp_modes_test
}  // namespace agent::acp
