// What agents do with simulators through the links server's device tools: list them, open one for
// their chat (a chat holds one device, a device serves one chat), take screenshots and close it. The
// failures here are whole sentences an agent can act on, never codes.

#include <cstdint>
#include <system_error>
#include <utility>

#include <boost/json/array.hpp>

#include "agent/attachments/attachments.hpp"
#include "agent/devices/agent_texts.hpp"
#include "agent/browser/capture_file.hpp"
#include "agent/devices/paths.hpp"
#include "agent/devices/previews.hpp"
#include "agent/devices/simctl.hpp"
#include "agent/devices/state.hpp"
#include "agent/model/device.hpp"
#include "base/uuid.hpp"
#include "os/base64.hpp"
#include "os/process.hpp"

namespace agent::devices {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
using asio::awaitable;
using model::PreviewDevice;

namespace {

// The refusal texts are whole sentences returned as the error string, each naming the next step to
// take.
constexpr std::string_view access_off =
    "Agent device access is turned off. Ask the user to enable device previews and agent device access in "
    "Settings → Agent options → Devices.";
constexpr std::string_view no_session = "No device is open in this chat. Call device_open first.";
constexpr std::string_view other_device = "That device is not open in this chat. Call device_open first.";
constexpr std::string_view simulator_missing =
    "iOS Simulator is unavailable on this Mac: Xcode or its simulator runtime is missing.";
// A screenshot whose bytes do not begin with this PNG file signature is refused before anything is
// saved.
constexpr std::string_view png_signature = "\x89PNG\r\n\x1a\n";

// Wraps one of the fixed texts as the error of any std::expected whose error type is std::string.
std::unexpected<std::string> refuse(std::string_view text) { return std::unexpected(std::string(text)); }

// Whether agents may use devices now: previews and agent access on, the tool installed, not
// quitting.
bool access_on(const DevicePreviews& previews) {
  // Every agent tool checks this first, so turning access off takes effect on the next call.
  return previews.enabled() && previews.agent_access() && previews.agent_installed() && !previews.shutting_down();
}

// The big-endian number of four bytes at `at`.
std::uint32_t big_endian(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  // Shifts each byte in from the right: 00 00 01 90 gives 400. The caller must make sure four
  // bytes from at exist.
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The width and height a PNG's header chunk gives; zeros when it has none where it belongs.
std::pair<std::uint32_t, std::uint32_t> png_size(std::string_view png) {
  // After the 8-byte signature come the first chunk's 4-byte length and its 4-byte type at offset
  // 12. IHDR's width and height follow at 16 and 20, so 24 bytes are needed.
  if (png.size() < 24 || png.substr(12, 4) != "IHDR") return {0, 0};
  return {big_endian(png, 16), big_endian(png, 20)};
}

// The device to open: the one named, or else the first booted one, or else the first one.
std::expected<PreviewDevice, std::string> choose(const Devices& devices, const std::optional<std::string>& device_id) {
  // A named id must match exactly; when it does not, no other device is chosen instead.
  if (device_id) {
    for (const auto& device : devices)
      if (device.id == *device_id) return device;
    return std::unexpected("No simulator " + *device_id + " exists on this Mac. Call device_list for current ids.");
  }
  // Without an id, an empty list is refused; otherwise a booted device is preferred so that no
  // boot is needed.
  if (devices.empty()) return refuse("No iOS simulator exists on this Mac. Ask the user to create one in Xcode.");
  for (const auto& device : devices)
    if (device.booted) return device;
  return devices.front();
}

json::value install_value(const std::optional<model::DeviceInstall>& install) {
  // No install becomes JSON null, the value the "installed" key takes in the list and open
  // answers.
  if (!install) return nullptr;
  return agent::install_json(*install);
}

json::array text_array(const std::array<std::string, 6>& texts) {
  json::array out;
  for (const auto& text : texts) out.emplace_back(text);
  return out;
}

}  // namespace

std::expected<void, std::string> DevicePreviews::claim(std::string thread_id, std::string worktree,
                                                       PreviewDevice device) const {
  // The chat's earlier session is kept aside so its device can be released after the lock is
  // dropped.
  std::optional<AgentSession> replaced;
  {
    std::lock_guard lock(state_->sessions_mutex);
    // A device held by another chat refuses the claim; the same chat claiming again passes and
    // overwrites its own entry.
    for (const auto& [thread, session] : state_->sessions)
      if (thread != thread_id && session.device.id == device.id)
        return std::unexpected("Another chat is using " + device.name +
                               ". Choose another simulator or ask the user to close that chat's device.");
    AgentSession session{.device = device, .worktree = std::move(worktree)};
    // std::exchange puts the new session in place and returns the old one. thread_id is moved only
    // in the emplace branch, where replaced stays empty, so its use below still sees the id.
    if (auto it = state_->sessions.find(thread_id); it != state_->sessions.end())
      replaced = std::exchange(it->second, std::move(session));
    else
      state_->sessions.emplace(std::move(thread_id), std::move(session));
  }
  // The chat's earlier device is let go; holding the same one again closes nothing.
  if (replaced && replaced->device.id != device.id)
    spawn_session_close(thread_id, replaced->worktree, replaced->device.id);
  return {};
}

std::expected<PreviewDevice, std::string> DevicePreviews::held(std::string_view thread_id,
                                                               const std::optional<std::string>& device_id) const {
  // Hands back a copy of the held device, so callers never keep the mutex across an await.
  std::lock_guard lock(state_->sessions_mutex);
  const auto it = state_->sessions.find(thread_id);
  if (it == state_->sessions.end()) return refuse(no_session);
  // The device id is optional; when it is given, it must be the one this chat holds.
  if (device_id && *device_id != it->second.device.id) return refuse(other_device);
  return it->second.device;
}

awaitable<bool> DevicePreviews::agent_tools_available() const {
  if (!access_on(*this)) co_return false;
  auto devices = co_await discover(state_->options.timings);
  if (devices) co_return true;
  // Xcode installed but not selected: the tools are offered, and their answers say what to do.
  auto asking = select_xcode_command(state_->options.applications, state_->options.timings);
  auto command = co_await std::move(asking);
  // Only a produced selection command counts; without one the tools are not offered.
  co_return command.has_value();
}

awaitable<std::expected<json::object, std::string>> DevicePreviews::list_for_agent(std::string thread_id) const {
  if (!access_on(*this)) co_return refuse(access_off);
  // A discovery failure does not end listing: it shows up under "platforms", and the chat's open
  // device is still reported.
  auto discovering = agent::discover_all(state_->options.applications, state_->options.timings);
  auto devices = co_await std::move(discovering);
  std::optional<PreviewDevice> open;
  {
    std::lock_guard lock(state_->sessions_mutex);
    // Only the device is copied under the lock; the JSON is built after the lock is released.
    if (auto it = state_->sessions.find(thread_id); it != state_->sessions.end()) open = it->second.device;
  }

  json::array listed;
  if (devices) {
    const auto records = installs();
    for (const auto& device : *devices) {
      json::object entry = agent::device_json(device);
      std::optional<model::DeviceInstall> install;
      // Each listed device gets the first install record with its id, or null when none matches.
      for (const auto& record : records)
        if (record.device_id == device.id) {
          install = record;
          break;
        }
      entry["installed"] = install_value(install);
      listed.push_back(std::move(entry));
    }
  }
  json::array held_devices;
  if (open) held_devices.push_back(json::object{{"deviceId", open->id}, {"hostId", open->host_id}});
  json::object out;
  out["devices"] = std::move(listed);
  out["hostId"] = "local";
  out["open"] = std::move(held_devices);
  // platforms.ios is "ready", or "unavailable: " followed by the discovery error.
  out["platforms"] = json::object{{"ios", devices ? std::string("ready") : "unavailable: " + devices.error()}};
  co_return out;
}

awaitable<std::expected<json::object, std::string>> DevicePreviews::open_for_agent(
    std::string thread_id, std::string worktree, std::optional<std::string> device_id) const {
  if (!access_on(*this)) co_return refuse(access_off);
  auto discovering = agent::discover_all(state_->options.applications, state_->options.timings);
  auto devices = co_await std::move(discovering);
  // Opening needs the device list, so here a discovery failure is the answer.
  if (!devices) co_return std::unexpected(std::move(devices.error()));
  auto chosen = choose(*devices, device_id);
  if (!chosen) co_return std::unexpected(std::move(chosen.error()));
  PreviewDevice device = std::move(*chosen);
  // The device is claimed before booting, so another chat cannot take it while the boot runs.
  if (auto claimed = claim(thread_id, worktree, device); !claimed) co_return std::unexpected(claimed.error());

  if (!device.booted) {
    auto booting = boot_device(device.id, state_->options.timings);
    auto booted = co_await std::move(booting);
    if (!booted) {
      // The chat is left without a device; nothing was opened to close.
      {
        std::lock_guard lock(state_->sessions_mutex);
        state_->sessions.erase(thread_id);
      }
      // Only boot_failed gets the device-specific message; every other boot error is reported as
      // the simulator being unavailable.
      if (booted.error() == DeviceError::boot_failed)
        co_return std::unexpected(device.name +
                                  " did not boot within three minutes. Ask the user to start it in Simulator, then "
                                  "call device_open again.");
      co_return refuse(simulator_missing);
    }
    device.booted = true;
    // The second claim stores the device marked as booted, and runs the same check against other
    // chats again.
    if (auto claimed = claim(thread_id, worktree, device); !claimed) co_return std::unexpected(claimed.error());
  }

  // The launcher is written on every open and runs on the user's node, found through a login
  // shell.
  auto node = co_await login_shell_program("node");
  if (!node) co_return refuse("Node is unavailable; the agent-device launcher cannot run.");
  if (!write_shim(*node)) co_return refuse("The agent-device launcher could not be written.");

  // The guidance quotes this same launcher path, so the agent runs the file that was just written.
  const std::string command = path_text(launcher_file(state_->root));
  const auto target = agent::target_args(thread_id, device.id);
  const auto install = install_on(device.id);
  std::string guidance = agent::quick_start(device, command, target);
  // The install note, when there is one, goes on its own line after the guidance.
  if (auto note = agent::install_note(install, worktree)) guidance += "\n" + *note;

  json::object out;
  out["agentDevice"] = json::object{{"command", command}, {"targetArgs", text_array(target)}};
  out["device"] = agent::device_json(device);
  out["installed"] = install_value(install);
  out["quickStart"] = std::move(guidance);
  co_return out;
}

awaitable<std::expected<json::object, std::string>> DevicePreviews::screenshot_for_agent(
    std::string thread_id, std::optional<std::string> device_id) const {
  if (!access_on(*this)) co_return refuse(access_off);
  // Screenshots need an open session, and the device comes from that session rather than from
  // discovery.
  auto device = held(thread_id, device_id);
  if (!device) co_return std::unexpected(std::move(device.error()));
  auto shooting = screenshot_png(device->id, max_screenshot_bytes, state_->options.timings);
  auto png = co_await std::move(shooting);
  if (!png) co_return std::unexpected(device->name + " did not return a screenshot. Is it still booted?");
  if (!png->starts_with(png_signature)) co_return refuse("The simulator did not return a PNG.");
  // Captures go to the chat's artifact folder under the parent of the devices root, each under a
  // random name, so earlier shots are kept.
  const auto folder = attachments::artifact_dir(state_->root.parent_path(), thread_id);
  if (!folder) co_return refuse("The capture directory is unavailable.");
  const fs::path file = *folder / ("simulator-" + base::random_uuid() + ".png");
  if (!browser_view::save_capture(file, *png)) co_return refuse("The screenshot could not be saved.");

  // Width and height come from the PNG header; a header not where expected gives 0 by 0 rather
  // than an error.
  const auto [width, height] = png_size(*png);
  json::object out;
  out["device"] = agent::device_json(*device);
  // The answer carries the image inline as base64 and also as the saved file's path.
  out["png"] = os::base64_encode(*png);
  out["screenshot"] =
      json::object{{"height", height}, {"mimeType", "image/png"}, {"path", path_text(file)}, {"width", width}};
  co_return out;
}

awaitable<std::expected<json::object, std::string>> DevicePreviews::close_for_agent(
    std::string thread_id, std::string worktree, std::optional<std::string> device_id, bool shut_down) const {
  if (!access_on(*this)) co_return refuse(access_off);
  auto device = held(thread_id, device_id);
  if (!device) co_return std::unexpected(std::move(device.error()));
  {
    std::lock_guard lock(state_->sessions_mutex);
    // The session is dropped before the close is awaited, so the chat holds no device even if
    // closing or the shutdown fails.
    state_->sessions.erase(thread_id);
  }
  auto closing = close_agent_session(session_close_command(thread_id, worktree, device->id));
  // The close command's outcome is not checked; only the optional shutdown can make the call fail.
  co_await std::move(closing);
  if (shut_down) {
    std::vector<std::string> arguments{"shutdown", device->id};
    // The shutdown runs simctl within the simctl timing and a short output limit.
    auto down = co_await run_simctl_within(state_->options.timings.simctl, std::move(arguments), short_answer_limit);
    if (!down) co_return std::unexpected(device->name + " could not be shut down.");
  }
  // Success is answered with an empty object.
  co_return json::object{};
}

}  // namespace agent::devices
