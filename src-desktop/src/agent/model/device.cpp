/*
 * Builds the JSON readers and writers of every device enum, action, the DeviceAction union and the
 * status records, from the tables in device_codec.hpp. The entry points device.hpp declares are
 * then defined as thin calls into the generic json read and write. Each action type is built on
 * its own, besides the union that holds them.
 */
#include "agent/model/device.hpp"

#include "agent/model/device_codec.hpp"
#include "model/json/codec.hpp"

// The readers and writers device.hpp declares.
JSON_CODEC_BUILD(agent::model::DeviceAppearance);
JSON_CODEC_BUILD(agent::model::DeviceTextSize);
JSON_CODEC_BUILD(agent::model::DeviceToggle);
JSON_CODEC_BUILD(agent::model::DeviceLiquidGlass);
JSON_CODEC_BUILD(agent::model::DeviceColorFilter);
JSON_CODEC_BUILD(agent::model::DevicePermission);
JSON_CODEC_BUILD(agent::model::PermissionDecision);
JSON_CODEC_BUILD(agent::model::device_action::SetAppearance);
JSON_CODEC_BUILD(agent::model::device_action::SetTextSize);
JSON_CODEC_BUILD(agent::model::device_action::SetToggle);
JSON_CODEC_BUILD(agent::model::device_action::SetLiquidGlass);
JSON_CODEC_BUILD(agent::model::device_action::SetColorFilter);
JSON_CODEC_BUILD(agent::model::device_action::SetLocation);
JSON_CODEC_BUILD(agent::model::device_action::ClearLocation);
JSON_CODEC_BUILD(agent::model::device_action::SetPermission);
JSON_CODEC_BUILD(agent::model::device_action::OpenUrl);
JSON_CODEC_BUILD(agent::model::device_action::LaunchApp);
JSON_CODEC_BUILD(agent::model::device_action::TerminateApp);
JSON_CODEC_BUILD(agent::model::device_action::SendPush);
JSON_CODEC_BUILD(agent::model::DeviceAction);
JSON_CODEC_BUILD(agent::model::DeviceSettings);
JSON_CODEC_BUILD(agent::model::PreviewDevice);
JSON_CODEC_BUILD(agent::model::DeviceSession);
JSON_CODEC_BUILD(agent::model::DeviceInstall);
JSON_CODEC_BUILD(agent::model::DevicePreviewStatus);

namespace agent::model {

// Reads an already parsed value, the command's "action" argument; read_device_action below reads
// the same shape from text.
std::expected<DeviceAction, json::Error> DeviceAction::deserialize(const boost::json::value& argument) {
  return json::read_value<DeviceAction>(argument);
}

std::expected<DeviceAction, json::Error> read_device_action(std::string_view text) {
  return json::read<DeviceAction>(text);
}

std::string DeviceSettings::body() const { return json::write(*this); }

// The array written here has the shape read_device_installs reads back, since both go through the
// DeviceInstall table.
std::string DeviceInstall::serialize(const std::vector<DeviceInstall>& installs) { return json::write(installs); }

std::expected<std::vector<DeviceInstall>, json::Error> read_device_installs(std::string_view text) {
  return json::read<std::vector<DeviceInstall>>(text);
}

// devices, sessions and installs have no omit_absent in the table, which is why an empty list is
// still written, as [].
std::string DevicePreviewStatus::body() const { return json::write(*this); }

}  // namespace agent::model
