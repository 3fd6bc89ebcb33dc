#include "agent/model/device.hpp"

#include "model/json/codec.hpp"

namespace agent::model {

std::expected<DeviceAction, json::Error> DeviceAction::deserialize(const boost::json::value& argument) {
  return json::read_value<DeviceAction>(argument);
}

std::expected<DeviceAction, json::Error> read_device_action(std::string_view text) {
  return json::read<DeviceAction>(text);
}

std::string DeviceSettings::body() const { return json::write(*this); }

std::string DeviceInstall::serialize(const std::vector<DeviceInstall>& installs) { return json::write(installs); }

std::expected<std::vector<DeviceInstall>, json::Error> read_device_installs(std::string_view text) {
  return json::read<std::vector<DeviceInstall>>(text);
}

std::string DevicePreviewStatus::body() const { return json::write(*this); }

}  // namespace agent::model
