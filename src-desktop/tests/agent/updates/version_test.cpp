/*
 * Checks read_version, which parses version text into an optional comparable value. The Reading
 * test pairs each text with whether parsing gives a value. The Precedence test walks a list sorted
 * from lowest to highest and compares each neighbouring pair both ways. It then checks that a
 * leading 'v' or different build metadata leave two versions equal.
 */
#include "agent/updates/version.hpp"

#include <gtest/gtest.h>

namespace agent_updates_version_test {

namespace {

using agent::updates::read_version;

TEST(UpdateVersion, Reading) {
  struct Case {
    std::string text;
    bool readable;
  };
  // Accepted: surrounding whitespace and any number of lowercase 'v' prefixes. Rejected: uppercase
  // 'V', any count of numeric parts other than three, leading zeros in numbers or numeric
  // prerelease identifiers, empty or underscored identifiers, and a twenty-digit major.
  const Case cases[] = {
      {"1.2.3", true},         {" v1.2.3\n", true},      {"vv1.2.3", true},      {"1.3.0-beta.1", true},
      {"1.0.0+build.5", true}, {"1.0.0-rc.1+b-2", true}, {"0.0.0", true},        {"1.2", false},
      {"1.2.3.4", false},      {"01.2.3", false},        {"1.2.3-01", false},    {"1.2.3-", false},
      {"1.2.3-a..b", false},   {"1.2.3+", false},        {"1.2.3-a_b", false},   {"V1.2.3", false},
      {"latest", false},       {"", false},              {"1.2.x", false},       {"99999999999999999999.0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_version(c.text).has_value(), c.readable) << c.text;
}

TEST(UpdateVersion, Precedence) {
  // Each is lower than the next.
  const std::vector<std::string> ordered{"1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                         "1.0.0-beta.2",     "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                                         "1.0.1",            "1.2.0",         "1.10.0",           "2.0.0",
                                         "18446744073709551615.0.0"};
  for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
    // Dereferencing assumes every listed text parses. Both < and > are checked. The pairs show
    // numeric comparison: "beta.2" < "beta.11" and "1.2.0" < "1.10.0".
    EXPECT_LT(*read_version(ordered[i]), *read_version(ordered[i + 1])) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(*read_version(ordered[i + 1]), *read_version(ordered[i]));
  }
  EXPECT_EQ(*read_version("v1.2.3"), *read_version("1.2.3"));
  // Build metadata after '+' plays no part in equality.
  EXPECT_EQ(*read_version("1.2.3+linux"), *read_version("1.2.3+mac"));
  EXPECT_LT(*read_version("1.3.0-beta.1"), *read_version("1.3.0"));
}

}  // namespace

}  // namespace agent_updates_version_test
