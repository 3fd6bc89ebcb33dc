/*
 * Drives Updates end to end: check finds the program on a fake login PATH, recognises how it was
 * installed, records that installation and returns an advisory; update runs the recorded Action
 * and checks again. Fake programs log each call with its variables to a file, and calls reads that
 * log back. A fake npm registry or a fake brew gives the latest version, and the manual clock ages
 * the cached answers.
 */
#include "agent/updates/updates.hpp"

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_installs.hpp"
#include "support/fake_login.hpp"
#include "support/fake_npm_registry.hpp"
#include "support/processes.hpp"

namespace agent_updates_updates_test {

namespace {

using namespace std::chrono_literals;
using agent::model::AgentHarness;
using agent::model::AgentInstance;
using agent::model::AgentInstanceStatus;
using agent::model::AgentUpdateError;
using agent::model::AgentUpdateOutcome;
using agent::model::AgentVersionAdvisory;
using agent::model::AgentVersionState;
using agent::updates::HomebrewPackage;
using agent::updates::NpmPackage;
using agent::updates::Updates;
using agent::updates::UpdatesOptions;
using test_support::FakeInstall;
using testing::Contains;
using testing::HasSubstr;

// A built-in, enabled Claude instance with no configured folder, shared by most tests.
const AgentInstance claude{.id = "claude", .harness = AgentHarness::claude, .enabled = true, .builtin = true};

std::vector<std::string> lines(const std::filesystem::path& path) {
  std::vector<std::string> out;
  std::istringstream in(os_test::read_text(path));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// What a tool logged, without the variables that were empty.
std::vector<std::string> calls(const FakeInstall& install) {
  std::vector<std::string> out;
  for (auto line : lines(install.log())) {
    std::string kept;
    std::istringstream fields(line);
    // Fields are split on '|' and those ending in '=' are dropped, e.g. "brew upgrade x|A=|B=1"
    // gives "brew upgrade x|B=1".
    for (std::string field; std::getline(fields, field, '|');)
      if (!field.ends_with('=')) kept += (kept.empty() ? "" : "|") + field;
    out.push_back(kept);
  }
  return out;
}

class UpdatesFlow : public testing::Test {
 protected:
  // Brew calls are limited to 5s and an update to 20s unless a test passes shorter timings.
  UpdatesOptions options(agent::updates::UpdateTimings timings = {.brew = 5s, .update = 20s}) {
    return {.npm_registry = registry.base(), .probe = {.app_version = "0.1.3", .timings = {.account = 2s}},
            .timings = timings};
  }
  AgentInstanceStatus check(const AgentInstance& instance) { return rt.block_on(updates.check(instance)); }
  std::expected<agent::model::AgentUpdateResult, AgentUpdateError> update(const AgentInstance& instance) {
    return rt.block_on(updates.update(instance));
  }

  // Claude Code installed by Homebrew under `prefix`, found on the login PATH as "claude".
  std::filesystem::path homebrew(const std::filesystem::path& prefix, bool cask = false) {
    // A cask lives under Caskroom/<name>/<version>, a formula under Cellar/<name>/<version>/bin.
    const auto real = install.write_program(cask ? prefix / "Caskroom/claude-code/2.0.0/claude"
                                                 : prefix / "Cellar/claude-code/2.0.0/bin/claude");
    FakeInstall::link(login.bin() / "claude", real);
    return real;
  }

  test_support::FakeLogin login;
  test_support::FakeNpmRegistry registry;
  FakeInstall install{login.dir() / "install"};
  runtime::Runtime rt;
  base::ManualClock clock;
  // Declared last, so registry.base() used by options() already exists.
  Updates updates{rt, clock, options()};
};

TEST_F(UpdatesFlow, HomebrewFormulaIsCheckedAndUpgraded) {
  const auto prefix = login.dir() / "brew";
  homebrew(prefix);
  const auto brew = test_support::write_fake_brew(
      install, prefix, R"({"formulae":[{"name":"claude-code","versions":{"stable":"2.1.0"}}],"casks":[]})");

  auto status = check(claude);
  EXPECT_TRUE(status.installed);
  EXPECT_EQ(status.version, "2.0.0");
  // The latest version comes from brew info rather than the registry, and the command runs that
  // brew with upgrade.
  EXPECT_EQ(status.update, (AgentVersionAdvisory{AgentVersionState::update_available, "2.1.0", true,
                                                 "'" + brew.string() + "' 'upgrade' 'claude-code'"}));
  auto record = updates.checked("claude");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->installation.source, agent::updates::VersionSource(HomebrewPackage{brew.string(), "claude-code", false}));

  auto result = update(claude);
  ASSERT_TRUE(result) << static_cast<int>(result.error());
  EXPECT_EQ(result->outcome, AgentUpdateOutcome::succeeded);
  EXPECT_EQ(result->status.version, "2.1.0");
  EXPECT_EQ(result->status.update->state, AgentVersionState::current);
  // Homebrew never updates itself on our behalf; the cached version is asked again after the update.
  const auto logged = calls(install);
  // The --prefix and info calls carry HOMEBREW_NO_AUTO_UPDATE=1.
  EXPECT_THAT(logged, testing::IsSupersetOf({"brew --prefix|HOMEBREW_NO_AUTO_UPDATE=1",
                                             "brew info --json=v2 --formula claude-code|HOMEBREW_NO_AUTO_UPDATE=1",
                                             "brew upgrade claude-code"}));
  // info runs twice: once at the check and once after the upgrade.
  EXPECT_EQ(std::count(logged.begin(), logged.end(),
                       "brew info --json=v2 --formula claude-code|HOMEBREW_NO_AUTO_UPDATE=1"),
            2);
  // A Homebrew installation never asks the npm registry.
  EXPECT_TRUE(registry.requests().empty());
}

TEST_F(UpdatesFlow, HomebrewCaskVersionCountsUpToTheComma) {
  const auto prefix = login.dir() / "brew";
  homebrew(prefix, true);
  const auto brew = test_support::write_fake_brew(
      install, prefix, R"({"formulae":[],"casks":[{"token":"claude-code","version":"2.1.4,abc123"}]})");
  auto status = check(claude);
  // A cask is upgraded with --cask, and its version is read up to the comma.
  EXPECT_EQ(status.update, (AgentVersionAdvisory{AgentVersionState::update_available, "2.1.4", true,
                                                 "'" + brew.string() + "' 'upgrade' '--cask' 'claude-code'"}));
}

// A program under a Homebrew prefix whose brew cannot vouch for it is installed, but not updatable
// from here: the update answers "unsupported", not "check_required".
TEST_F(UpdatesFlow, UnconfirmedHomebrewInstallationCannotBeUpdated) {
  const auto prefix = login.dir() / "brew";
  struct Case {
    std::string name;
    std::function<void()> brew;
  };
  // Three ways brew cannot confirm the prefix: no brew, --prefix failing, or --prefix naming
  // another folder.
  const Case cases[] = {
      {"no brew", [] {}},
      {"--prefix fails", [&] { test_support::write_script(prefix / "bin/brew", "exit 1"); }},
      {"--prefix names another folder",
       [&] { test_support::write_fake_brew(install, prefix, "{}", (login.dir() / "elsewhere").string()); }},
  };
  // With brew unconfirmed, the latest comes from the npm registry and can_update is false.
  registry.publish("@anthropic-ai/claude-code", "2.1.0");
  for (const auto& c : cases) {
    // Each case starts from an empty prefix, so no earlier case's brew is left behind.
    std::filesystem::remove_all(prefix);
    homebrew(prefix);
    c.brew();
    auto status = check(claude);
    EXPECT_TRUE(status.installed) << c.name;
    EXPECT_EQ(status.update, (AgentVersionAdvisory{AgentVersionState::update_available, "2.1.0", false, std::nullopt}))
        << c.name;
    auto result = update(claude);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), AgentUpdateError::unsupported) << c.name;
  }
  // No case may run an upgrade.
  EXPECT_THAT(calls(install), testing::Not(Contains(HasSubstr("brew upgrade"))));
}

TEST_F(UpdatesFlow, BunInstallationIsUpdatedWithItsOwnFolders) {
  const auto root = login.dir() / "bun";
  const auto real = install.write_program(root / "install/global/node_modules/@anthropic-ai/claude-code/cli.js");
  FakeInstall::link(login.bin() / "claude", real);
  // The fake bun logs its call, then performs the upgrade.
  test_support::write_script(root / "bin/bun", install.log_call("bun") + install.upgrade());
  registry.publish("@anthropic-ai/claude-code", "2.1.0");
  AgentInstance configured = claude;
  configured.config_dir = "/cfg/claude";

  auto status = check(configured);
  // The command sets the instance's config folder and bun's three folders derived from the root,
  // so the update writes into this installation.
  EXPECT_EQ(status.update,
            (AgentVersionAdvisory{AgentVersionState::update_available, "2.1.0", true,
                                  "CLAUDE_CONFIG_DIR='/cfg/claude' BUN_INSTALL='" + root.string() +
                                      "' BUN_INSTALL_GLOBAL_DIR='" + (root / "install/global").string() +
                                      "' BUN_INSTALL_BIN='" + (root / "bin").string() + "' '" +
                                      (root / "bin/bun").string() +
                                      "' 'install' '--global' '@anthropic-ai/claude-code@latest'"}));
  auto result = update(configured);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outcome, AgentUpdateOutcome::succeeded);
  EXPECT_THAT(calls(install), Contains("bun install --global @anthropic-ai/claude-code@latest|BUN_INSTALL=" +
                                       root.string() + "|BUN_INSTALL_GLOBAL_DIR=" + (root / "install/global").string() +
                                       "|BUN_INSTALL_BIN=" + (root / "bin").string() +
                                       "|CLAUDE_CONFIG_DIR=/cfg/claude"));

  // Without bun beside it, the installation has no action and nothing else is tried.
  std::filesystem::remove(root / "bin/bun");
  // Checking again finds no bun beside the installation, so no Action is recorded and the update
  // answers unsupported.
  status = check(configured);
  EXPECT_FALSE(status.update->can_update);
  EXPECT_EQ(update(configured).error(), AgentUpdateError::unsupported);
}

TEST_F(UpdatesFlow, OwnInstallerRunsFromWhereTheShellFoundIt) {
  const auto real = install.write_program(login.dir() / "home/.local/share/claude/versions/2.0.0");
  FakeInstall::link(login.bin() / "claude", real);
  registry.publish("@anthropic-ai/claude-code", "2.1.0");
  auto status = check(claude);
  // The shell's path is run, not the versions folder the link points to.
  EXPECT_EQ(status.update->command, "'" + (login.bin() / "claude").string() + "' 'update'");

  auto result = update(claude);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outcome, AgentUpdateOutcome::succeeded);
  EXPECT_EQ(result->status.version, "2.1.0");
  // The next check asks the registry again.
  EXPECT_EQ(registry.requests().size(), 2u);

  // An update that leaves the same version in place.
  install.set_next_version("2.1.0");
  registry.publish("@anthropic-ai/claude-code", "2.2.0");
  // An hour passes so the cached 2.1.0 expires and 2.2.0 is seen; the update then stays at 2.1.0,
  // below the target, which is unchanged.
  clock.advance(3600s);
  check(claude);
  result = update(claude);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outcome, AgentUpdateOutcome::unchanged);
  EXPECT_EQ(result->status.version, "2.1.0");
}

TEST_F(UpdatesFlow, CodexWhoseHomeIsNotTheInstancesFolderIsUnsupported) {
  const auto real = install.write_program(login.dir() / "codex-home/packages/standalone/releases/1/codex");
  FakeInstall::link(login.bin() / "codex", real);
  registry.publish("@openai/codex", "2.1.0");
  // The configured folder is not the installer's home, so the latest is shown but no update is
  // offered.
  const AgentInstance codex{.id = "codex", .harness = AgentHarness::codex, .config_dir = "/somewhere/else",
                            .enabled = true, .builtin = true};
  auto status = check(codex);
  EXPECT_TRUE(status.installed);
  EXPECT_FALSE(status.update->can_update);
  EXPECT_EQ(status.update->latest_version, "2.1.0");
  EXPECT_EQ(update(codex).error(), AgentUpdateError::unsupported);
}

TEST_F(UpdatesFlow, UpdateNeedsAnUnchangedCheckedInstallation) {
  const auto real = install.write_program(login.dir() / "home/.local/share/claude/versions/2.0.0");
  // No check has been made yet.
  EXPECT_EQ(update(claude).error(), AgentUpdateError::check_required);

  // Not installed: nothing is recorded.
  auto status = check(claude);
  // The program is written but not yet linked onto the PATH, so it is not found.
  EXPECT_FALSE(status.installed);
  EXPECT_EQ(status.update, AgentVersionAdvisory{});
  EXPECT_EQ(update(claude).error(), AgentUpdateError::check_required);

  FakeInstall::link(login.bin() / "claude", real);
  check(claude);
  AgentInstance changed = claude;
  changed.config_dir = "/cfg";
  // A different config folder gives a different Action environment, so the recorded installation
  // no longer matches.
  EXPECT_EQ(update(changed).error(), AgentUpdateError::installation_changed);

  // The user moved the program.
  const auto moved = install.write_program(login.dir() / "home/.local/share/claude/versions/2.0.1");
  // Relinking to another version folder changes the real path.
  FakeInstall::link(login.bin() / "claude", moved);
  EXPECT_EQ(update(claude).error(), AgentUpdateError::installation_changed);
  // None of the refused updates ran the program.
  EXPECT_THAT(calls(install), testing::Not(Contains("program update")));
}

TEST_F(UpdatesFlow, FailingUpdateCommand) {
  const auto real = install.write_program(login.dir() / "home/.local/share/claude/versions/2.0.0", "exit 3");
  FakeInstall::link(login.bin() / "claude", real);
  check(claude);
  // A non-zero exit of the update command gives failed.
  EXPECT_EQ(update(claude).error(), AgentUpdateError::failed);
}

TEST_F(UpdatesFlow, OneUpdateAtATime) {
  const auto started = login.dir() / "started";
  const auto go = login.dir() / "go";
  // The program marks that it started, then waits for the go file before upgrading, so the first
  // update is held open.
  const auto real = install.write_program(login.dir() / "home/.local/share/claude/versions/2.0.0",
                                          "touch '" + started.string() + "'; while [ ! -e '" + go.string() +
                                              "' ]; do sleep 0.05; done; " + install.upgrade());
  FakeInstall::link(login.bin() / "claude", real);
  check(claude);
  auto first = boost::asio::co_spawn(rt.executor(), updates.update(claude), boost::asio::use_future);
  // Waits up to 200 × 25ms = 5s for the marker.
  for (int i = 0; i < 200 && !std::filesystem::exists(started); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(std::filesystem::exists(started));
  // A second update while the first runs is refused at once.
  EXPECT_EQ(update(claude).error(), AgentUpdateError::already_running);
  test_support::write_script(go, "");
  auto result = first.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outcome, AgentUpdateOutcome::succeeded);
  // The guard is free again.
  auto again = update(claude);
  // Only already_running is ruled out; the second update may still succeed or fail for another
  // reason.
  EXPECT_TRUE(again || again.error() != AgentUpdateError::already_running);
}

TEST_F(UpdatesFlow, UpdateThatRunsTooLongIsKilled) {
  // A separate Updates with a 500ms update limit; the fixture's own stays at 20s.
  Updates quick{rt, clock, options({.brew = 5s, .update = 500ms})};
  const auto pid_file = login.dir() / "grandchild";
  // The program backgrounds a 30s sleep and records its pid, so a process started by the child is
  // tracked.
  const auto real = install.write_program(login.dir() / "home/.local/share/claude/versions/2.0.0",
                                          "sleep 30 & echo $! > '" + pid_file.string() + "'; wait");
  FakeInstall::link(login.bin() / "claude", real);
  rt.block_on(quick.check(claude));
  const auto begin = std::chrono::steady_clock::now();
  auto result = rt.block_on(quick.update(claude));
  // Well under the 30s sleep, so the limit, not the program, ended the update.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), AgentUpdateError::timed_out);
  const pid_t grandchild = test_support::read_pid(pid_file.string());
  ASSERT_GT(grandchild, 0);
  // The backgrounded sleep is gone too, not only the direct child.
  EXPECT_TRUE(test_support::process_gone(grandchild));
}

}  // namespace

}  // namespace agent_updates_updates_test
