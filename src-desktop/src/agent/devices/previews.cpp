// The manager's switches, install records, status and the operations that turn previews and agent
// access on and off.

#include "agent/devices/previews.hpp"

#include <system_error>

#include "agent/devices/device_files.hpp"
#include "agent/devices/discovery.hpp"
#include "agent/devices/simctl.hpp"
#include "agent/devices/state.hpp"
#include "agent/devices/tools.hpp"
#include "agent/instances/shell.hpp"
#include "agent/model/device.hpp"
#include "os/files.hpp"

namespace agent::devices {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using model::DevicePreviewStatus;

namespace {

fs::path settings_path(const fs::path& root) { return root / "settings.json"; }
fs::path installs_path(const fs::path& root) { return root / "installs.json"; }

// Writes a data file of the devices folder, creating the folder first.
std::expected<void, DeviceError> write_data_file(const fs::path& root, const fs::path& path, std::string_view text) {
  // The error_code overload reports a failure instead of throwing, and a folder that already
  // exists is not an error. Either failure is reported as settings_failed.
  std::error_code error;
  fs::create_directories(root, error);
  if (error) return std::unexpected(DeviceError::settings_failed);
  // The file is replaced whole, so installs() can read it without the lock and sees either the old
  // text or the new text.
  if (!os::write_atomic(path, text)) return std::unexpected(DeviceError::settings_failed);
  return {};
}

}  // namespace

// Waits for the program of that name as the login shell finds it, or none. The callback that
// receives a process id does nothing here.
awaitable<std::optional<std::string>> login_shell_program(std::string name) {
  auto lookup = instances::resolve_executable(std::move(name), [](pid_t) {});
  auto found = co_await std::move(lookup);
  co_return found;
}

// The checks cost nothing, so selected() runs them before starting simctl. Any device_id that
// is_device_id refuses (the header says UUID form) is turned away here.
bool accepts_device(const DevicePreviews& previews, std::string_view host_id, std::string_view device_id) {
  return previews.enabled() && host_id == "local" && is_device_id(device_id) && !previews.shutting_down();
}

DevicePreviews::DevicePreviews(fs::path data_dir, runtime::Runtime& runtime, DeviceOptions options)
    : state_(std::make_shared<State>(data_dir / "agent" / "devices", runtime, std::move(options))) {
  // A read error and a missing file both reach read_switches as no text, so both switches come out
  // off.
  const auto text = os::read_file(settings_path(state_->root));
  const Switches switches = read_switches(text ? *text : std::nullopt);
  state_->enabled.store(switches.enabled);
  state_->agent_access.store(switches.agent_access);
}

const fs::path& DevicePreviews::root() const { return state_->root; }
bool DevicePreviews::enabled() const { return state_->enabled.load(); }
bool DevicePreviews::agent_access() const { return state_->agent_access.load(); }
bool DevicePreviews::shutting_down() const { return state_->shutting_down.load(std::memory_order_acquire); }

// --- Switches and install records -----------------------------------------------------------------

std::expected<void, DeviceError> DevicePreviews::save_settings(bool enabled, bool agent_access) const {
  const Switches switches{.enabled = enabled, .agent_access = agent_access};
  // The file is written before the atomics change: when the write fails, memory keeps the old
  // values and still agrees with disk.
  auto written = write_data_file(state_->root, settings_path(state_->root), switches_text(switches));
  if (!written) return written;
  state_->enabled.store(enabled);
  state_->agent_access.store(agent_access);
  return {};
}

std::vector<model::DeviceInstall> DevicePreviews::installs() const {
  // The file is only ever replaced whole, so a read needs no lock.
  const auto text = os::read_file(installs_path(state_->root));
  return read_installs(text ? *text : std::nullopt);
}

std::expected<void, DeviceError> DevicePreviews::record_install(model::DeviceInstall install) const {
  // The lock makes the read, merge and write one unit. Without it, two concurrent record_install
  // calls could each read the same list, and the later write would drop the earlier record.
  std::lock_guard lock(state_->installs_mutex);
  const auto installs = with_install(this->installs(), std::move(install));
  return write_data_file(state_->root, installs_path(state_->root), model::DeviceInstall::serialize(installs));
}

std::optional<model::DeviceInstall> DevicePreviews::install_on(std::string_view device_id) const {
  // The records are newest first, so the first match is the device's newest record.
  for (auto& install : installs())
    if (install.device_id == device_id) return std::move(install);
  return std::nullopt;
}

// --- Status and the switch operations -------------------------------------------------------------

awaitable<DevicePreviewStatus> DevicePreviews::status() const {
  auto devices = co_await discover(state_->options.timings);
  std::optional<std::string> hint;
  // The xcode-select hint is looked for only when simulators cannot be listed. A working list
  // leaves it empty.
  if (!devices) {
    auto asking = select_xcode_command(state_->options.applications, state_->options.timings);
    hint = co_await std::move(asking);
  }
  DevicePreviewStatus status;
  status.enabled = enabled();
  status.available = devices.has_value();
  status.select_xcode_command = std::move(hint);
  status.installed = installed();
  // port() also drops a hub whose process has ended, so reading the status can clean up a dead
  // hub.
  status.running = port().has_value();
  status.agent_access = agent_access();
  status.agent_installed = agent_installed();
  if (devices) status.devices = std::move(*devices);
  status.sessions = sessions();
  status.installs = installs();
  co_return status;
}

awaitable<std::expected<void, DeviceError>> DevicePreviews::selected(std::string host_id, std::string device_id) const {
  if (!accepts_device(*this, host_id, device_id)) co_return std::unexpected(DeviceError::unavailable);
  auto devices = co_await discover(state_->options.timings);
  if (!devices) co_return std::unexpected(devices.error());
  for (const auto& device : *devices)
    if (device.id == device_id && device.booted) co_return std::expected<void, DeviceError>{};
  co_return std::unexpected(DeviceError::closed);
}

awaitable<std::expected<DevicePreviewStatus, DeviceError>> DevicePreviews::setup() const {
  // The lock is held until `turn` is destroyed, that is, across every co_await below, the status
  // at the end included.
  auto turn = co_await state_->setup_lock.lock();
  // Checked after the lock is taken, because shutdown() may have run while this call waited its
  // turn.
  if (shutting_down()) co_return std::unexpected(DeviceError::unavailable);
  auto devices = co_await discover(state_->options.timings);
  if (!devices) co_return std::unexpected(devices.error());
  auto node = co_await login_shell_program("node");
  if (!node) co_return std::unexpected(DeviceError::runtime_missing);
  if (!installed()) {
    auto done = co_await install(hub_package);
    if (!done) co_return std::unexpected(done.error());
  }
  auto port = co_await start(*node);
  if (!port) co_return std::unexpected(port.error());
  // The switch is saved only once the hub answers. If the save fails, the hub just started is
  // stopped, so previews never run while "settings.json" says off. agent_access is written back
  // unchanged.
  if (auto saved = save_settings(true, agent_access()); !saved) {
    stop();
    co_return std::unexpected(saved.error());
  }
  auto status = co_await this->status();
  co_return status;
}

awaitable<std::expected<DevicePreviewStatus, DeviceError>> DevicePreviews::disable() const {
  auto turn = co_await state_->setup_lock.lock();
  // It saves first; when the save fails nothing is stopped. There is no shutting_down check, so
  // turning previews off still works after shutdown.
  if (auto saved = save_settings(false, agent_access()); !saved) co_return std::unexpected(saved.error());
  stop();
  co_await stop_daemon(true);
  auto status = co_await this->status();
  co_return status;
}

awaitable<std::expected<DevicePreviewStatus, DeviceError>> DevicePreviews::set_agent_access(bool on) const {
  auto turn = co_await state_->setup_lock.lock();
  if (shutting_down()) co_return std::unexpected(DeviceError::unavailable);
  if (on) {
    auto node = co_await login_shell_program("node");
    if (!node) co_return std::unexpected(DeviceError::runtime_missing);
    // The agent-device package is installed only when missing.
    if (!agent_installed()) {
      auto done = co_await install(agent_device_package);
      if (!done) co_return std::unexpected(done.error());
    }
    // The launcher is rewritten for the node just found; write_shim skips the write when the text
    // is the same.
    if (auto written = write_shim(*node); !written) co_return std::unexpected(written.error());
    if (auto saved = save_settings(enabled(), true); !saved) co_return std::unexpected(saved.error());
  } else {
    if (auto saved = save_settings(enabled(), false); !saved) co_return std::unexpected(saved.error());
    // A keep that always answers false releases every session. Each released session's "close"
    // starts in the background.
    release_sessions([](std::string_view, const AgentSession&) { return false; });
    co_await stop_daemon(true);
  }
  auto status = co_await this->status();
  co_return status;
}

void DevicePreviews::stop() const {
  {
    // Views are cleared under the views lock alone, before the hub lock is taken, so the two locks
    // are never held together.
    std::lock_guard lock(state_->views_mutex);
    state_->views.clear();
  }
  release_sessions([](std::string_view, const AgentSession&) { return false; });
  std::unique_ptr<Running> hub;
  {
    std::lock_guard lock(state_->hub_mutex);
    // The hub is only moved out under the lock. It is destroyed when `hub` leaves scope at the end
    // of this function, after the lock is released, so stopping it never happens under hub_mutex.
    hub = std::move(state_->hub);
  }
}

void DevicePreviews::shutdown() const {
  // The release store pairs with the acquire load in shutting_down(). The flag is set before
  // stop(), so a setup that takes the lock afterwards refuses instead of starting a new hub.
  state_->shutting_down.store(true, std::memory_order_release);
  stop();
  // The daemon stops on its own time: quitting does not wait for it.
  if (auto command = daemon_stop_command(true)) (void)command->spawn();
}

}  // namespace agent::devices
