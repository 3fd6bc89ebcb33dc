/*
 * Tests the instance registry and the launcher's program look-up on a fresh temporary data folder
 * per test. Opening clears leftover tool folders and link tokens and leaves only the built-in
 * instances. Saving either normalises an instance and writes the whole list to a file that reads
 * back equal, or refuses it and changes nothing. The fixture's scripted resolver counts every
 * look-up, so the tests can see when a remembered path is reused. They can also see when saving an
 * instance or attempting an update makes the launcher look again.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/instances/instances.hpp"
#include "support/agent_error.hpp"
#include "agent/instances/instances_file.hpp"
#include "agent/services/services_support.hpp"

namespace agent_services_instance_registry_test {

namespace {

using agent::model::AgentHarness;
using agent::model::AgentInstance;
using namespace services_test;
using namespace std::chrono_literals;

// Gives these tests their own suite name while sharing the fixture's data folder, manual clock,
// runtime and counted resolver.
class AgentInstances : public ServicesTest {};

TEST_F(AgentInstances, OpeningClearsStaleToolsAndTokens) {
  // Plants leftovers before opening: a tool folder under the browser folder, and a token file in a
  // links folder whose mode is set to 0755 so the reset can be seen.
  fs::create_directories(data / "agent" / "browser" / "tools" / "old");
  fs::create_directories(data / "agent" / "links");
  os_test::write_text(data / "agent" / "links" / "thread-1", "an old token");
  ::chmod((data / "agent" / "links").c_str(), 0755);

  auto agents = open();
  // Opening removes the whole tools folder but keeps its parent, and empties the links folder
  // rather than deleting it.
  EXPECT_FALSE(fs::exists(data / "agent" / "browser" / "tools"));
  EXPECT_TRUE(fs::exists(data / "agent" / "browser"));
  EXPECT_TRUE(fs::is_empty(data / "agent" / "links"));
  struct stat info {};
  ASSERT_EQ(::stat((data / "agent" / "links").c_str(), &info), 0);
  // The links folder is made owner-only (0700) even though it was 0755 before opening.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // With no instances file in the fresh data folder, the registry holds only the built-ins, three
  // of them.
  EXPECT_EQ(agents.registry.instances().size(), 3u);
  EXPECT_EQ(agents.app_version, "1.2.3");
}

TEST_F(AgentInstances, SavedInstancesAreNormalised) {
  auto agents = open();
  // The ids generated below end in 12345, the clock's reading in milliseconds after this advance.
  clock.advance(12345ms);

  // A blank id is generated from the harness, a slug of the trimmed name and the clock. The
  // expected "acp-my-agent-12345" shows the name lowercased, its space turned to a hyphen and the
  // "!" dropped.
  auto acp = agents.registry.save_instance(AgentInstance{.id = "  ",
                                                .harness = AgentHarness::acp,
                                                .display_name = "  My Agent! ",
                                                .config_dir = "/cfg",
                                                .acp_command = {" gemini ", "", " --acp"},
                                                .enabled = true,
                                                .builtin = true});
  ASSERT_TRUE(acp) << acp.error();
  EXPECT_EQ(acp->id, "acp-my-agent-12345");
  EXPECT_EQ(acp->display_name, "My Agent!");
  // Command entries are trimmed and empty ones dropped, so three entries become two.
  EXPECT_EQ(acp->acp_command, (std::vector<std::string>{"gemini", "--acp"}));
  // This ACP instance loses its config_dir, and a new instance never keeps the builtin flag it was
  // given.
  EXPECT_FALSE(acp->config_dir);
  EXPECT_FALSE(acp->builtin);
  // A newly saved instance is appended after the built-ins.
  EXPECT_EQ(agents.registry.instances().back(), *acp);

  // A name of only symbols slugs to nothing, giving "claude-" + "" + "-12345". A non-ACP harness
  // drops any command list.
  auto symbols = agents.registry.save_instance(
      AgentInstance{.harness = AgentHarness::claude, .display_name = "!!!", .acp_command = {"x"}, .enabled = true});
  ASSERT_TRUE(symbols) << symbols.error();
  EXPECT_EQ(symbols->id, "claude--12345");
  EXPECT_TRUE(symbols->acp_command.empty());

  // An explicit id is kept but trimmed, the executable and config_dir paths are trimmed too, and a
  // disabled instance still saves.
  auto with_path = agents.registry.save_instance(AgentInstance{.id = " own ",
                                                      .harness = AgentHarness::codex,
                                                      .display_name = "Own",
                                                      .executable = "  /opt/codex ",
                                                      .config_dir = " /codex-home ",
                                                      .enabled = false});
  ASSERT_TRUE(with_path) << with_path.error();
  EXPECT_EQ(with_path->id, "own");
  EXPECT_EQ(with_path->executable, "/opt/codex");
  EXPECT_EQ(with_path->config_dir, "/codex-home");

  // Everything saved is in the file, read back the same.
  EXPECT_EQ(agent::instances::load(data.path()), agents.registry.instances());
}

// One refused save: a label for failure messages, the instance to save and the exact error text
// expected.
struct RefusalCase {
  std::string name;
  AgentInstance instance;
  std::string message;
};

TEST_F(AgentInstances, RefusedInstancesChangeNothing) {
  auto agents = open();
  // The first case has both a blank name and a bad path, and its message shows the name is checked
  // first.
  const std::vector<RefusalCase> cases{
      {"blank name before a bad path",
       {.harness = AgentHarness::claude, .display_name = " \t", .executable = "not a path"},
       "Give the instance a name."},
      {"ACP without a command",
       {.harness = AgentHarness::acp, .display_name = "A", .acp_command = {" ", ""}},
       "Give the ACP agent its command."},
      {"bad executable",
       {.harness = AgentHarness::claude, .display_name = "C", .executable = "bin/claude"},
       "The CLI path must be a CLI command name, an absolute path, or a path starting with ~/."},
      {"bare configuration folder",
       {.harness = AgentHarness::codex, .display_name = "C", .config_dir = "codex-home"},
       "The configuration directory must be an absolute path or a path starting with ~/."},
  };
  for (const auto& c : cases) {
    auto saved = agents.registry.save_instance(c.instance);
    ASSERT_FALSE(saved) << c.name;
    EXPECT_EQ(saved.error(), c.message) << c.name;
  }
  // After every refusal the registry still equals the built-ins and no instances file exists, so a
  // refusal touches neither memory nor disk.
  EXPECT_EQ(agents.registry.instances(), agent::instances::builtin());
  EXPECT_FALSE(fs::exists(data / "agent" / "instances.json"));

  // An ACP agent named by its executable alone needs no command list.
  auto named = agents.registry.save_instance(
      AgentInstance{.harness = AgentHarness::acp, .display_name = "A", .executable = "gemini", .enabled = true});
  ASSERT_TRUE(named) << named.error();
  // An ACP instance that names an executable saves with an empty command list.
  EXPECT_TRUE(named->acp_command.empty());
}

TEST_F(AgentInstances, BuiltinsKeepTheirPlaceAndCannotBeRemoved) {
  auto agents = open();
  auto codex = agents.registry.instance("codex");
  ASSERT_TRUE(codex);
  codex->enabled = false;
  codex->builtin = false;  // ignored: the stored record decides
  // Saving an existing id updates that record instead of adding one.
  auto saved = agents.registry.save_instance(*codex);
  ASSERT_TRUE(saved) << saved.error();
  // The stored record keeps builtin true despite the edit, and the instance stays first both in
  // memory and in the file.
  EXPECT_TRUE(saved->builtin);
  EXPECT_EQ(agents.registry.instances().front(), *saved);
  EXPECT_EQ(agent::instances::load(data.path()).front(), *saved);

  // Removal refuses built-ins and unknown ids with different messages. Looking up an unknown id
  // gives the same unknown message.
  auto removed = agents.registry.remove_instance("claude");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "A built-in instance can be disabled, not removed.");
  auto unknown = agents.registry.remove_instance("nobody");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Unknown agent instance.");
  EXPECT_EQ(agents.registry.instance("nobody").error(), "Unknown agent instance.");

  // A user instance can be removed, and afterwards the file matches memory.
  auto mine = agents.registry.save_instance(
      AgentInstance{.id = "mine", .harness = AgentHarness::claude, .display_name = "Mine", .enabled = true});
  ASSERT_TRUE(mine);
  ASSERT_TRUE(agents.registry.remove_instance("mine"));
  EXPECT_FALSE(agents.registry.instance("mine"));
  EXPECT_EQ(agent::instances::load(data.path()), agents.registry.instances());
}

TEST_F(AgentInstances, ProgramsAreLookedUpOnceUntilTheInstanceIsSavedAgain) {
  // The fake resolver maps "claude" to this path. Each call counts one look-up and reports spawn
  // pid 0 to the callback.
  know_program("claude", "/home/u/.local/bin/claude");
  auto agents = open();
  auto claude = agents.registry.instance("claude");
  ASSERT_TRUE(claude);

  // told counts spawn reports, so it rises only when a real look-up runs.
  std::atomic<int> told{0};
  auto count = [&told](std::uint32_t) { ++told; };
  auto first = block_on(agents.launcher.resolved_instance(*claude, count));
  EXPECT_EQ(first.executable, "/home/u/.local/bin/claude");
  auto second = block_on(agents.launcher.resolved_instance(*claude, count));
  EXPECT_EQ(second.executable, "/home/u/.local/bin/claude");
  // The second resolve reuses the remembered path: one look-up and one spawn report in all.
  EXPECT_EQ(lookups, 1);
  EXPECT_EQ(told, 1);

  // An instance with its own path is never looked up.
  claude->executable = "/usr/bin/claude";
  // An instance with its own executable is returned with that path and the resolver is not called.
  EXPECT_EQ(block_on(agents.launcher.resolved_instance(*claude, count)).executable, "/usr/bin/claude");
  EXPECT_EQ(lookups, 1);

  // Saving the instance forgets the path; a program not found leaves the instance as it was.
  claude->executable.reset();
  // Saving forgets the remembered path. The name is then removed from the resolver under the mutex
  // the resolver locks.
  ASSERT_TRUE(agents.registry.save_instance(*claude));
  {
    std::lock_guard lock(mutex);
    known.erase("claude");
  }
  // The fresh look-up finds nothing and leaves executable empty, and the count shows it ran.
  EXPECT_FALSE(block_on(agents.launcher.resolved_instance(*claude, count)).executable);
  EXPECT_EQ(lookups, 2);

  // An ACP instance without a command has no program to look up.
  AgentInstance empty{.id = "e", .harness = AgentHarness::acp, .display_name = "E"};
  // The ACP instance comes back unchanged and the resolver is not called.
  EXPECT_EQ(block_on(agents.launcher.resolved_instance(empty, count)), empty);
  EXPECT_EQ(lookups, 2);
}

// An update may move or replace any program; every attempt that names an instance forgets every
// remembered path, one that names none forgets nothing.
TEST_F(AgentInstances, AnUpdateAttemptForgetsEveryRememberedProgram) {
  know_program("claude", "/home/u/.local/bin/claude");
  know_program("codex", "/home/u/.local/bin/codex");
  auto agents = open();
  const auto claude = agents.registry.instance("claude");
  const auto codex = agents.registry.instance("codex");
  ASSERT_TRUE(claude && codex);
  auto resolve_both = [&] {
    block_on(agents.launcher.resolved_instance(*claude, [](std::uint32_t) {}));
    block_on(agents.launcher.resolved_instance(*codex, [](std::uint32_t) {}));
  };
  // Two passes cost two look-ups, one per program, because the second pass reuses both paths.
  resolve_both();
  resolve_both();
  EXPECT_EQ(lookups, 2);

  // An unknown id fails as installation_changed and names no instance, so both paths survive and
  // resolving again costs nothing.
  auto unknown = block_on(agents.registry.update_instance("nobody"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), agent::model::AgentUpdateError::installation_changed);
  resolve_both();
  EXPECT_EQ(lookups, 2);

  // Never probed: refused before anything runs, and still both paths are looked up again.
  auto unprobed = block_on(agents.registry.update_instance("claude"));
  ASSERT_FALSE(unprobed);
  EXPECT_EQ(unprobed.error(), agent::model::AgentUpdateError::check_required);
  resolve_both();
  EXPECT_EQ(lookups, 4);

  // probe_instance reports an unknown id with the registry's usual message.
  auto probed = block_on(agents.registry.probe_instance("nobody"));
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error(), "Unknown agent instance.");
}

}  // namespace

}  // namespace agent_services_instance_registry_test
