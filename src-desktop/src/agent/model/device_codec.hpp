/*
 * Maps each device enum, action, union and status record to its JSON form. Enums give one word per
 * enumerator, in enumerator order. Records list their keys in write order, each with its member
 * and presence rule. DeviceAction's Union gives the tag key and one word per variant alternative.
 * The names repeat those passed to JSON_CODEC in device.hpp, so each table pairs with one declared
 * codec.
 */
#pragma once

// The JSON tables of device.hpp's records: their keys in order, presence rules, spellings and tags.
// Only device.cpp, which builds their readers and writers, and the tests that look at the tables
// include this; every other unit reads and writes these records through the codecs device.hpp
// declares.

#include "agent/model/device.hpp"
#include "model/json/declare.hpp"

template <>
struct json::Enum<agent::model::DeviceAppearance> {
  static constexpr std::string_view name = "DeviceAppearance";
  static constexpr std::array<std::string_view, 2> words{"light", "dark"};
};

template <>
struct json::Enum<agent::model::DeviceTextSize> {
  static constexpr std::string_view name = "DeviceTextSize";
  // The enumerator default_ is spelled "default" and extra_large "extra-large". Each word sits at
  // its enumerator's position, so the two lists change together.
  static constexpr std::array<std::string_view, 4> words{"small", "default", "large", "extra-large"};
};

template <>
struct json::Enum<agent::model::DeviceToggle> {
  static constexpr std::string_view name = "DeviceToggle";
  // The same camelCase spellings reappear as the keys of DeviceSettings below, one optional bool
  // per toggle.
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
  // Hyphenated spellings, for example red_green is "red-green". none is a value of its own,
  // distinct from a colorFilter key missing from DeviceSettings.
  static constexpr std::array<std::string_view, 5> words{"none", "grayscale", "red-green", "green-red",
                                                         "blue-yellow"};
};

template <>
struct json::Enum<agent::model::DevicePermission> {
  static constexpr std::string_view name = "DevicePermission";
  // Eleven words for eleven enumerators. media_library is spelled "media-library", while faceid
  // stays one word.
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
  // A single-setting action carries its choice under "value", as SetTextSize, SetLiquidGlass and
  // SetColorFilter do below. Which action it is comes from the union's "type" tag, not from this
  // key.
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
  // setting names the toggle and value is the bool to give it, for example setting "voiceOver"
  // with value true.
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
  // The table reads the two numbers as they come; nothing here limits their range.
  static constexpr auto fields =
      std::tuple{json::field("latitude", &T::latitude), json::field("longitude", &T::longitude)};
};

template <>
struct json::Record<agent::model::device_action::ClearLocation> {
  static constexpr std::string_view name = "ClearLocation";
  // No fields: a clear-location action is its "type" tag alone, matching unit_record in
  // device.hpp.
  static constexpr auto fields = std::tuple{};
};

template <>
struct json::Record<agent::model::device_action::SetPermission> {
  using T = agent::model::device_action::SetPermission;
  static constexpr std::string_view name = "SetPermission";
  // app_id is spelled "appId" here as in LaunchApp, TerminateApp and SendPush, so one key names
  // the app in each action that targets one.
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
  // payload is read and written as a raw JSON value, so this table does not check its shape.
  static constexpr auto fields = std::tuple{json::field("appId", &T::app_id), json::field("payload", &T::payload)};
};

template <>
struct json::Union<agent::model::DeviceAction> {
  static constexpr std::string_view name = "DeviceAction";
  // The alternative is named by a "type" key beside its own fields, for example
  // {"type":"setLocation","latitude":37.3,"longitude":-122.0}.
  static constexpr std::string_view tag = "type";
  // Twelve words, one per DeviceAction alternative, in the variant's order. A new action needs its
  // word at the same position.
  static constexpr std::array<std::string_view, 12> words{
      "setAppearance", "setTextSize",   "setToggle", "setLiquidGlass", "setColorFilter", "setLocation",
      "clearLocation", "setPermission", "openUrl",   "launchApp",      "terminateApp",   "sendPush"};
};

template <>
struct json::Record<agent::model::DeviceSettings> {
  using T = agent::model::DeviceSettings;
  static constexpr std::string_view name = "DeviceSettings";
  // Every key is omit_absent, so settings that hold only a dark appearance are written as
  // {"appearance":"dark"} alone.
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
  // The keys become threadId, hostId and deviceId; the three together tie one thread to one device
  // on one host.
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
  // branch is the only key that may be missing. installedAt carries the millisecond count as an
  // unsigned integer.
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
  // Only selectXcodeCommand is omit_absent. The three lists are always written, their elements
  // through the PreviewDevice, DeviceSession and DeviceInstall tables above.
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
