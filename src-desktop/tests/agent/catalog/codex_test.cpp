/*
 * Tests `codex`, which reads one page of a model listing and turns each usable "data" entry into a
 * descriptor in page order. The expected list fixes the rules: the id comes from "model" when
 * present, else from "id"; the name from displayName, else the id. isDefault counts only when it
 * is boolean true, and only object entries with a text reasoningEffort give effort values, with
 * defaultReasoningEffort marking one of them. A page without a non-empty "data" array gives an
 * empty list.
 */
#include "agent/catalog/codex.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace agent::catalog {
namespace agent_catalog_codex_test {
namespace {

using model::ModelDescriptor;
using model::ModelOption;
using model::ModelOptionValue;

// Parses the page and hands it to `codex`; all pages here are valid JSON.
std::vector<ModelDescriptor> read(std::string_view page) { return codex(boost::json::parse(page)); }

TEST(CodexCatalog, ReadsAPageInItsOrder) {
  const auto models = read(R"({"data":[
    {"id":"gpt-x","model":"gpt-x-model","displayName":"GPT X","isDefault":true,
     "supportedReasoningEfforts":[{"reasoningEffort":"low","description":"fast"},{"reasoningEffort":"high"},
                                  {"effort":"none"},"medium",{"reasoningEffort":7}],
     "defaultReasoningEffort":"high"},
    {"id":"only-id"},
    {"model":"secret","hidden":true},
    {"displayName":"no id"},
    42,
    {"id":"plain","hidden":false,"isDefault":"yes","supportedReasoningEfforts":[{"effort":"x"}],
     "defaultReasoningEffort":7}
  ],"nextCursor":null})");
  // Designated fields that are left out keep their defaults, so the comparison also checks that
  // nothing else was set; the hidden entry with no id, the entry with no id and the number 42
  // yield nothing.
  const std::vector<ModelDescriptor> expected{
      ModelDescriptor{.id = "gpt-x-model",
                      .name = "GPT X",
                      .is_default = true,
                      .options = {ModelOption{.id = "effort",
                                              .label = "Effort",
                                              .values = {ModelOptionValue{.id = "low", .label = "low"},
                                                         ModelOptionValue{.id = "high", .label = "high",
                                                                          .is_default = true}}}}},
      ModelDescriptor{.id = "only-id", .name = "only-id"},
      // No usable effort value: no option at all.
      ModelDescriptor{.id = "plain", .name = "plain"},
  };
  EXPECT_EQ(models, expected);
}

TEST(CodexCatalog, MalformedPagesAreEmpty) {
  // Each page lacks a "data" array, has one of the wrong type, or has an empty one.
  for (const char* page : {R"({})", R"({"data":{}})", R"({"data":null})", R"([])", R"("data")", R"({"data":[]})"}) {
    EXPECT_TRUE(read(page).empty()) << page;
  }
}

}  // namespace
}  // namespace agent_catalog_codex_test
}  // namespace agent::catalog
