/*
 * Builds the out-of-line JSON readers and writers for the host-service types and wraps them in the
 * plain functions the rest of the program calls. Each wrapper only forwards to json::write,
 * json::to_value, json::read or json::read_value. Key names and order, null for absent optionals,
 * and enumeration words therefore all come from the tables in host_service_codec.hpp.
 */
#include "model/host_service.hpp"

#include "model/host_service_codec.hpp"
#include "model/json/codec.hpp"

// The readers and writers host_service.hpp declares.
JSON_CODEC_BUILD(model::UpdateChannel);
JSON_CODEC_BUILD(model::UpdatePhase);
JSON_CODEC_BUILD(model::UpdateError);
JSON_CODEC_BUILD(model::UpdateInfo);
JSON_CODEC_BUILD(model::UpdateStatus);
JSON_CODEC_BUILD(model::RemoteConfig);
JSON_CODEC_BUILD(model::RemoteStatus);
JSON_CODEC_BUILD(model::RemoteStarted);
JSON_CODEC_BUILD(model::HostPower);

namespace model {

std::string to_json(const UpdateStatus& value) { return json::write(value); }
boost::json::value to_json_value(const UpdateStatus& value) { return json::to_value(value); }
std::string to_json(UpdateChannel value) { return json::write(value); }
std::string to_json(UpdateError value) { return json::write(value); }
boost::json::value to_json_value(UpdateError value) { return json::to_value(value); }
std::string to_json(const RemoteStatus& value) { return json::write(value); }
std::string to_json(const RemoteStarted& value) { return json::write(value); }
std::string to_json(const HostPower& value) { return json::write(value); }
boost::json::value to_json_value(const HostPower& value) { return json::to_value(value); }

std::expected<UpdateChannel, json::Error> read_update_channel(std::string_view text) {
  return json::read<UpdateChannel>(text);
}
std::expected<RemoteConfig, json::Error> read_remote_config(std::string_view text) {
  return json::read<RemoteConfig>(text);
}
// Goes through json::read_value, which writes the parsed value back to text and reads that text
// again, so the deny_unknown rule refuses extra keys here too.
std::expected<RemoteConfig, json::Error> read_remote_config_value(const boost::json::value& value) {
  return json::read_value<RemoteConfig>(value);
}

// Indexes the word table by the enumerator's numeric value, so the enumerators and the words must
// stay in the same order: UpdateError::busy is 1 and gives "busy".
std::string_view update_error_code(UpdateError error) {
  return json::Enum<UpdateError>::words[static_cast<std::size_t>(error)];
}

}  // namespace model
