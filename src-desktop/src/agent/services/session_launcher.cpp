// The launcher's handle, and finding an instance's program in the user's login shell.

#include "agent/services/session_launcher.hpp"

#include <sys/types.h>

#include "agent/instances/instances.hpp"
#include "agent/instances/shell.hpp"
#include "agent/services/launcher_state.hpp"

namespace agent::services {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using model::AgentInstance;

namespace {

// The login shell's `command -v`.
awaitable<std::optional<std::string>> login_shell_lookup(std::string program, SpawnCallback on_spawn) {
  instances::SpawnCallback told = [on_spawn = std::move(on_spawn)](pid_t pid) {
    if (on_spawn) on_spawn(pid > 0 ? static_cast<std::uint32_t>(pid) : 0);
  };
  auto found = co_await instances::resolve_executable(std::move(program), std::move(told));
  co_return found;
}

}  // namespace

fs::path links_token_dir(const fs::path& data_dir) { return data_dir / "agent" / "links"; }

fs::path private_session_dir(const fs::path& data_dir) { return data_dir / "agent" / "private"; }

SessionLauncher::SessionLauncher(InstanceRegistry registry, HelperProcesses helpers, devices::DevicePreviews devices,
                                 browser::Browser app_browser, thread_browsers::ThreadBrowsers thread_browsers,
                                 browser_view::BrowserViews views, fs::path data_dir, std::string app_version,
                                 runtime::Runtime& runtime, AgentServicesOptions options)
    : state_(std::make_shared<State>(std::move(registry), std::move(helpers), std::move(devices),
                                     std::move(app_browser), std::move(thread_browsers), std::move(views),
                                     std::move(data_dir), std::move(app_version), runtime, std::move(options))) {}

// Looks the instance's program up in the login shell unless its path is known (given, or
// remembered under its id), and has the registry remember what is found. Each login shell is
// registered as a helper while it runs and passed on to `on_spawn`.
awaitable<AgentInstance> SessionLauncher::resolved_instance(AgentInstance instance, SpawnCallback on_spawn) const {
  if (instance.executable) co_return instance;
  const std::string program = instances::program(instance);
  if (program.empty()) co_return instance;
  if (auto known = state_->registry.remembered_program(instance.id)) {
    instance.executable = std::move(*known);
    co_return instance;
  }
  auto resolve = state_->options.resolve_executable ? state_->options.resolve_executable : login_shell_lookup;
  std::optional<std::string> found;
  {
    HelperRun shell(state_->helpers);
    SpawnCallback recorded = shell.recorder(std::move(on_spawn));
    found = co_await resolve(program, std::move(recorded));
  }
  if (!found) co_return instance;
  state_->registry.remember_program(instance.id, *found);
  instance.executable = std::move(*found);
  co_return instance;
}

std::optional<std::vector<model::ModelDescriptor>> SessionLauncher::last_models(std::string_view instance_id) const {
  std::lock_guard lock(state_->model_cache_mutex);
  if (auto it = state_->model_cache.find(instance_id); it != state_->model_cache.end()) return it->second;
  return std::nullopt;
}

}  // namespace agent::services
