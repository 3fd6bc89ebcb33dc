#pragma once

// Device actions as command lines, and the simulator's settings read back.
//
// Every action becomes one command line: most are the simulator tool's ("xcrun simctl <sub> <device
// id> …"); what simctl cannot change is set inside the simulator by the hub package's accessibility
// settings helper, started there with "simctl spawn"; the notifications permission goes through the
// hub package's stream helper on the user's Node.js. Values that reach a command line are checked
// first: app ids are plain bundle-identifier words, URLs and app ids never start with "-", numbers
// are finite and in range. A refused value is action_invalid, a missing helper helper_missing, and
// nothing runs then.
//
// Reading the settings never fails: whatever cannot be read or understood is simply left out.

#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/devices/errors.hpp"
#include "agent/devices/timings.hpp"

namespace agent::model {
struct DeviceAction;
struct DeviceSettings;
}  // namespace agent::model

namespace agent::devices::actions {

// One planned command line.
struct Call {
  std::string program;
  std::vector<std::string> arguments;
  std::optional<std::string> input;  // written to its standard input
  bool operator==(const Call&) const = default;
};

// The helper programs an action may need.
struct Helpers {
  std::filesystem::path ax_settings;   // the accessibility settings helper, run inside the simulator
  std::filesystem::path stream_entry;  // the stream helper, run with `node`
  std::string node;                    // the user's Node.js; may be empty
};

// "xcrun simctl <first> <device id> <rest…>": the device id always right after the subcommand.
Call simctl(std::string_view device_id, std::initializer_list<std::string_view> words);

// "xcrun simctl spawn <device id> <helper> <words…>"; helper_missing when the helper is not a file.
std::expected<Call, DeviceError> ax_settings(std::string_view device_id, const Helpers& helpers,
                                             std::initializer_list<std::string_view> words);

// The trimmed app id: 1 to 255 bytes of ASCII letters, digits, ".", "-" and "_", not starting with
// "-"; action_invalid otherwise.
std::expected<std::string, DeviceError> app_word(std::string_view text);

// The command lines that carry out `action` on the device.
std::expected<std::vector<Call>, DeviceError> plan(std::string_view device_id, const model::DeviceAction& action,
                                                   const Helpers& helpers);

// The settings from the tool's answers, each trimmed and lower-cased, none where a read failed:
// "simctl ui <id> appearance", "… content_size", "… increase_contrast", and the settings helper's
// "status" (a JSON object).
model::DeviceSettings parse_settings(const std::optional<std::string>& appearance,
                                     const std::optional<std::string>& content_size,
                                     const std::optional<std::string>& increase_contrast,
                                     const std::optional<std::string>& status);

// Runs the four reads at once and parses them.
boost::asio::awaitable<model::DeviceSettings> read_settings(std::string device_id, Helpers helpers,
                                                            DeviceTimings timings = {});

}  // namespace agent::devices::actions
