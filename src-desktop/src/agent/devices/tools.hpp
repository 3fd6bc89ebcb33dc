#pragma once

// The two pinned npm packages device control runs with the user's Node.js, and where they live
// below the devices folder:
//   tools/0.12.0                the preview hub package (hub, stream helper, settings helper)
//   tools/agent-device/0.21.23  the agents' simulator tool
// Each package folder holds "package.json", "node_modules" and the marker ".installed" with exactly
// its version; a package counts as installed only when its entries are regular files and the
// marker matches. An install builds the folder under "tools/.install-<uuid>" and moves it into
// place only when complete, so a half-installed package is never seen.
//
// The package manager runs with the lockfile this build ships for the package's version, frozen,
// and without any package's install scripts: what lands in the folder is exactly what was pinned,
// and nothing of it runs during the install. A package without a shipped lockfile is not installed.

#include <filesystem>
#include <string>
#include <string_view>

namespace agent::devices {

struct ToolPackage {
  std::string_view name;
  std::string_view version;
  std::string_view folder;  // the package folder below the devices folder
  std::string_view entry;   // the program, below the package folder
  // A further program the package must hold, below the package folder; empty for none.
  std::string_view also_required;
};

inline constexpr ToolPackage hub_package{
    .name = "expo-device-hub",
    .version = "0.12.0",
    .folder = "tools/0.12.0",
    .entry = "node_modules/expo-device-hub/dist/server/cli.mjs",
    .also_required = "node_modules/expo-device-hub/vendor/serve-sim/dist/serve-sim.js",
};

inline constexpr ToolPackage agent_device_package{
    .name = "agent-device",
    .version = "0.21.23",
    .folder = "tools/agent-device/0.21.23",
    .entry = "node_modules/agent-device/bin/agent-device.mjs",
};

// The stream helper and the accessibility settings helper inside the hub package folder.
inline constexpr std::string_view stream_entry_path = "node_modules/expo-device-hub/vendor/serve-sim/dist/serve-sim.js";
inline constexpr std::string_view ax_settings_path =
    "node_modules/expo-device-hub/vendor/serve-sim/dist/simax/serve-sim-ax-settings";

// {"private":true,"dependencies":{"<name>":"<version>"}}, the package.json of an install.
std::string package_json(const ToolPackage& package);

// Whether the package is completely in place in its folder below `root`.
bool package_installed(const std::filesystem::path& root, const ToolPackage& package);

// The lockfile shipped for the package at its version: "<lockfiles>/<name>/<version>/bun.lock".
std::filesystem::path shipped_lockfile(const std::filesystem::path& lockfiles, const ToolPackage& package);

}  // namespace agent::devices
