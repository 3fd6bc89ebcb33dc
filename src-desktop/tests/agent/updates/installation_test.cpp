/*
 * Checks how an installation is recognised from the real path of its program: by Homebrew prefix
 * and package, by bun's global folder, or by a harness's own installer, and which update Action
 * each gives. same_installation decides whether two recorded installations match, which an update
 * relies on to refuse a changed one.
 */
#include "agent/updates/installation.hpp"

#include <gtest/gtest.h>

#include "os/temp_dir.hpp"

namespace agent_updates_installation_test {

namespace {

using agent::model::AgentHarness;
using agent::model::AgentInstance;
using agent::updates::Action;

TEST(UpdateInstallation, HomebrewOwner) {
  struct Case {
    std::string path;
    AgentHarness harness;
    std::optional<std::string> prefix;
    bool cask = false;
  };
  // The prefix is the text before Cellar or Caskroom; the package folder must be the harness's own
  // (claude-code, codex) and have a version folder, and the acp harness or a path outside any
  // prefix gives none.
  const Case cases[] = {
      {"/opt/homebrew/Cellar/claude-code/2.0.0/bin/claude", AgentHarness::claude, "/opt/homebrew"},
      {"/home/linuxbrew/.linuxbrew/Caskroom/codex/0.46.0/codex", AgentHarness::codex, "/home/linuxbrew/.linuxbrew",
       true},
      {"/opt/homebrew/Cellar/codex/0.46.0/bin/codex", AgentHarness::claude, std::nullopt},
      {"/opt/homebrew/Cellar/claude-code//bin/claude", AgentHarness::claude, std::nullopt},
      {"/opt/homebrew/Cellar/claude-code/", AgentHarness::claude, std::nullopt},
      {"/opt/homebrew/Cellar/cursor-agent/1/bin/cursor-agent", AgentHarness::acp, std::nullopt},
      {"/usr/local/bin/claude", AgentHarness::claude, std::nullopt},
  };
  for (const auto& c : cases) {
    auto owner = agent::updates::brew_owner(c.path, c.harness);
    ASSERT_EQ(owner.has_value(), c.prefix.has_value()) << c.path;
    if (!owner) continue;
    EXPECT_EQ(owner->prefix, *c.prefix) << c.path;
    EXPECT_EQ(owner->cask, c.cask) << c.path;
    // Owner names follow the harness, not the path: claude gives claude-code and codex gives
    // codex.
    EXPECT_EQ(owner->name, c.harness == AgentHarness::claude ? "claude-code" : "codex");
  }
}

TEST(UpdateInstallation, BunRoot) {
  const std::string package = "@openai/codex";
  // The root is the text before /install/global/node_modules/<package>/; a match nested under
  // another node_modules, a longer package name, or a plain npm global folder gives none.
  EXPECT_EQ(agent::updates::bun_root("/home/u/.bun/install/global/node_modules/@openai/codex/bin/codex.js", package),
            "/home/u/.bun");
  EXPECT_EQ(agent::updates::bun_root("/p/node_modules/x/install/global/node_modules/@openai/codex/bin/c", package),
            std::nullopt);
  EXPECT_EQ(agent::updates::bun_root("/home/u/.bun/install/global/node_modules/@openai/codex-other/c", package),
            std::nullopt);
  EXPECT_EQ(agent::updates::bun_root("/usr/lib/node_modules/@openai/codex/bin/codex.js", package), std::nullopt);
}

TEST(UpdateInstallation, NativeUpdaters) {
  os_test::TempDir dir;
  const std::string found = "/home/u/.local/bin/agent";
  const AgentInstance claude{.id = "claude", .harness = AgentHarness::claude, .config_dir = "/cfg"};
  // The Action runs the program as the shell found it, not its real path, with "update" and the
  // instance's folder as CLAUDE_CONFIG_DIR.
  EXPECT_EQ(agent::updates::native_action(claude, found, "/home/u/.local/share/claude/versions/2.0.0"),
            (Action{found, {"update"}, {{"CLAUDE_CONFIG_DIR", "/cfg"}}}));
  // A Claude outside its own versions folder has no native updater.
  EXPECT_EQ(agent::updates::native_action(claude, found, "/usr/lib/claude/cli.js"), std::nullopt);

  // Codex's own installer: its home is the text before "/packages/standalone/"; an instance folder
  // must be that same folder, links resolved.
  std::filesystem::create_directories(dir / "codex-home");
  // The link shows that a configured folder is compared after links are resolved.
  std::filesystem::create_directory_symlink(dir / "codex-home", dir / "home-link");
  const std::string real = (dir / "codex-home/packages/standalone/releases/1/codex").string();
  const Action codex_action{found, {"update"}, {{"CODEX_HOME", (dir / "codex-home").string()}}};
  // With no configured folder, CODEX_HOME is the installer's home taken from the real path.
  EXPECT_EQ(agent::updates::native_action({.id = "codex", .harness = AgentHarness::codex}, found, real), codex_action);
  EXPECT_EQ(agent::updates::native_action(
                {.id = "codex", .harness = AgentHarness::codex, .config_dir = (dir / "home-link").string()}, found, real),
            codex_action);
  // A configured folder other than that home means no updater.
  EXPECT_EQ(agent::updates::native_action(
                {.id = "codex", .harness = AgentHarness::codex, .config_dir = (dir / "other").string()}, found, real),
            std::nullopt);

  // The cursor updater needs all of: a built-in acp instance, the command exactly cursor-agent
  // acp, and a real program named cursor-agent.
  const AgentInstance cursor{
      .id = "cursor", .harness = AgentHarness::acp, .acp_command = {"cursor-agent", "acp"}, .enabled = true, .builtin = true};
  EXPECT_EQ(agent::updates::native_action(cursor, found, "/home/u/.local/share/cursor-agent/v/cursor-agent"),
            (Action{found, {"update"}, {}}));
  EXPECT_EQ(agent::updates::native_action(cursor, found, "/home/u/.local/share/cursor-agent/v/agent"), std::nullopt);
  AgentInstance user_cursor = cursor;
  user_cursor.builtin = false;
  EXPECT_EQ(agent::updates::native_action(user_cursor, found, "/x/cursor-agent"), std::nullopt);
  AgentInstance other_command = cursor;
  other_command.acp_command = {"cursor-agent", "acp", "--verbose"};
  EXPECT_EQ(agent::updates::native_action(other_command, found, "/x/cursor-agent"), std::nullopt);
}

TEST(UpdateInstallation, SameInstallation) {
  using agent::updates::HomebrewPackage;
  using agent::updates::Installation;
  using agent::updates::NpmPackage;
  // The base installation: a real path, an upgrade Action and a formula source.
  const Installation base{"/a/b/claude", Action{"/a/brew", {"upgrade", "claude-code"}, {}},
                          HomebrewPackage{"/a/brew", "claude-code", false}};
  Installation same = base;
  // A doubled slash still names the same path, so paths are compared in normal form.
  same.real_path = "/a//b/claude";
  EXPECT_TRUE(agent::updates::same_installation(base, same));
  Installation moved = base;
  moved.real_path = "/a/c/claude";
  Installation other_action = base;
  other_action.action->environment = {{"X", "1"}};
  Installation no_action = base;
  no_action.action.reset();
  Installation other_source = base;
  other_source.source = NpmPackage{"@anthropic-ai/claude-code"};
  Installation cask = base;
  cask.source = HomebrewPackage{"/a/brew", "claude-code", true};
  // Any change of path, Action environment, Action presence, source kind or the cask flag makes a
  // different installation.
  for (const auto* different : {&moved, &other_action, &no_action, &other_source, &cask})
    EXPECT_FALSE(agent::updates::same_installation(base, *different));
}

}  // namespace

}  // namespace agent_updates_installation_test
