#pragma once

// The shared state behind a DevicePreviews handle, for the units that implement it. See
// previews.hpp for the locks and their order.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent/browser/view_core.hpp"
#include "agent/devices/previews.hpp"
#include "agent/model/browser.hpp"
#include "os/process.hpp"
#include "runtime/sync.hpp"

namespace agent::devices {

// Whether the child has ended (or cannot be asked), without reaping it: until it is reaped, its
// process id and group id stay its own.
inline bool ended(const os::Child& child) {
  auto done = child.has_ended();
  return !done || *done;
}

// One stream helper process, the leader of its own process group. Dropping it kills the group, then
// the helper itself if it is still there.
class StreamHelper {
 public:
  explicit StreamHelper(os::Child child) : child_(std::move(child)) {}
  StreamHelper(const StreamHelper&) = delete;
  StreamHelper& operator=(const StreamHelper&) = delete;
  ~StreamHelper();

  os::Child& child() { return child_; }

 private:
  os::Child child_;
};

// The running preview hub. Dropping it stops, in order, every stream helper, the hub process, and
// removes the hub's state folder.
class Running {
 public:
  Running(os::Child child, std::uint16_t port, std::filesystem::path state_folder)
      : child_(std::move(child)), port_(port), state_folder_(std::move(state_folder)) {}
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running();

  os::Child& child() { return child_; }
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& state_folder() const { return state_folder_; }
  std::map<std::string, std::unique_ptr<StreamHelper>, std::less<>>& helpers() { return helpers_; }

 private:
  std::map<std::string, std::unique_ptr<StreamHelper>, std::less<>> helpers_;
  os::Child child_;
  std::uint16_t port_;
  std::filesystem::path state_folder_;
};

// A device view is a live view like a browser page's (its frame, last read and stop signal).
using browser_view::View;
using browser_view::ViewCore;

// The agent-device launcher "bin/agent-device" and the tool's state folder, in the devices folder.
inline std::filesystem::path launcher_file(const std::filesystem::path& root) { return root / "bin" / "agent-device"; }
inline std::filesystem::path agent_state_folder(const std::filesystem::path& root) {
  return root / "agent-device-state";
}

// The absolute path the user's login shell finds for `name` ("node", "bun"), or none.
boost::asio::awaitable<std::optional<std::string>> login_shell_program(std::string name);

// The rule every request about one device passes first: previews on, the host "local", a device id
// in UUID form, not shutting down.
bool accepts_device(const DevicePreviews& previews, std::string_view host_id, std::string_view device_id);

class StreamThread;

struct DevicePreviews::State {
  State(std::filesystem::path root, runtime::Runtime& runtime, DeviceOptions options)
      : root(std::move(root)), runtime(runtime), options(std::move(options)) {}

  const std::filesystem::path root;  // "agent/devices" in the data folder
  runtime::Runtime& runtime;
  const DeviceOptions options;

  runtime::AsyncMutex setup_lock;

  std::mutex hub_mutex;
  std::unique_ptr<Running> hub;

  std::mutex views_mutex;
  std::map<std::string, std::unique_ptr<View>, std::less<>> views;  // by view id
  std::shared_ptr<StreamThread> streams;  // the views' thread, made with the first view

  std::mutex sessions_mutex;
  std::map<std::string, AgentSession, std::less<>> sessions;  // by thread id

  std::mutex installs_mutex;  // one rewrite of "installs.json" at a time

  std::atomic<bool> enabled{false};
  std::atomic<bool> agent_access{false};
  std::atomic<bool> shutting_down{false};
};

}  // namespace agent::devices
