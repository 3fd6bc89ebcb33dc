/*
 * Checks and reshapes what the simulator tools report: the shape of a device id, the iOS simulator
 * list turned into sorted PreviewDevice records, and the Xcode bundles to offer. Nothing here runs
 * a process or touches a file; each function works only on the text, JSON or names it is given.
 */
#include "agent/devices/discovery.hpp"

#include <algorithm>
#include <cctype>

#include "agent/model/device.hpp"
#include "base/text.hpp"

namespace agent::devices {

namespace {

constexpr std::string_view ios_runtime_prefix = "com.apple.CoreSimulator.SimRuntime.iOS-";
constexpr std::size_t max_name_chars = 160;
constexpr std::string_view command_line_tools = "/Library/Developer/CommandLineTools";

}  // namespace

bool is_device_id(std::string_view text) {
  // The 8-4-4-4-12 layout, with hyphens at 8, 13, 18 and 23 and hex digits elsewhere; for example
  // "ABCDEF01-2345-6789-abcd-ef0123456789" passes.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

std::expected<std::vector<model::PreviewDevice>, DeviceError> parse_devices(const boost::json::value& list) {
  const auto* top = list.if_object();
  const auto* runtimes = top != nullptr ? top->if_contains("devices") : nullptr;
  if (runtimes == nullptr || !runtimes->is_object()) return std::unexpected(DeviceError::unavailable);

  // Runtime keys are visited in sorted order, so which malformed runtime refuses the list, and the
  // order of equal entries, do not depend on the tool's key order.
  std::vector<std::string_view> names;
  for (const auto& runtime : runtimes->get_object()) names.push_back(runtime.key());
  std::sort(names.begin(), names.end());

  std::vector<model::PreviewDevice> devices;
  for (const std::string_view name : names) {
    if (!name.starts_with(ios_runtime_prefix)) continue;
    const auto* entries = runtimes->get_object().at(name).if_array();
    if (entries == nullptr) return std::unexpected(DeviceError::unavailable);
    // For example "com.apple.CoreSimulator.SimRuntime.iOS-17-2" becomes "iOS 17-2" and then "iOS
    // 17.2"; replacing from index 4 leaves the space alone.
    std::string runtime = "iOS " + std::string(name.substr(ios_runtime_prefix.size()));
    std::replace(runtime.begin() + 4, runtime.end(), '-', '.');
    for (const auto& entry : *entries) {
      const auto* device = entry.if_object();
      // A malformed or unavailable entry is skipped, unlike a malformed runtime, which refuses the
      // whole list.
      if (device == nullptr) continue;
      const auto* udid = device->if_contains("udid");
      const auto* available = device->if_contains("isAvailable");
      if (udid == nullptr || !udid->is_string() || !is_device_id(udid->get_string())) continue;
      if (available == nullptr || !available->is_bool() || !available->get_bool()) continue;
      const auto* given_name = device->if_contains("name");
      const auto* state = device->if_contains("state");
      const std::string_view shown =
          given_name != nullptr && given_name->is_string() ? std::string_view(given_name->get_string()) : "iOS Simulator";
      devices.push_back(model::PreviewDevice{
          .host_id = "local",
          .id = std::string(udid->get_string()),
          .name = std::string(base::first_chars(shown, max_name_chars)),
          .runtime = runtime,
          .booted = state != nullptr && state->is_string() && state->get_string() == "Booted",
      });
    }
  }
  // The comparison is byte-wise, and ties on name fall to the id, so two simulators both called
  // "iPhone 15" keep a fixed order.
  std::stable_sort(devices.begin(), devices.end(), [](const auto& a, const auto& b) {
    return a.name != b.name ? a.name < b.name : a.id < b.id;
  });
  return devices;
}

std::vector<std::string> xcodes_to_select(std::string_view active_folder, const std::vector<std::string>& names) {
  if (!active_folder.starts_with(command_line_tools)) return {};
  std::vector<std::string> xcodes;
  for (const auto& name : names)
    if (name.size() > 4 && name.starts_with("Xcode") && name.ends_with(".app")) xcodes.push_back(name);
  std::stable_sort(xcodes.begin(), xcodes.end(), [](const std::string& a, const std::string& b) {
    // "Xcode.app" sorts ahead of all others. For example ["Xcode_16.app", "Xcode.app",
    // "Xcode-beta.app"] gives Xcode.app, Xcode-beta.app, Xcode_16.app, because '-' is below '_'.
    if ((a == "Xcode.app") != (b == "Xcode.app")) return a == "Xcode.app";
    return a < b;
  });
  return xcodes;
}

}  // namespace agent::devices
