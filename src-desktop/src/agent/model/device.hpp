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

template <>
struct json::Enum<agent::model::DeviceAppearance> {
  static constexpr std::string_view name = "DeviceAppearance";
  static constexpr std::array<std::string_view, 2> words{"light", "dark"};
};
template <>
struct json::Enum<agent::model::DeviceTextSize> {
  static constexpr std::string_view name = "DeviceTextSize";
  static constexpr std::array<std::string_view, 4> words{"small", "default", "large", "extra-large"};
};
template <>
struct json::Enum<agent::model::DeviceToggle> {
  static constexpr std::string_view name = "DeviceToggle";
  static constexpr std::array<std::string_view, 5> words{"reduceMotion", "increaseContrast", "reduceTransparency",
                                                         "showBorders", "voiceOver"};
};
template <>
struct json::Enum<agent::model::DeviceLiquidGlass> {
  static constexpr std::string_view name = "DeviceLiquidGlass";
  static constexpr std::array<std::string_view, 2> words{"clear", "tinted"};
};
template <>
struct json::Enum<agent::model::DeviceColorFilter> {
  static constexpr std::string_view name = "DeviceColorFilter";
  static constexpr std::array<std::string_view, 5> words{"none", "grayscale", "red-green", "green-red",
                                                         "blue-yellow"};
};
template <>
struct json::Enum<agent::model::DevicePermission> {
  static constexpr std::string_view name = "DevicePermission";
  static constexpr std::array<std::string_view, 11> words{
      "camera",   "microphone",    "photos", "contacts",      "calendar", "reminders",
      "location", "notifications", "motion", "media-library", "faceid"};
};
template <>
struct json::Enum<agent::model::PermissionDecision> {
  static constexpr std::string_view name = "PermissionDecision";
  static constexpr std::array<std::string_view, 3> words{"grant", "revoke", "reset"};
};

template <>
struct json::Record<agent::model::device_action::SetAppearance> {
  static constexpr std::string_view name = "SetAppearance";
  static constexpr auto fields = std::tuple{json::field("value", &agent::model::device_action::SetAppearance::value)};
};
template <>
struct json::Record<agent::model::device_action::SetTextSize> {
  static constexpr std::string_view name = "SetTextSize";
  static constexpr auto fields = std::tuple{json::field("value", &agent::model::device_action::SetTextSize::value)};
};
template <>
struct json::Record<agent::model::device_action::SetToggle> {
  using T = agent::model::device_action::SetToggle;
  static constexpr std::string_view name = "SetToggle";
  static constexpr auto fields = std::tuple{json::field("setting", &T::setting), json::field("value", &T::value)};
};
template <>
struct json::Record<agent::model::device_action::SetLiquidGlass> {
  static constexpr std::string_view name = "SetLiquidGlass";
  static constexpr auto fields =
      std::tuple{json::field("value", &agent::model::device_action::SetLiquidGlass::value)};
};
template <>
struct json::Record<agent::model::device_action::SetColorFilter> {
  static constexpr std::string_view name = "SetColorFilter";
  static constexpr auto fields =
      std::tuple{json::field("value", &agent::model::device_action::SetColorFilter::value)};
};
template <>
struct json::Record<agent::model::device_action::SetLocation> {
  using T = agent::model::device_action::SetLocation;
  static constexpr std::string_view name = "SetLocation";
  static constexpr auto fields =
      std::tuple{json::field("latitude", &T::latitude), json::field("longitude", &T::longitude)};
};
template <>
struct json::Record<agent::model::device_action::ClearLocation> {
  static constexpr std::string_view name = "ClearLocation";
  static constexpr auto fields = std::tuple{};
};
template <>
struct json::Record<agent::model::device_action::SetPermission> {
  using T = agent::model::device_action::SetPermission;
  static constexpr std::string_view name = "SetPermission";
  static constexpr auto fields = std::tuple{
      json::field("appId", &T::app_id),
      json::field("permission", &T::permission),
      json::field("decision", &T::decision),
  };
};
template <>
struct json::Record<agent::model::device_action::OpenUrl> {
  static constexpr std::string_view name = "OpenUrl";
  static constexpr auto fields = std::tuple{json::field("url", &agent::model::device_action::OpenUrl::url)};
};
template <>
struct json::Record<agent::model::device_action::LaunchApp> {
  static constexpr std::string_view name = "LaunchApp";
  static constexpr auto fields = std::tuple{json::field("appId", &agent::model::device_action::LaunchApp::app_id)};
};
template <>
struct json::Record<agent::model::device_action::TerminateApp> {
  static constexpr std::string_view name = "TerminateApp";
  static constexpr auto fields =
      std::tuple{json::field("appId", &agent::model::device_action::TerminateApp::app_id)};
};
template <>
struct json::Record<agent::model::device_action::SendPush> {
  using T = agent::model::device_action::SendPush;
  static constexpr std::string_view name = "SendPush";
  static constexpr auto fields = std::tuple{json::field("appId", &T::app_id), json::field("payload", &T::payload)};
};

template <>
struct json::Union<agent::model::DeviceAction> {
  static constexpr std::string_view name = "DeviceAction";
  static constexpr std::string_view tag = "type";
  static constexpr std::array<std::string_view, 12> words{
      "setAppearance", "setTextSize",   "setToggle", "setLiquidGlass", "setColorFilter", "setLocation",
      "clearLocation", "setPermission", "openUrl",   "launchApp",      "terminateApp",   "sendPush"};
};

template <>
struct json::Record<agent::model::DeviceSettings> {
  using T = agent::model::DeviceSettings;
  static constexpr std::string_view name = "DeviceSettings";
  static constexpr auto fields = std::tuple{
      json::field("appearance", &T::appearance, json::omit_absent),
      json::field("textSize", &T::text_size, json::omit_absent),
      json::field("reduceMotion", &T::reduce_motion, json::omit_absent),
      json::field("increaseContrast", &T::increase_contrast, json::omit_absent),
      json::field("reduceTransparency", &T::reduce_transparency, json::omit_absent),
      json::field("showBorders", &T::show_borders, json::omit_absent),
      json::field("voiceOver", &T::voice_over, json::omit_absent),
      json::field("liquidGlass", &T::liquid_glass, json::omit_absent),
      json::field("colorFilter", &T::color_filter, json::omit_absent),
  };
};

template <>
struct json::Record<agent::model::PreviewDevice> {
  using T = agent::model::PreviewDevice;
  static constexpr std::string_view name = "PreviewDevice";
  static constexpr auto fields = std::tuple{
      json::field("hostId", &T::host_id),   json::field("id", &T::id),         json::field("name", &T::name),
      json::field("runtime", &T::runtime), json::field("booted", &T::booted),
  };
};

template <>
struct json::Record<agent::model::DeviceSession> {
  using T = agent::model::DeviceSession;
  static constexpr std::string_view name = "DeviceSession";
  static constexpr auto fields = std::tuple{
      json::field("threadId", &T::thread_id),
      json::field("hostId", &T::host_id),
      json::field("deviceId", &T::device_id),
  };
};

template <>
struct json::Record<agent::model::DeviceInstall> {
  using T = agent::model::DeviceInstall;
  static constexpr std::string_view name = "DeviceInstall";
  static constexpr auto fields = std::tuple{
      json::field("deviceId", &T::device_id),
      json::field("bundleId", &T::bundle_id),
      json::field("worktree", &T::worktree),
      json::field("branch", &T::branch, json::omit_absent),
      json::field("commit", &T::commit),
      json::field("installedAt", &T::installed_at),
  };
};

template <>
struct json::Record<agent::model::DevicePreviewStatus> {
  using T = agent::model::DevicePreviewStatus;
  static constexpr std::string_view name = "DevicePreviewStatus";
  static constexpr auto fields = std::tuple{
      json::field("enabled", &T::enabled),
      json::field("available", &T::available),
      json::field("selectXcodeCommand", &T::select_xcode_command, json::omit_absent),
      json::field("installed", &T::installed),
      json::field("running", &T::running),
      json::field("agentAccess", &T::agent_access),
      json::field("agentInstalled", &T::agent_installed),
      json::field("devices", &T::devices),
      json::field("sessions", &T::sessions),
      json::field("installs", &T::installs),
  };
};
