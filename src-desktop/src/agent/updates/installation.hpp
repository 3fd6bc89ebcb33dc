#pragma once

// How an agent program was installed, and so how it is updated and where its latest version is
// read: through Homebrew, the Bun package manager, the program's own installer, or not from the
// application at all. The records and the pure rules over a program's real path; finding the path
// and asking Homebrew is in agent/updates/resolve.hpp.

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent/model/instance.hpp"

namespace agent::updates {

using EnvironmentEntries = std::vector<std::pair<std::string, std::string>>;

// A command to run: the program, its arguments, and environment entries.
struct Action {
  std::string program;
  std::vector<std::string> arguments;
  EnvironmentEntries environment;
  bool operator==(const Action&) const = default;
};

// An action with the instance's own environment entries (its configuration folder).
Action action(std::string program, std::vector<std::string> arguments, const model::AgentInstance& instance);

// Where a program's latest version is read. Equal sources share one cache entry.
struct NpmPackage {
  std::string name;
  auto operator<=>(const NpmPackage&) const = default;
};
struct HomebrewPackage {
  std::string brew;  // the brew program
  std::string name;  // the formula or cask
  bool cask = false;
  auto operator<=>(const HomebrewPackage&) const = default;
};
using VersionSource = std::variant<NpmPackage, HomebrewPackage>;

// The npm package of each kind of program; ACP agents have none.
std::optional<NpmPackage> npm_package(model::AgentHarness harness);

struct Installation {
  std::string real_path;  // the program with all links resolved
  std::optional<Action> action;
  std::optional<VersionSource> source;
};

// The same installation: the same real path (component by component), action and source.
bool same_installation(const Installation& a, const Installation& b);

// What a check recorded for an instance.
struct Checked {
  model::AgentInstance instance;       // as configured at the check
  std::optional<std::string> version;  // as the probe reported it
  Installation installation;
  std::optional<std::string> latest;  // the latest version found
};

// The real path of `path`, all links resolved; `path` unchanged when that fails.
std::string canonical(std::string_view path);

// Whether two paths name the same folder once their links are resolved.
bool same_folder(std::string_view a, std::string_view b);

// A program inside a Homebrew prefix: ".../Cellar/<formula>/<version>/..." or
// ".../Caskroom/<cask>/<version>/...", where the name is Claude Code's or Codex's package.
struct HomebrewOwner {
  std::string prefix;  // the text before "/Cellar/" or "/Caskroom/"
  std::string name;
  bool cask = false;
};
std::optional<HomebrewOwner> brew_owner(std::string_view real_path, model::AgentHarness harness);

// The root of a Bun installation holding `package` globally: the text before
// "/install/global/node_modules/<package>/", when that holds no "/node_modules/" itself.
std::optional<std::string> bun_root(std::string_view real_path, std::string_view package);

// The program's own updater, judged on its real path: Claude Code under ".local/share/claude",
// Codex's standalone install (whose home must be the instance's configuration folder, when it has
// one), the built-in Cursor agent. `found` is the path the login shell found it at.
std::optional<Action> native_action(const model::AgentInstance& instance, const std::string& found,
                                    std::string_view real_path);

}  // namespace agent::updates
