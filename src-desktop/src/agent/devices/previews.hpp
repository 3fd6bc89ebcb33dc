#pragma once

// The device previews manager: the one owner of everything the application does with iOS
// simulators. It holds the user's two switches (previews on, agent device access on, both kept in
// "settings.json" of the devices folder "agent/devices"), the install records ("installs.json"),
// the running preview hub with its stream helpers, the chat threads' device views and the device
// sessions agents hold. Every device command, the links server's device routes and the agent
// services' exit reach it; `DevicePreviews` is a shared handle (copies share one state).
//
// Locks, outermost first:
// - the setup lock (an async mutex, first come first served, held across waits) serialises turning
//   previews on and off, changing agent access, opening a device view and the window's screenshot,
//   so none of them sees another half done (and hub and helper starts are one at a time);
// - the hub, views, agent sessions and install records each have a short ordinary lock, never held
//   across a wait; the hub lock and the views lock are never held together, nor the hub lock and the
//   sessions lock.
// The switches and the shutting-down flag are atomics read without a lock.
//
// Failures are codes (errors.hpp). The switches change only through a saved "settings.json": the
// file and the memory never disagree once a call has returned. After `shutdown` nothing starts any
// more: `selected`, `setup` and `set_agent_access` refuse, and a hub that becomes ready then is
// dropped; turning previews off and reading the status still work.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "agent/devices/errors.hpp"
#include "agent/devices/options.hpp"
#include "agent/devices/timings.hpp"
#include "agent/model/device.hpp"

namespace runtime {
class Runtime;
}

namespace os {
class Command;
}

namespace agent::model {
struct BrowserCapture;
struct BrowserViewFrame;
}  // namespace agent::model

namespace agent::devices {

struct ToolPackage;

namespace actions {
struct Helpers;
}

// A chat's hold on a simulator.
struct AgentSession {
  model::PreviewDevice device;  // as last discovered (booted once the chat booted it)
  std::string worktree;         // the chat's worktree folder, where its agent-device commands run
};

class DevicePreviews {
 public:
  // The manager of "agent/devices" in `data_dir`, with the switches read from its "settings.json"
  // (missing, unreadable or malformed: both off). Creates nothing on disk; never fails. The
  // runtime, which runs the views' stream tasks, must outlive it.
  DevicePreviews(std::filesystem::path data_dir, runtime::Runtime& runtime, DeviceOptions options = {});

  const std::filesystem::path& root() const;
  bool enabled() const;
  bool agent_access() const;
  bool shutting_down() const;

  // --- Switches and install records ---------------------------------------------------------------

  // Writes {"agentAccess":…,"enabled":…} and only then takes both values.
  std::expected<void, DeviceError> save_settings(bool enabled, bool agent_access) const;

  // The install records, newest first; empty when the file is missing or any record is malformed.
  std::vector<model::DeviceInstall> installs() const;
  // Puts `install` first, drops older records of the same device and bundle, keeps 64.
  std::expected<void, DeviceError> record_install(model::DeviceInstall install) const;
  // The newest record of the device.
  std::optional<model::DeviceInstall> install_on(std::string_view device_id) const;

  // --- Status and the switch operations -----------------------------------------------------------

  boost::asio::awaitable<model::DevicePreviewStatus> status() const;
  // Whether a thread may look at the device: previews on, host "local", a device id in UUID form,
  // not shutting down (else unavailable); discovery's error; closed unless the device is booted.
  boost::asio::awaitable<std::expected<void, DeviceError>> selected(std::string host_id, std::string device_id) const;
  // Previews on: installs the hub package when missing, starts the hub, saves the switch.
  boost::asio::awaitable<std::expected<model::DevicePreviewStatus, DeviceError>> setup() const;
  // Previews off: saves the switch, then stops every view, session and the hub.
  boost::asio::awaitable<std::expected<model::DevicePreviewStatus, DeviceError>> disable() const;
  boost::asio::awaitable<std::expected<model::DevicePreviewStatus, DeviceError>> set_agent_access(bool enabled) const;

  // Drops every view, releases every agent session and stops the hub with its helpers.
  void stop() const;
  // At quit, once: refuses everything that would start something, stops, and sends the
  // agent-device daemon its stop without waiting for it.
  void shutdown() const;

  // --- Tool packages ------------------------------------------------------------------------------

  // Installs the package into its folder with the login shell's Bun: runtime_missing without Bun,
  // install_failed for everything else; an installed folder stays as it was until the new one is
  // complete. Callers hold the setup lock.
  boost::asio::awaitable<std::expected<void, DeviceError>> install(const ToolPackage& package) const;
  std::filesystem::path entry() const;         // the preview hub
  std::filesystem::path stream_entry() const;  // the stream helper
  std::filesystem::path agent_entry() const;   // agent-device
  bool installed() const;
  bool agent_installed() const;

  // --- Simulators ---------------------------------------------------------------------------------

  boost::asio::awaitable<std::expected<model::DevicePreviewStatus, DeviceError>> boot(std::string host_id,
                                                                                      std::string device_id) const;
  // Shuts the simulator down, then stops its stream helper and releases the sessions on it.
  boost::asio::awaitable<std::expected<model::DevicePreviewStatus, DeviceError>> power_off(
      std::string host_id, std::string device_id) const;
  // The window's screenshot of a booted simulator, saved as a new PNG in the thread's artifacts.
  boost::asio::awaitable<std::expected<model::BrowserCapture, DeviceError>> capture(std::string thread_id,
                                                                                   std::string host_id,
                                                                                   std::string device_id) const;

  // --- Device actions and settings ----------------------------------------------------------------

  // The helper programs for actions; `node` may be empty.
  actions::Helpers helpers(std::string node) const;
  // Runs the action's steps in order (the first failure ends it), then reads the settings back.
  boost::asio::awaitable<std::expected<model::DeviceSettings, DeviceError>> run_action(
      std::string host_id, std::string device_id, model::DeviceAction action) const;
  boost::asio::awaitable<std::expected<model::DeviceSettings, DeviceError>> settings(std::string host_id,
                                                                                    std::string device_id) const;

  // --- Preview hub --------------------------------------------------------------------------------

  // The live hub's port; a hub whose process has ended is dropped here (helpers, state folder).
  std::optional<std::uint16_t> port() const;
  // The live hub's port, or a new hub on a free loopback port once it answers "/readyz". Callers
  // hold the setup lock.
  boost::asio::awaitable<std::expected<std::uint16_t, DeviceError>> start(std::string node) const;

  // --- Device views -------------------------------------------------------------------------------
  // A thread has at most one view and at most two exist; each is fed by a stream task of its own
  // that keeps only the newest picture, publishes it at most once a period, and ends when nobody
  // read the view for the idle time.

  // Opens the thread's view of a booted simulator, starting the hub and the device's stream helper
  // when needed, and answers the view id.
  boost::asio::awaitable<std::expected<std::string, DeviceError>> open(std::string thread_id, std::string host_id,
                                                                       std::string device_id) const;
  // Starts the device's stream helper for the running hub unless one runs; callers hold the setup
  // lock.
  boost::asio::awaitable<std::expected<void, DeviceError>> start_stream_helper(std::string node,
                                                                               std::string device_id) const;
  // A new view of the thread on the MJPEG stream GET `target` of the loopback `port`: the thread's
  // earlier view and views nobody read for the idle time go; capacity when two remain.
  std::expected<std::string, DeviceError> open_stream(std::string thread_id, std::uint16_t port,
                                                      std::string target) const;
  // The view's frame, its picture only when its sequence is not `after`; closed for a view that is
  // not there or another thread's. Counts as a read.
  std::expected<model::BrowserViewFrame, DeviceError> read(std::string_view thread_id, std::string_view view_id,
                                                           std::uint64_t after) const;
  // Drops the thread's view; nothing for a view that is not there or another thread's.
  void close(std::string_view thread_id, std::string_view view_id) const;
  // Drops the thread's device views and releases its agent session.
  void close_thread(std::string_view thread_id) const;

  // --- Agent device sessions ----------------------------------------------------------------------

  // The sessions for the status, by thread id.
  std::vector<model::DeviceSession> sessions() const;
  // Removes every session `keep` refuses and starts each one's agent-device "close" in the
  // background.
  void release_sessions(const std::function<bool(std::string_view thread_id, const AgentSession&)>& keep) const;
  // Stops the device's stream helper and releases the sessions on it.
  void release_device(std::string_view device_id) const;
  // Writes the launcher "bin/agent-device" for `node` unless it already holds the same text.
  std::expected<void, DeviceError> write_shim(std::string_view node) const;
  // The agent-device launcher's "close" of a session, when the launcher and the folder exist.
  std::optional<os::Command> session_close_command(std::string_view thread_id, const std::filesystem::path& folder,
                                                   std::string_view device_id) const;
  // The daemon's stop, while agent-device is installed and its daemon has left "daemon.json".
  std::optional<os::Command> daemon_stop_command(bool clean) const;
  // Runs the daemon's stop and waits for it a while; the outcome is not looked at.
  boost::asio::awaitable<void> stop_daemon(bool clean) const;
  // Starts a session's "close" (when there is one) and lets it run on its own.
  void spawn_session_close(std::string_view thread_id, const std::filesystem::path& folder,
                           std::string_view device_id) const;
  // Runs a session's "close" and waits for it a while; the outcome is not looked at.
  boost::asio::awaitable<void> close_agent_session(std::optional<os::Command> command) const;

  // The chat holds `device`: refused, with a sentence naming the device, while another chat holds
  // it. A chat holds one device: its earlier one (another device) gets its "close" in the
  // background.
  std::expected<void, std::string> claim(std::string thread_id, std::string worktree,
                                         model::PreviewDevice device) const;
  // The device the chat holds (the one named, when a device id is given), or the sentence that says
  // to open one first.
  std::expected<model::PreviewDevice, std::string> held(std::string_view thread_id,
                                                        const std::optional<std::string>& device_id) const;

  // --- The agents' device tools -------------------------------------------------------------------
  // Agents may use devices while previews and agent access are on and agent-device is installed;
  // otherwise each tool answers the sentence that says so. Failures are sentences an agent can act
  // on.

  // Whether a new agent session is offered the device tools: access is on and simulators can be
  // listed, or Xcode is installed but not selected (the tools then say what to ask the user).
  boost::asio::awaitable<bool> agent_tools_available() const;
  // {"devices" (each with its last install or null),"hostId","open" (the chat's device),"platforms"}.
  // A simulator list that cannot be had is reported in "platforms", not as a failure.
  boost::asio::awaitable<std::expected<boost::json::object, std::string>> list_for_agent(std::string thread_id) const;
  // Opens the named device (or the first booted, or the first) for the chat, boots it when needed,
  // and answers how to drive it: {"agentDevice","device","installed","quickStart"}.
  boost::asio::awaitable<std::expected<boost::json::object, std::string>> open_for_agent(
      std::string thread_id, std::string worktree, std::optional<std::string> device_id) const;
  // A screenshot of the chat's device, saved as a new PNG in the thread's artifacts:
  // {"device","png","screenshot"}.
  boost::asio::awaitable<std::expected<boost::json::object, std::string>> screenshot_for_agent(
      std::string thread_id, std::optional<std::string> device_id) const;
  // Lets the chat's device go (its "close" awaited a while) and, when asked, shuts it down.
  boost::asio::awaitable<std::expected<boost::json::object, std::string>> close_for_agent(
      std::string thread_id, std::string worktree, std::optional<std::string> device_id, bool shut_down) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace agent::devices
