// The preview hub: starting it, noticing when it has gone, and stopping it with its helpers.

#include <csignal>
#include <system_error>

#include "agent/devices/loopback.hpp"
#include "agent/devices/previews.hpp"
#include "agent/devices/state.hpp"
#include "agent/devices/tools.hpp"
#include "agent/instances/shell.hpp"
#include "base/uuid.hpp"
#include "runtime/runtime.hpp"

namespace agent::devices {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;

StreamHelper::~StreamHelper() {
  // The helper leads its own group; while it is not reaped the group id is still its own.
  if (!child_.status()) (void)child_.kill_group(SIGKILL);
  (void)child_.kill(SIGKILL);
}

Running::~Running() {
  helpers_.clear();
  (void)child_.kill(SIGKILL);
  std::error_code ignored;
  fs::remove_all(state_folder_, ignored);
}

namespace {

// The hub's command line, in the devices folder, with its state folder and the login shell's PATH.
os::Command hub_command(const std::string& node, const fs::path& entry, const fs::path& root,
                        const fs::path& state_folder, std::uint16_t port, const std::optional<std::string>& path) {
  os::Command command(node);
  command.arg(entry.native()).args({"--host", "127.0.0.1", "--port", std::to_string(port), "--platform", "ios",
                                    "--transport", "mjpeg", "--max-dimension", "1000", "--mjpeg-quality", "0.65",
                                    "--hide-sidebar", "--hide-boot-device"});
  command.current_dir(root).env("SERVE_SIM_STATE_DIR", state_folder.native());
  if (path) command.env("PATH", *path);
  command.std_in(os::Stdio::Null).std_out(os::Stdio::Null).std_err(os::Stdio::Null).kill_on_drop();
  return command;
}

// Asks the hub for "/readyz" until it answers 2xx; false when it ended or the manager shuts down.
awaitable<bool> until_ready(Running& hub, const std::atomic<bool>& shutting_down, const DeviceTimings& timings) {
  for (;;) {
    if (ended(hub.child()) || shutting_down.load(std::memory_order_acquire)) co_return false;
    auto answer = co_await loopback_status(hub.port(), "/readyz", timings.ready_request);
    if (answer && *answer >= 200 && *answer <= 299) co_return true;
    co_await runtime::sleep(timings.ready_pause);
  }
}

}  // namespace

std::optional<std::uint16_t> DevicePreviews::port() const {
  std::unique_ptr<Running> gone;
  std::lock_guard lock(state_->hub_mutex);
  if (!state_->hub) return std::nullopt;
  if (!ended(state_->hub->child())) return state_->hub->port();
  gone = std::move(state_->hub);
  return std::nullopt;
}

awaitable<std::expected<std::uint16_t, DeviceError>> DevicePreviews::start(std::string node) const {
  if (auto live = port()) co_return *live;
  if (!installed() || shutting_down()) co_return std::unexpected(DeviceError::unavailable);
  auto port = free_loopback_port();
  if (!port) co_return std::unexpected(port.error());

  const fs::path state_folder = state_->root / ("runtime-" + base::random_uuid());
  std::error_code error;
  fs::create_directories(state_folder, error);
  if (error) co_return std::unexpected(DeviceError::start_failed);
  auto asking = instances::login_path([](pid_t) {});
  auto path = co_await std::move(asking);
  auto child = hub_command(node, entry(), state_->root, state_folder, *port, path).spawn();
  if (!child) {
    fs::remove_all(state_folder, error);
    co_return std::unexpected(DeviceError::start_failed);
  }
  // From here on dropping the record stops the hub and removes its state folder.
  auto hub = std::make_unique<Running>(std::move(*child), *port, state_folder);

  auto waiting = runtime::timeout(until_ready(*hub, state_->shutting_down, state_->options.timings),
                                  state_->options.timings.hub_ready);
  auto ready = co_await std::move(waiting);
  if (!ready || !*ready) co_return std::unexpected(DeviceError::start_failed);

  std::unique_ptr<Running> replaced;
  std::lock_guard lock(state_->hub_mutex);
  if (shutting_down()) {
    replaced = std::move(hub);
    co_return std::unexpected(DeviceError::unavailable);
  }
  replaced = std::exchange(state_->hub, std::move(hub));
  co_return *port;
}

void DevicePreviews::close_thread(std::string_view thread_id) const {
  {
    std::lock_guard lock(state_->views_mutex);
    std::erase_if(state_->views, [&](const auto& entry) { return entry.second->thread_id() == thread_id; });
  }
  release_sessions([&](std::string_view thread, const AgentSession&) { return thread != thread_id; });
}

}  // namespace agent::devices
