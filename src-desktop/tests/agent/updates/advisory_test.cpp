/*
 * Checks the pure advisory functions. advisory turns an installed and a latest version text into a
 * state and copies the latest version; only when an update Action is given does it set can_update
 * and a shell command line. verified_outcome compares the version recorded at check time with the
 * status after an update and answers whether the update left things unchanged.
 */
#include "agent/updates/advisory.hpp"

#include <gtest/gtest.h>

namespace agent_updates_advisory_test {

namespace {

using agent::model::AgentInstanceStatus;
using agent::model::AgentVersionAdvisory;
using agent::model::AgentVersionState;
using agent::updates::Action;
using agent::updates::Checked;

TEST(UpdateAdvisory, StateFromTheTwoVersions) {
  struct Case {
    std::optional<std::string> installed;
    std::optional<std::string> latest;
    AgentVersionState expected;
  };
  // A leading "v" is ignored, a pre-release ranks below its release, a newer installed version
  // counts as current, and unreadable or missing text gives unknown.
  const Case cases[] = {
      {"1.2.2", "1.2.3", AgentVersionState::update_available},
      {"v1.2.3", "1.2.3", AgentVersionState::current},
      {"1.3.0-beta.1", "1.3.0", AgentVersionState::update_available},
      {"2.0.0", "1.9.9", AgentVersionState::current},
      {"nightly", "1.2.3", AgentVersionState::unknown},
      {std::nullopt, "1.2.3", AgentVersionState::unknown},
      {"1.2.3", std::nullopt, AgentVersionState::unknown},
  };
  for (const auto& c : cases) {
    // Without an Action, no case can update, even when a newer version exists.
    auto advice = agent::updates::advisory(c.installed, c.latest, std::nullopt);
    EXPECT_EQ(advice.state, c.expected) << c.installed.value_or("-") << " vs " << c.latest.value_or("-");
    EXPECT_EQ(advice.latest_version, c.latest);
    EXPECT_FALSE(advice.can_update);
    EXPECT_EQ(advice.command, std::nullopt);
  }
}

TEST(UpdateAdvisory, CommandLineQuotesEveryWord) {
  // The program path holds a single quote and one variable is empty, so the quoting of both is
  // exercised.
  const Action action{"/opt/it's/bun", {"install", "--global", "pkg@latest"}, {{"BUN_INSTALL", "/opt/it's"}, {"A", ""}}};
  const auto advice = agent::updates::advisory("1.0.0", "1.0.0", action);
  EXPECT_TRUE(advice.can_update);
  // Variables come first as NAME='value', an empty value becomes '', and each ' inside a word
  // becomes '\'' ; can_update is true here although the versions are equal.
  EXPECT_EQ(advice.command,
            "BUN_INSTALL='/opt/it'\\''s' A='' '/opt/it'\\''s/bun' 'install' '--global' 'pkg@latest'");
}

TEST(UpdateAdvisory, VerifiedOutcome) {
  struct Case {
    std::string name;
    std::optional<std::string> checked_version;
    std::optional<std::string> checked_latest;
    bool installed_after;
    std::optional<std::string> version_after;
    std::optional<std::string> latest_after;
    bool unchanged;
  };
  // Unchanged when the program is gone, still below the target (the latest after, else the check's
  // latest), or has no version; with no target any change of text counts, e.g. nightly-1 to
  // nightly-2 is a change.
  const Case cases[] = {
      {"gone after the update", "1.0.0", "1.1.0", false, std::nullopt, std::nullopt, true},
      {"reached the new latest", "1.0.0", "1.1.0", true, "1.1.0", "1.1.0", false},
      {"still below the latest", "1.0.0", "1.2.0", true, "1.1.0", "1.2.0", true},
      {"the check's latest is the target without a new one", "1.0.0", "1.1.0", true, "1.0.5", std::nullopt, true},
      {"moved, no target to compare", "1.0.0", std::nullopt, true, "1.0.5", std::nullopt, false},
      {"same text, no target", "nightly-1", std::nullopt, true, "nightly-1", std::nullopt, true},
      {"no version after", "1.0.0", std::nullopt, true, std::nullopt, std::nullopt, true},
      {"unreadable version, changed text", "nightly-1", "1.0.0", true, "nightly-2", "1.0.0", false},
      {"no version recorded before", std::nullopt, std::nullopt, true, "1.0.0", std::nullopt, false},
  };
  for (const auto& c : cases) {
    Checked checked{.version = c.checked_version, .latest = c.checked_latest};
    AgentInstanceStatus after{.installed = c.installed_after, .version = c.version_after};
    // The status after carries a latest version only in the cases that give one, so a missing
    // update field is also covered.
    if (c.latest_after) after.update = AgentVersionAdvisory{.latest_version = c.latest_after};
    EXPECT_EQ(agent::updates::verified_outcome(checked, after), c.unchanged) << c.name;
  }
}

}  // namespace

}  // namespace agent_updates_advisory_test
