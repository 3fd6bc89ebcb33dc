#pragma once

// Reading what the simulator tool reports, apart from running it: the simulator list, the Xcode
// applications worth offering when the Command Line Tools are the active developer folder, and the
// shape of a device id.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "agent/devices/errors.hpp"

namespace agent::model {
struct PreviewDevice;
}

namespace agent::devices {

// A UUID in its 36-character hyphenated form (hex digits of either case), the only form a device id
// is accepted in.
bool is_device_id(std::string_view text);

// The iOS simulators of a simulator list ("devices" by runtime identifier): runtimes visited in
// name order, only "com.apple.CoreSimulator.SimRuntime.iOS-…" ones; an entry counts when it is an
// object with a UUID "udid" and "isAvailable" true; the name is cut to 160 characters ("iOS
// Simulator" when missing). Sorted by name, then id, byte-wise. Refused (unavailable): no
// "devices" object, or an iOS runtime whose value is no list.
std::expected<std::vector<model::PreviewDevice>, DeviceError> parse_devices(const boost::json::value& list);

// The Xcode applications ("Xcode….app") among `names` worth trying when `active_folder` is the
// Command Line Tools': "Xcode.app" first, the others byte-wise; none for any other active folder.
std::vector<std::string> xcodes_to_select(std::string_view active_folder, const std::vector<std::string>& names);

}  // namespace agent::devices
