/*
 * Tests three steps of one catalog reader: `claude_lineage` reads a family word and version
 * numbers out of a model id, `claude_name` turns a lineage into a label, and `claude` builds
 * descriptors from the "models" array of a JSON answer. The catalog tests show how they meet: the
 * lineage comes from resolvedModel when present, else from value. A display name is trimmed, gets
 * the prefix seen in the expected names unless it already holds that word, and gets the version
 * only when it has no digit. An entry is legacy when a newer version of its family is listed, and
 * malformed answers yield empty lists.
 */
#include "agent/catalog/claude.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <string>
#include <vector>

namespace agent::catalog {
namespace agent_catalog_claude_test {
namespace {

// `expected` is nullopt where no family word can be read.
struct LineageCase {
  std::string model;
  std::optional<Lineage> expected;
};

TEST(ClaudeLineage, ReadsFamilyAndVersion) {
  // Read the rows as the rules: case is folded, the leading vendor words add nothing, pure-number
  // tokens become the version wherever they sit, a token mixing letters and digits ends the
  // reading, and other word tokens join with spaces into the family.
  const std::vector<LineageCase> cases = {
      {"claude-sonnet-4-5-20250929", Lineage{"sonnet", {4, 5}}},
      {"claude-3-5-haiku-20241022", Lineage{"haiku", {3, 5}}},
      {"claude-opus-4-0", Lineage{"opus", {4}}},
      {"opus[1m]", Lineage{"opus", {}}},
      {"claude-opus-4-1[1m]", Lineage{"opus", {4, 1}}},
      {"CLAUDE-Sonnet-Latest", Lineage{"sonnet", {}}},
      {"anthropic.claude-opus-4", Lineage{"opus", {4}}},
      {"sonnet", Lineage{"sonnet", {}}},
      {"my-big-model", Lineage{"my big model", {}}},
      {"claude-opus4-1", std::nullopt},         // a mixed token ends the reading before any word
      {"claude-4-5", std::nullopt},             // no family word
      {"", std::nullopt},
      {"claude-sonnet-\xc3\xa9-4", Lineage{"sonnet", {4}}},  // non-ASCII separates tokens
  };
  // The id is streamed into the message because a plain loop has no trace of which row failed.
  for (const auto& c : cases) EXPECT_EQ(claude_lineage(c.model), c.expected) << c.model;
}

TEST(ClaudeName, CapitalisesWordsAndAppendsVersion) {
  EXPECT_EQ(claude_name(Lineage{"sonnet", {4, 5}}), "Sonnet 4.5");
  EXPECT_EQ(claude_name(Lineage{"opus", {}}), "Opus");
  // Each word of the family is capitalised, and version numbers join with dots after a space.
  EXPECT_EQ(claude_name(Lineage{"big model", {1}}), "Big Model 1");
}

// Parses the text and hands the value to `claude`; every input in these tests is valid JSON, so
// parsing never throws here.
std::vector<model::ModelDescriptor> read(const char* text) { return claude(boost::json::parse(text)); }

TEST(ClaudeCatalog, BuildsDescriptorsInAnswerOrder) {
  const auto models = read(R"({"models": [
      {"value": "default", "displayName": "Default"},
      {"value": "claude-opus-4-1-20250805", "displayName": "Opus"},
      {"value": "sonnet", "resolvedModel": "claude-sonnet-4-5-20250929", "displayName": "  Sonnet  ",
       "supportedEffortLevels": ["low", 3, "high"]},
      {"value": "claude-sonnet-4-20250514"},
      {"value": "haiku", "displayName": "Claude Haiku"},
      {"value": "x", "displayName": "Model 7"},
      {"value": 12},
      "nonsense",
      {"value": "custom-thing", "displayName": "   "}
  ]})");
  // Nine entries in, six out: the entry whose value is "default", the non-text value 12 and the
  // bare string are dropped.
  ASSERT_EQ(models.size(), 6u);

  EXPECT_EQ(models[0].id, "claude-opus-4-1-20250805");
  EXPECT_EQ(models[0].name, "Claude Opus 4.1");  // a digit-free display name gains its version
  EXPECT_FALSE(models[0].is_legacy);
  EXPECT_TRUE(models[0].options.empty());

  EXPECT_EQ(models[1].id, "sonnet");
  EXPECT_EQ(models[1].name, "Claude Sonnet 4.5");  // lineage from the resolved model
  ASSERT_EQ(models[1].options.size(), 1u);
  EXPECT_EQ(models[1].options[0].id, "effort");
  EXPECT_EQ(models[1].options[0].label, "Effort");
  ASSERT_EQ(models[1].options[0].values.size(), 2u);
  EXPECT_EQ(models[1].options[0].values[0], (model::ModelOptionValue{"low", "low", false}));
  EXPECT_EQ(models[1].options[0].values[1], (model::ModelOptionValue{"high", "high", false}));
  EXPECT_FALSE(models[1].is_legacy);

  EXPECT_EQ(models[2].name, "Claude Sonnet 4");  // no display name: the lineage's name
  EXPECT_TRUE(models[2].is_legacy);             // sonnet 4.5 is listed too

  EXPECT_EQ(models[3].name, "Claude Haiku");  // holds "claude": no prefix; no version to add
  EXPECT_FALSE(models[3].is_legacy);          // no version: never legacy

  EXPECT_EQ(models[4].name, "Claude Model 7");  // a display name with a digit gets no version

  // With only a blank display name, the name comes from the lineage "custom thing" and is
  // capitalised and prefixed.
  EXPECT_EQ(models[5].id, "custom-thing");
  EXPECT_EQ(models[5].name, "Claude Custom Thing");
  // The answer marks no entry as default, so no descriptor is.
  for (const auto& m : models) EXPECT_FALSE(m.is_default);
}

TEST(ClaudeCatalog, EqualNewestVersionsAreBothCurrent) {
  // The first two entries both resolve to opus 4.1, one by its value and one by resolvedModel, so
  // the newest version is tied and neither is legacy; only plain opus 4 is older.
  const auto models = read(R"({"models": [
      {"value": "claude-opus-4-1"}, {"value": "opus[1m]", "resolvedModel": "claude-opus-4-1-20250805"},
      {"value": "claude-opus-4"}]})");
  ASSERT_EQ(models.size(), 3u);
  EXPECT_FALSE(models[0].is_legacy);
  EXPECT_FALSE(models[1].is_legacy);
  EXPECT_TRUE(models[2].is_legacy);
}

TEST(ClaudeCatalog, MalformedAnswersGiveEmptyLists) {
  // A null root, an array root, a "models" object and a missing "models" member each give no
  // entries.
  EXPECT_TRUE(read("null").empty());
  EXPECT_TRUE(read("[]").empty());
  EXPECT_TRUE(read(R"({"models": {}})").empty());
  EXPECT_TRUE(read(R"({"account": {}})").empty());
}

}  // namespace
}  // namespace agent_catalog_claude_test
}  // namespace agent::catalog
