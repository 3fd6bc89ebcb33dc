/*
 * Parses and writes the switches and install records of the devices folder. The readers fall back
 * to empty defaults instead of reporting errors. with_install keeps one record per device and
 * bundle, newest first, capped at max_installs.
 */
#include "agent/devices/device_files.hpp"

#include <algorithm>

#include <boost/json/parse.hpp>

#include "agent/model/device.hpp"

namespace agent::devices {

Switches read_switches(const std::optional<std::string>& text) {
  if (!text) return {};
  boost::system::error_code error;
  const boost::json::value value = boost::json::parse(*text, error);
  // Invalid JSON and a top level that is not an object both give nullptr, so both end in all-off
  // switches.
  const auto* object = error ? nullptr : value.if_object();
  if (object == nullptr) return {};
  auto flag = [&](std::string_view key) {
    const auto* member = object->if_contains(key);
    return member != nullptr && member->is_bool() && member->get_bool();
  };
  return {.enabled = flag("enabled"), .agent_access = flag("agentAccess")};
}

std::string switches_text(const Switches& switches) {
  // The text is built by hand, so the key order and spacing never vary.
  return std::string(R"({"agentAccess":)") + (switches.agent_access ? "true" : "false") + R"(,"enabled":)" +
         (switches.enabled ? "true" : "false") + "}";
}

std::vector<model::DeviceInstall> read_installs(const std::optional<std::string>& text) {
  if (!text) return {};
  auto installs = model::read_device_installs(*text);
  if (!installs) return {};
  return std::move(*installs);
}

std::vector<model::DeviceInstall> with_install(std::vector<model::DeviceInstall> installs,
                                               model::DeviceInstall install) {
  std::erase_if(installs, [&](const model::DeviceInstall& old) {
    return old.device_id == install.device_id && old.bundle_id == install.bundle_id;
  });
  // Removing before inserting keeps one record per device and bundle; when a 65th record is added,
  // the oldest is cut from the end.
  installs.insert(installs.begin(), std::move(install));
  if (installs.size() > max_installs) installs.resize(max_installs);
  return installs;
}

}  // namespace agent::devices
