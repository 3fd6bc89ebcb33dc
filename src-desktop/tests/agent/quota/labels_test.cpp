/*
 * Checks the helpers that turn plan and tier codes into display text. title_case splits on
 * underscores, hyphens and spaces, drops empty pieces, and upper-cases only the first character of
 * each piece, using full Unicode mappings that may change the length. plan_label and tier_label
 * map known codes and title-case the rest. The case map's lower and upper mappings are also tested
 * on single code points.
 */
#include "agent/quota/labels.hpp"

#include <gtest/gtest.h>

#include <string>

#include "agent/quota/case_map.hpp"

namespace agent::quota {
namespace agent_quota_labels_test {
namespace {

// One input and the text expected for it, shared by the three table tests; plain C strings keep
// each table a simple aggregate.
struct Case {
  const char* input;
  const char* expected;
};

TEST(TitleCase, UpperCasesTheFirstCharacterOfEachPiece) {
  const Case cases[] = {
      {"max_20x", "Max 20x"},
      {"some-new plan", "Some New Plan"},
      {"__a--b  c__", "A B C"},
      {"-_ -", ""},
      {"", ""},
      {"iPhone_mAX", "IPhone MAX"},  // the rest of a piece is left as it is
      {"élan_vital", "Élan Vital"},
      {"ßig", "SSig"},     // a full mapping of more than one character
      {"ǆemal", "Ǆemal"},  // upper case, not title case
      {"ﬃx", "FFIx"},
      {"日本_plan", "日本 Plan"},
      {"1st", "1st"},
  };
  // Each failing row is reported with its input, so the broken case is named in the output.
  for (const Case& c : cases) EXPECT_EQ(oauth::title_case(c.input), c.expected) << c.input;
}

TEST(TitleCase, PassesInvalidUtf8Through) {
  // The lone 0xFF byte and the trailing 0xC3 lead byte with nothing after it are kept byte for
  // byte; only the valid piece after the underscore gets its capital.
  EXPECT_EQ(oauth::title_case("\xff" "abc_d\xc3"), "\xff" "abc D\xc3");
}

TEST(PlanLabel, KnownCodesAndTitleCasedOthers) {
  const Case cases[] = {
      {"go", "Go"},
      {"free", "Free"},
      {"plus", "Plus"},
      {"team", "Team"},
      {"pro", "Pro 20x"},
      {"PRO", "Pro 20x"},
      {"prolite", "Pro 5x"},
      {"promax", "Pro Max"},
      {"edu", "Edu"},
      {"edu_plus", "Edu"},
      {"edu_pro", "Edu Pro"},
      {"business", "Business"},
      {"self_serve_business_usage_based", "Business"},
      {"Self_Serve_Business_Prolite", "Business Premium"},
      {"enterprise", "Enterprise"},
      {"ent26", "Enterprise"},
      {"enterprise_cbp_automation", "Enterprise"},
      {"enterprise_cbp_usage_based", "Enterprise"},
      {"some_new_plan", "Some New Plan"},
      {"SOME_NEW_PLAN", "Some New Plan"},  // lower-cased before the title case
      {"ÉLITE", "Élite"},
      {"", ""},
  };
  // Unlike title_case alone, which keeps "mAX", plan_label lower-cases first, so "SOME_NEW_PLAN"
  // and "ÉLITE" come out with only their first letters capital.
  for (const Case& c : cases) EXPECT_EQ(codex::plan_label(c.input), c.expected) << c.input;
}

TEST(TierLabel, FirstMatchingTestDecides) {
  const Case cases[] = {
      {"default_claude_max_20x", "Max 20x"},
      {"default_claude_max_5x", "Max 5x"},
      {"claude_max", "Max"},
      {"DEFAULT_CLAUDE_MAX_20X", "Max 20x"},
      {"claude_pro", "Pro"},
      {"claude_team", "Team"},
      {"claude_enterprise", "Enterprise"},
      {"default_claude_ai", "Free"},
      {"something_free", "Free"},
      {"default_claude_something", "Something"},
      {"default_claude_default_claude_x_y", "X Y"},
      {"pro_free", "Pro"},  // "pro" is tested before "_free"
      {"", ""},
  };
  // Upper-case input matches as lower-case does, as the DEFAULT_CLAUDE_MAX_20X row shows. When
  // nothing matches, the default_claude_ prefix is removed before title-casing.
  for (const Case& c : cases) EXPECT_EQ(claude::tier_label(c.input), c.expected) << c.input;
}

TEST(CaseMap, FullMappingsOfSingleCodePoints) {
  // Each letter maps on its own: Σ becomes σ even at the end of a word, and İ becomes two code
  // points, i and a combining dot above.
  EXPECT_EQ(text_case::to_lower("ÀÉÎ ΣΑΣ Ǆ İ Ω"), "àéî σασ ǆ i̇ ω");
  // ŉ has no single upper-case letter, so its two-code-point mapping is written and the rest of
  // the text is left as it is.
  EXPECT_EQ(text_case::upper_first("ŉx"), "ʼNx");
  EXPECT_EQ(text_case::upper_first("𐐨a"), "𐐀a");  // outside the basic plane
  EXPECT_EQ(text_case::upper_first("ȿ"), "Ȿ");    // maps to a code point of another UTF-8 length
}

}  // namespace
}  // namespace agent_quota_labels_test
}  // namespace agent::quota
