/*
 * Pure rules that classify how an agent program was installed, judged only from the text of its
 * real path and a few file checks. `brew_owner` and `bun_root` look for the folder layouts of
 * Homebrew and Bun. `native_action` picks the program's own update command, and `npm_package`
 * names the registry package used as a version source. `canonical`, `same_folder` and
 * `same_installation` compare paths and results. `resolve` tries these rules in the order
 * Homebrew, Bun, then native.
 */
#include "agent/updates/installation.hpp"

#include <filesystem>
#include <system_error>

#include "agent/instances/instances.hpp"

namespace agent::updates {

namespace fs = std::filesystem;
using model::AgentHarness;

Action action(std::string program, std::vector<std::string> arguments, const model::AgentInstance& instance) {
  return Action{std::move(program), std::move(arguments), instances::environment(instance)};
}

std::optional<NpmPackage> npm_package(AgentHarness harness) {
  switch (harness) {
    case AgentHarness::claude:
      return NpmPackage{"@anthropic-ai/claude-code"};
    case AgentHarness::codex:
      return NpmPackage{"@openai/codex"};
    case AgentHarness::acp:
      return std::nullopt;
  }
  // This line is reached only for a harness value outside the enumerators.
  return std::nullopt;
}

bool same_installation(const Installation& a, const Installation& b) {
  return fs::path(a.real_path) == fs::path(b.real_path) && a.action == b.action && a.source == b.source;
}

std::string canonical(std::string_view path) {
  std::error_code ec;
  fs::path real = fs::canonical(fs::path(path), ec);
  // When the path cannot be resolved (for example, it does not exist), the text comes back
  // unchanged, so `same_folder` then compares the paths lexically.
  if (ec) return std::string(path);
  return real.string();
}

bool same_folder(std::string_view a, std::string_view b) { return fs::path(canonical(a)) == fs::path(canonical(b)); }

std::optional<HomebrewOwner> brew_owner(std::string_view real_path, AgentHarness harness) {
  std::string_view name;
  if (harness == AgentHarness::claude)
    name = "claude-code";
  else if (harness == AgentHarness::codex)
    name = "codex";
  else
    return std::nullopt;
  // Cellar entries are formulas (`cask` false) and Caskroom entries are casks.
  for (const auto& [folder, cask] : {std::pair<std::string_view, bool>{"/Cellar/", false}, {"/Caskroom/", true}}) {
    const std::string needle = std::string(folder) + std::string(name) + "/";
    // Every occurrence of the needle is tried, not only the first. A match also needs a non-'/'
    // character right after it, meaning a non-empty version folder. For example,
    // "/opt/homebrew/Cellar/codex/0.5/bin/codex" gives prefix "/opt/homebrew" and name "codex",
    // while "/Cellar/codex//" is skipped.
    for (std::size_t at = real_path.find(needle); at != std::string_view::npos; at = real_path.find(needle, at + 1)) {
      const std::size_t version = at + needle.size();
      if (version < real_path.size() && real_path[version] != '/')
        return HomebrewOwner{std::string(real_path.substr(0, at)), std::string(name), cask};
    }
  }
  return std::nullopt;
}

std::optional<std::string> bun_root(std::string_view real_path, std::string_view package) {
  const std::string needle = "/install/global/node_modules/" + std::string(package) + "/";
  const std::size_t at = real_path.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view root = real_path.substr(0, at);
  // A root that itself lies inside a node_modules tree is rejected, so a nested package is not
  // mistaken for a Bun installation.
  if (root.find("/node_modules/") != std::string_view::npos) return std::nullopt;
  return std::string(root);
}

std::optional<Action> native_action(const model::AgentInstance& instance, const std::string& found,
                                    std::string_view real_path) {
  switch (instance.harness) {
    case AgentHarness::claude:
      if (real_path.find("/.local/share/claude/") == std::string_view::npos) return std::nullopt;
      return action(found, {"update"}, instance);
    case AgentHarness::codex: {
      const std::size_t at = real_path.find("/packages/standalone/");
      if (at == std::string_view::npos) return std::nullopt;
      // The Codex home is the text before "/packages/standalone/".
      const std::string home(real_path.substr(0, at));
      if (instance.config_dir && !same_folder(*instance.config_dir, home)) return std::nullopt;
      // `CODEX_HOME` replaces the instance's own environment here. The action is refused when the
      // instance configures a folder that resolves to a different place.
      return Action{found, {"update"}, {{"CODEX_HOME", home}}};
    }
    case AgentHarness::acp: {
      // Only the built-in instance with id "cursor", launched exactly as "cursor-agent acp",
      // qualifies, and its real file must also be named "cursor-agent".
      const bool builtin_cursor = instance.builtin && instance.id == "cursor" &&
                                  instance.acp_command == std::vector<std::string>{"cursor-agent", "acp"};
      if (!builtin_cursor || fs::path(real_path).filename() != "cursor-agent") return std::nullopt;
      return action(found, {"update"}, instance);
    }
  }
  return std::nullopt;
}

}  // namespace agent::updates
