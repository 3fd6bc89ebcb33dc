/*
 * Checks that base::precedence orders parsed versions along the semantic-versioning chain, in both
 * directions for each neighbouring pair, and that build metadata after '+' leaves precedence
 * unchanged.
 */
#include "base/semver.hpp"

#include <gtest/gtest.h>

namespace base_semver_test {

namespace {

base::SemVer v(std::string_view text) {
  auto parsed = base::parse_semver(text);
  // Throwing makes an unparsable literal fail the test with its text instead of dereferencing an
  // empty result.
  if (!parsed) throw std::runtime_error("not a version: " + std::string(text));
  return *parsed;
}

// The precedence chain of the semantic-versioning rules, each lower than the next.
TEST(SemVerPrecedence, FollowsTheChainOfTheRules) {
  const std::vector<std::string_view> ascending = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",  "1.0.0-beta.2", "1.0.0-beta.11",
      "1.0.0-rc.1",  "1.0.0",         "1.0.1",            "1.2.0",       "1.10.0",       "2.0.0",
  };
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_TRUE(base::precedence(v(ascending[i]), v(ascending[i + 1])) < 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_TRUE(base::precedence(v(ascending[i + 1]), v(ascending[i])) > 0) << ascending[i + 1];
  }
  // Only the sign of the result is checked, so any zero counts as equal.
  EXPECT_TRUE(base::precedence(v("1.4.0+build.7"), v("1.4.0")) == 0);
}

}  // namespace

}  // namespace base_semver_test
