#pragma once

// The contents of the devices folder's two data files, apart from reading and writing them:
// "settings.json" with the two switches, and "installs.json" with the install records.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent::model {
struct DeviceInstall;
}

namespace agent::devices {

struct Switches {
  bool enabled = false;       // device previews
  bool agent_access = false;  // agents may use devices
  bool operator==(const Switches&) const = default;
};

// Each switch is its member when that is a JSON boolean; anything else (no file, no JSON, no
// object, another type) leaves it off.
Switches read_switches(const std::optional<std::string>& text);

// {"agentAccess":…,"enabled":…}: compact, keys sorted, no line break.
std::string switches_text(const Switches& switches);

// The records, newest first; an empty list for no file and for a file that is not wholly valid
// (one bad record empties the list).
std::vector<model::DeviceInstall> read_installs(const std::optional<std::string>& text);

// At most this many records are kept.
inline constexpr std::size_t max_installs = 64;

// `installs` with `install` first and without older records of the same device and bundle, cut to
// the newest `max_installs`.
std::vector<model::DeviceInstall> with_install(std::vector<model::DeviceInstall> installs,
                                               model::DeviceInstall install);

}  // namespace agent::devices
