#pragma once

// The host's power source: whether the computer runs on its battery.
//
// The kernel's power-supply class describes every supply under one folder, one subfolder each with
// small text files ("type", "online", "scope", "status"). A mains adapter or a USB supply that is
// online means mains power; otherwise a system battery (not a device's, such as a mouse's) that is
// discharging means battery power; anything else is not determined. Nothing is cached: every call
// reads the folder anew, on the blocking pool, and answers within a bound (a sysfs read can hang on
// a wedged driver), leaving a read that overran to finish on its own.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace runtime {
class Runtime;
}

namespace host::power {

inline constexpr const char* default_root = "/sys/class/power_supply";

struct Options {
  std::filesystem::path root = default_root;
  // Past this the answer is "not determined".
  std::chrono::milliseconds bound = std::chrono::seconds(2);
};

// What one supply's files say, each trimmed; empty when the file is absent or unreadable.
struct Supply {
  std::string type;
  std::string online;
  std::string scope;
  std::string status;
};

// The decision over the supplies, in any order: true on battery, false on mains, empty when
// neither can be told.
std::optional<bool> decide(const std::vector<Supply>& supplies);

// Reads every supply below `root`; none when the folder cannot be listed. Blocks.
std::vector<Supply> read_supplies(const std::filesystem::path& root);

// Whether the host runs on battery; empty when it cannot be told within the bound.
boost::asio::awaitable<std::optional<bool>> on_battery(runtime::Runtime& runtime, Options options = {});

}  // namespace host::power
