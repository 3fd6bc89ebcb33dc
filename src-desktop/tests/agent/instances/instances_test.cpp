/*
 * Tests the rules that turn an AgentInstance into what gets run. builtin() gives the fixed
 * starting list. program() picks the executable or command, and environment() maps a configuration
 * folder to a variable. steers_live() decides on live steering, and normalize_path() checks and
 * expands the paths a user types.
 */
#include "agent/instances/instances.hpp"
#include "support/agent_error.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace agent::instances {
namespace agent_instances_instances_test {
namespace {

using model::AgentHarness;
using model::AgentInstance;

// The parameters come in the order executable, command, config_dir, while AgentInstance takes
// config_dir before command, so this helper reorders them. Every record is named "Name", enabled
// and not built in.
AgentInstance make(std::string id, AgentHarness harness, std::optional<std::string> executable = {},
                   std::vector<std::string> command = {}, std::optional<std::string> config_dir = {}) {
  return AgentInstance{std::move(id), harness, "Name", std::move(executable), std::move(config_dir),
                       std::move(command), true, false};
}

// The order is fixed; other tests rely on index 2 being the cursor record.
TEST(InstanceRules, BuiltinsInTheirOrder) {
  const auto list = builtin();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], (AgentInstance{"codex", AgentHarness::codex, "Codex", {}, {}, {}, true, true}));
  EXPECT_EQ(list[1], (AgentInstance{"claude", AgentHarness::claude, "Claude", {}, {}, {}, true, true}));
  EXPECT_EQ(list[2],
            (AgentInstance{"cursor", AgentHarness::acp, "Cursor", {}, {}, {"cursor-agent", "acp"}, true, true}));
}

// A set executable wins. Otherwise an acp record uses the first word of its command, and the
// claude and codex harnesses use their own name. An acp record with neither gives an empty string.
TEST(InstanceRules, ProgramOfEachHarness) {
  struct Case {
    AgentInstance instance;
    std::string program;
  };
  const std::vector<Case> cases{
      {make("a", AgentHarness::claude), "claude"},
      {make("b", AgentHarness::codex), "codex"},
      {make("c", AgentHarness::codex, "/opt/codex/bin/codex"), "/opt/codex/bin/codex"},
      {make("d", AgentHarness::acp, {}, {"gemini", "--acp"}), "gemini"},
      {make("e", AgentHarness::acp), ""},
      // An executable wins over the command's first word, also for ACP.
      {make("f", AgentHarness::acp, "/usr/bin/agent", {"other", "acp"}), "/usr/bin/agent"},
      // A command list on a Claude instance plays no part.
      {make("g", AgentHarness::claude, {}, {"other"}), "claude"},
  };
  for (const auto& c : cases) EXPECT_EQ(program(c.instance), c.program) << c.instance.id;
}

// Only the claude and codex harnesses turn a configuration folder into an environment variable; an
// acp record gets none even when a folder is set.
TEST(InstanceRules, EnvironmentOfTheConfigurationFolder) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(environment(make("a", AgentHarness::claude, {}, {}, "/cfg")), (Env{{"CLAUDE_CONFIG_DIR", "/cfg"}}));
  EXPECT_EQ(environment(make("b", AgentHarness::codex, {}, {}, "/cfg")), (Env{{"CODEX_HOME", "/cfg"}}));
  EXPECT_EQ(environment(make("c", AgentHarness::acp, {}, {"x"}, "/cfg")), Env{});
  EXPECT_EQ(environment(make("d", AgentHarness::claude)), Env{});
}

// Only an acp record steers live, and only if its id is "cursor" or its program's last path
// component is exactly cursor-agent. So "my-cursor-agent" and a cursor-agent folder higher up the
// path do not count.
TEST(InstanceRules, SteersLiveOnlyForTheCursorAgent) {
  struct Case {
    AgentInstance instance;
    bool steers;
  };
  const std::vector<Case> cases{
      {builtin()[2], true},
      // The built-in's id alone is enough, whatever the command.
      {make("cursor", AgentHarness::acp, {}, {"something-else"}), true},
      {make("mine", AgentHarness::acp, "/home/u/.local/bin/cursor-agent"), true},
      {make("mine", AgentHarness::acp, {}, {"cursor-agent", "acp"}), true},
      // The letters inside a longer component are not the program.
      {make("mine", AgentHarness::acp, "/home/u/bin/my-cursor-agent"), false},
      {make("mine", AgentHarness::acp, "/home/u/cursor-agent/bin/agent"), false},
      {make("mine", AgentHarness::acp, {}, {"gemini"}), false},
      // Only ACP sessions steer this way.
      {make("cursor", AgentHarness::claude, "/usr/bin/cursor-agent"), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(steers_live(c.instance), c.steers) << c.instance.id << " " << program(c.instance);
}

// Blank or missing text is accepted as no path. A leading ~ is replaced by the home folder, and
// the slashes right after it are merged, so "~//bin//claude" becomes "/home/ann/bin//claude" while
// the inner "//" stays. A home of "/" gives "/x" and not "//x". A bare name may use letters,
// digits, "_", "." and "-", but may not start with "-". Relative paths, ~user forms and NUL bytes
// are refused. A home that is missing, empty or relative is refused too.
TEST(InstanceRules, NormalizePath) {
  const std::string cli = "The CLI path must be a CLI command name, an absolute path, or a path starting with ~/.";
  const std::string dir = "The configuration directory must be an absolute path or a path starting with ~/.";
  const std::string no_home = "Could not find your home directory. Use an absolute path.";
  struct Case {
    std::optional<std::string> text;
    PathKind kind;
    std::optional<std::string> home;
    std::optional<std::string> path;  // when accepted
    std::string error;                // when refused
  };
  const auto bare = PathKind::bare_name_or_path;
  const auto only = PathKind::path_only;
  const std::optional<std::string> home = "/home/ann";
  const std::vector<Case> cases{
      {std::nullopt, bare, home, std::nullopt, ""},
      {" \t\n", only, home, std::nullopt, ""},
      {"~", only, home, "/home/ann", ""},
      {"~/", only, home, "/home/ann/", ""},
      {"~//bin//claude", bare, home, "/home/ann/bin//claude", ""},
      {"~/x", only, "/", "/x", ""},
      {"~/x", only, "/home/ann/", "/home/ann/x", ""},
      {"  /usr/local/bin/codex  ", bare, home, "/usr/local/bin/codex", ""},
      {"/with space/codex", only, home, "/with space/codex", ""},
      {"claude", bare, home, "claude", ""},
      {"_my.agent-2", bare, home, "_my.agent-2", ""},
      {"claude", only, home, std::nullopt, dir},
      {"my agent", bare, home, std::nullopt, cli},
      {"bin/claude", bare, home, std::nullopt, cli},
      {"bin/claude", only, home, std::nullopt, dir},
      {"-rf", bare, home, std::nullopt, cli},
      {"~user/bin", bare, home, std::nullopt, cli},
      {std::string("/bin/a\0b", 8), bare, home, std::nullopt, cli},
      {"~/bin", bare, std::nullopt, std::nullopt, no_home},
      {"~", only, "", std::nullopt, no_home},
      {"~/bin", only, "relative/home", std::nullopt, no_home},
  };
  for (const auto& c : cases) {
    // The kind decides which label goes into the message, which is why the two kinds have
    // different refusal texts.
    const auto got = normalize_path(c.text, c.kind == bare ? "CLI path" : "configuration directory", c.kind, c.home);
    const std::string shown = c.text.value_or("<none>");
    // An empty expected error marks a case that must be accepted.
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << shown << ": " << got.error();
      EXPECT_EQ(*got, c.path) << shown;
    } else {
      ASSERT_FALSE(got.has_value()) << shown;
      EXPECT_EQ(got.error(), c.error) << shown;
    }
  }
}

}  // namespace
}  // namespace agent_instances_instances_test
}  // namespace agent::instances
