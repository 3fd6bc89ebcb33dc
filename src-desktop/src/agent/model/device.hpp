#pragma once

// Simulator control across the command boundary: the one thing a caller asks a device to do, the
// settings actions can change, and the state of device previews. The records hold values as read;
// every range check and every effect belongs to device control.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "model/json/declare.hpp"

namespace agent::model {

enum class DeviceAppearance : std::uint8_t { light, dark };
enum class DeviceTextSize : std::uint8_t { small, default_, large, extra_large };
enum class DeviceToggle : std::uint8_t { reduce_motion, increase_contrast, reduce_transparency, show_borders, voice_over };
enum class DeviceLiquidGlass : std::uint8_t { clear, tinted };
enum class DeviceColorFilter : std::uint8_t { none, grayscale, red_green, green_red, blue_yellow };
enum class DevicePermission : std::uint8_t {
  camera,
  microphone,
  photos,
  contacts,
  calendar,
  reminders,
  location,
  notifications,
  motion,
  media_library,
  faceid,
};
enum class PermissionDecision : std::uint8_t { grant, revoke, reset };

namespace device_action {

struct SetAppearance {
  DeviceAppearance value = DeviceAppearance::light;
  bool operator==(const SetAppearance&) const = default;
};
struct SetTextSize {
  DeviceTextSize value = DeviceTextSize::default_;
  bool operator==(const SetTextSize&) const = default;
};
struct SetToggle {
  DeviceToggle setting = DeviceToggle::reduce_motion;
  bool value = false;
  bool operator==(const SetToggle&) const = default;
};
struct SetLiquidGlass {
  DeviceLiquidGlass value = DeviceLiquidGlass::clear;
  bool operator==(const SetLiquidGlass&) const = default;
};
struct SetColorFilter {
  DeviceColorFilter value = DeviceColorFilter::none;
  bool operator==(const SetColorFilter&) const = default;
};
// Degrees, as given; device control refuses values out of range.
struct SetLocation {
  double latitude = 0;
  double longitude = 0;
  bool operator==(const SetLocation&) const = default;
};
struct ClearLocation {
  bool operator==(const ClearLocation&) const = default;
};
struct SetPermission {
  std::string app_id;  // the app's bundle identifier
  DevicePermission permission = DevicePermission::camera;
  PermissionDecision decision = PermissionDecision::grant;
  bool operator==(const SetPermission&) const = default;
};
struct OpenUrl {
  std::string url;
  bool operator==(const OpenUrl&) const = default;
};
struct LaunchApp {
  std::string app_id;
  bool operator==(const LaunchApp&) const = default;
};
struct TerminateApp {
  std::string app_id;
  bool operator==(const TerminateApp&) const = default;
};
// A text payload is the alert text; any other value is the notification payload itself.
struct SendPush {
  std::string app_id;
  boost::json::value payload;
  bool operator==(const SendPush&) const = default;
};

}  // namespace device_action

struct DeviceAction
    : std::variant<device_action::SetAppearance, device_action::SetTextSize, device_action::SetToggle,
                   device_action::SetLiquidGlass, device_action::SetColorFilter, device_action::SetLocation,
                   device_action::ClearLocation, device_action::SetPermission, device_action::OpenUrl,
                   device_action::LaunchApp, device_action::TerminateApp, device_action::SendPush> {
  using variant::variant;
  using SetAppearance = device_action::SetAppearance;
  using SetTextSize = device_action::SetTextSize;
  using SetToggle = device_action::SetToggle;
  using SetLiquidGlass = device_action::SetLiquidGlass;
  using SetColorFilter = device_action::SetColorFilter;
  using SetLocation = device_action::SetLocation;
  using ClearLocation = device_action::ClearLocation;
  using SetPermission = device_action::SetPermission;
  using OpenUrl = device_action::OpenUrl;
  using LaunchApp = device_action::LaunchApp;
  using TerminateApp = device_action::TerminateApp;
  using SendPush = device_action::SendPush;

  // The "action" argument of the device command.
  static std::expected<DeviceAction, json::Error> deserialize(const boost::json::value& argument);
};

// Read from text, where a key given twice is refused rather than lost.
std::expected<DeviceAction, json::Error> read_device_action(std::string_view text);

// The simulator's current settings; a field is absent when device control has no value for it.
struct DeviceSettings {
  std::optional<DeviceAppearance> appearance;
  std::optional<DeviceTextSize> text_size;
  std::optional<bool> reduce_motion;
  std::optional<bool> increase_contrast;
  std::optional<bool> reduce_transparency;
  std::optional<bool> show_borders;
  std::optional<bool> voice_over;
  std::optional<DeviceLiquidGlass> liquid_glass;
  std::optional<DeviceColorFilter> color_filter;
  bool operator==(const DeviceSettings&) const = default;

  // The command answer, compact.
  std::string body() const;
};

// A simulator device offered for previews.
struct PreviewDevice {
  std::string host_id;  // "local" for this machine's devices
  std::string id;
  std::string name;
  std::string runtime;  // the display name of its iOS runtime
  bool booted = false;
  bool operator==(const PreviewDevice&) const = default;
};

// A chat's hold on a device.
struct DeviceSession {
  std::string thread_id;
  std::string host_id;
  std::string device_id;
  bool operator==(const DeviceSession&) const = default;
};

// An app build installed on a device.
struct DeviceInstall {
  std::string device_id;
  std::string bundle_id;
  std::string worktree;  // the worktree the build came from
  std::optional<std::string> branch;
  std::string commit;
  std::uint64_t installed_at = 0;  // ms since 1970
  bool operator==(const DeviceInstall&) const = default;

  // A list as a compact JSON array: the "installs" of the status and the content of "installs.json".
  static std::string serialize(const std::vector<DeviceInstall>& installs);
};

std::expected<std::vector<DeviceInstall>, json::Error> read_device_installs(std::string_view text);

struct DevicePreviewStatus {
  bool enabled = false;
  bool available = false;  // simulator devices could be listed
  std::optional<std::string> select_xcode_command;
  bool installed = false;
  bool running = false;
  bool agent_access = false;
  bool agent_installed = false;
  std::vector<PreviewDevice> devices;
  std::vector<DeviceSession> sessions;
  std::vector<DeviceInstall> installs;
  bool operator==(const DevicePreviewStatus&) const = default;

  // The command answer, compact; empty lists are written as [].
  std::string body() const;
};

}  // namespace agent::model

// Read and written out of line: the tables live in device_codec.hpp, the reader and
// writer are built once, in device.cpp.
JSON_CODEC(agent::model::DeviceAppearance, enumeration, "DeviceAppearance");
JSON_CODEC(agent::model::DeviceTextSize, enumeration, "DeviceTextSize");
JSON_CODEC(agent::model::DeviceToggle, enumeration, "DeviceToggle");
JSON_CODEC(agent::model::DeviceLiquidGlass, enumeration, "DeviceLiquidGlass");
JSON_CODEC(agent::model::DeviceColorFilter, enumeration, "DeviceColorFilter");
JSON_CODEC(agent::model::DevicePermission, enumeration, "DevicePermission");
JSON_CODEC(agent::model::PermissionDecision, enumeration, "PermissionDecision");
JSON_CODEC(agent::model::device_action::SetAppearance, record, "SetAppearance");
JSON_CODEC(agent::model::device_action::SetTextSize, record, "SetTextSize");
JSON_CODEC(agent::model::device_action::SetToggle, record, "SetToggle");
JSON_CODEC(agent::model::device_action::SetLiquidGlass, record, "SetLiquidGlass");
JSON_CODEC(agent::model::device_action::SetColorFilter, record, "SetColorFilter");
JSON_CODEC(agent::model::device_action::SetLocation, record, "SetLocation");
JSON_CODEC(agent::model::device_action::ClearLocation, unit_record, "ClearLocation");
JSON_CODEC(agent::model::device_action::SetPermission, record, "SetPermission");
JSON_CODEC(agent::model::device_action::OpenUrl, record, "OpenUrl");
JSON_CODEC(agent::model::device_action::LaunchApp, record, "LaunchApp");
JSON_CODEC(agent::model::device_action::TerminateApp, record, "TerminateApp");
JSON_CODEC(agent::model::device_action::SendPush, record, "SendPush");
JSON_CODEC(agent::model::DeviceAction, internal_union, "DeviceAction");
JSON_CODEC(agent::model::DeviceSettings, record, "DeviceSettings");
JSON_CODEC(agent::model::PreviewDevice, record, "PreviewDevice");
JSON_CODEC(agent::model::DeviceSession, record, "DeviceSession");
JSON_CODEC(agent::model::DeviceInstall, record, "DeviceInstall");
JSON_CODEC(agent::model::DevicePreviewStatus, record, "DevicePreviewStatus");

