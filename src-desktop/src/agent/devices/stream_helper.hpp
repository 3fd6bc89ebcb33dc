#pragma once

// The stream helper of the hub package: one process per streamed simulator, started with the hub's
// state folder, which reports itself ready by writing "server-<device id>.json" there. The hub then
// serves its stream on the hub's own port.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace os {
class Command;
}

namespace agent::devices {

// The helper's command line: Node.js running the helper entry for the device on `port` as MJPEG,
// with the hub's state folder; in a process group of its own, killed when dropped.
os::Command stream_command(const std::string& node, const std::filesystem::path& entry,
                           const std::filesystem::path& state_folder, std::string_view device_id, std::uint16_t port);

// Whether the helper's state file reports it ready for the device: a JSON object whose "device" is
// the device id, "pid" a non-zero unsigned integer and "port" one from 1 to 65535.
bool stream_ready(const std::filesystem::path& state_file, std::string_view device_id);

// "server-<device id>.json".
std::string state_file_name(std::string_view device_id);

// Where the hub serves the device's stream: "/vendor/serve-sim/helper/<device id>/stream.mjpeg".
std::string stream_target(std::string_view device_id);

}  // namespace agent::devices
