/*
 * Builds the command line of one stream helper and reads the state file by which that helper
 * reports itself ready. stream_command starts the helper with the hub's state folder and port; the
 * caller then polls stream_ready on the file named by state_file_name in that folder, and once it
 * is ready, fetches the picture from stream_target on the hub. All four functions are pure or read
 * a single file, so they hold no state.
 */
#include "agent/devices/stream_helper.hpp"

#include <boost/json/parse.hpp>

#include "os/files.hpp"
#include "os/process.hpp"

namespace agent::devices {

os::Command stream_command(const std::string& node, const std::filesystem::path& entry,
                           const std::filesystem::path& state_folder, std::string_view device_id,
                           std::uint16_t port) {
  os::Command command(node);
  command.arg(entry.native()).arg(std::string(device_id));
  command.args({"--no-preview", "--quiet", "--port", std::to_string(port), "--codec", "mjpeg", "--max-dimension",
                "1000", "--mjpeg-quality", "0.65"});
  command.env("SERVE_SIM_STATE_DIR", state_folder.native()).env("SERVE_SIM_STREAM_HELPER", "1");
  command.std_in(os::Stdio::Null).std_out(os::Stdio::Null).std_err(os::Stdio::Null);
  // A process group of its own lets the StreamHelper destructor kill the helper together with any
  // children it started.
  command.own_process_group().kill_on_drop();
  return command;
}

bool stream_ready(const std::filesystem::path& state_file, std::string_view device_id) {
  const auto text = os::read_file(state_file);
  // A missing or unreadable file, at either level of read_file's answer, just means not ready yet.
  if (!text || !*text) return false;
  boost::system::error_code error;
  // Parse errors land in `error` instead of throwing, so a half-written report counts as not ready
  // rather than failing.
  const boost::json::value report = boost::json::parse(**text, error);
  const auto* object = error ? nullptr : report.if_object();
  if (object == nullptr) return false;
  const auto* device = object->if_contains("device");
  const auto* pid = object->if_contains("pid");
  const auto* port = object->if_contains("port");
  // A non-negative JSON integer may be held as int64 or uint64, so both are accepted: "port": 8080
  // answers 8080, while -1, 8080.5 or "8080" answer none.
  auto unsigned_value = [](const boost::json::value* v) -> std::optional<std::uint64_t> {
    if (v == nullptr) return std::nullopt;
    if (v->is_uint64()) return v->get_uint64();
    if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
    return std::nullopt;
  };
  const auto pid_value = unsigned_value(pid);
  const auto port_value = unsigned_value(port);
  // For example, "pid": 0, "port": 70000 or another device's id each make the report not ready.
  return device != nullptr && device->is_string() && device->get_string() == device_id && pid_value &&
         *pid_value != 0 && port_value && *port_value >= 1 && *port_value <= 65535;
}

std::string state_file_name(std::string_view device_id) { return "server-" + std::string(device_id) + ".json"; }

std::string stream_target(std::string_view device_id) {
  return "/vendor/serve-sim/helper/" + std::string(device_id) + "/stream.mjpeg";
}

}  // namespace agent::devices
