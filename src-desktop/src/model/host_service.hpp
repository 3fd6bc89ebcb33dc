#pragma once

// The records the host services exchange with the front end: the state of self-update with its
// failure codes, the remote-access server's configuration and status, and the host's power source.
// None is stored as a file of its own; the channel words are also what "update-channel.json" holds.
// Every object is written with its keys in declaration order and optional values as null.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "model/json/declare.hpp"

namespace model {

enum class UpdateChannel : std::uint8_t { stable, nightly };

// Where the update cycle stands.
enum class UpdatePhase : std::uint8_t { idle, checking, current, available, downloading, ready, installing };

// Why an update operation failed. The first four refuse a command (answered as the bare code);
// the last three are recorded in the status by a check, a download or an installation that failed.
enum class UpdateError : std::uint8_t { disabled, busy, missing, settings, check, download, install };

// The update the last check found: its version and its release notes.
struct UpdateInfo {
  std::string version;
  std::optional<std::string> body;

  bool operator==(const UpdateInfo&) const = default;
};

struct UpdateStatus {
  std::uint64_t revision = 0;  // raised by one at every published change
  bool enabled = false;
  UpdateChannel channel = UpdateChannel::stable;
  bool install_at_launch = true;
  std::string current_version;
  UpdatePhase phase = UpdatePhase::idle;
  std::optional<UpdateInfo> update;
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;  // as the server announced it
  std::optional<UpdateError> error;

  bool operator==(const UpdateStatus&) const = default;
};

// How the remote-access server listens. Its reader refuses unknown keys.
struct RemoteConfig {
  std::string host;
  std::uint16_t port = 0;
  std::vector<std::string> origins;  // the browser origins the origin check accepts

  bool operator==(const RemoteConfig&) const = default;
};

struct RemoteStatus {
  bool running = false;
  std::optional<RemoteConfig> config;

  bool operator==(const RemoteStatus&) const = default;
};

// The status after a start or a token change, with the token a remote browser signs in with. Only
// this record ever carries the token.
struct RemoteStarted {
  RemoteStatus status;
  std::string token;

  bool operator==(const RemoteStarted&) const = default;
};

// The host's power source: on battery, on mains, or not determined.
struct HostPower {
  std::optional<bool> on_battery;

  bool operator==(const HostPower&) const = default;
};

std::string to_json(const UpdateStatus& value);
boost::json::value to_json_value(const UpdateStatus& value);
std::string to_json(UpdateChannel value);
std::string to_json(UpdateError value);
boost::json::value to_json_value(UpdateError value);
std::string to_json(const RemoteStatus& value);
std::string to_json(const RemoteStarted& value);
std::string to_json(const HostPower& value);
boost::json::value to_json_value(const HostPower& value);

std::expected<UpdateChannel, json::Error> read_update_channel(std::string_view text);
std::expected<RemoteConfig, json::Error> read_remote_config(std::string_view text);
std::expected<RemoteConfig, json::Error> read_remote_config_value(const boost::json::value& value);

// The spelling of a code: "busy", "download", ...
std::string_view update_error_code(UpdateError error);

}  // namespace model

// Read and written out of line: the tables live in host_service_codec.hpp, the reader and writer
// are built once, in host_service.cpp.
JSON_CODEC(model::UpdateChannel, enumeration, "UpdateChannel");
JSON_CODEC(model::UpdatePhase, enumeration, "UpdatePhase");
JSON_CODEC(model::UpdateError, enumeration, "UpdateError");
JSON_CODEC(model::UpdateInfo, record, "UpdateInfo");
JSON_CODEC(model::UpdateStatus, record, "UpdateStatus");
JSON_CODEC(model::RemoteConfig, record, "RemoteConfig");
JSON_CODEC(model::RemoteStatus, record, "RemoteStatus");
JSON_CODEC(model::RemoteStarted, record, "RemoteStarted");
JSON_CODEC(model::HostPower, record, "HostPower");
