/*
 * Adapts the agent services to the provider runtime's launcher: launching, the thread browser and
 * the target context go to the session launcher unchanged, and harness_of reads the instance
 * registry.
 */
#include "agent/engine/host/services_launcher.hpp"

namespace agent::engine::host {

using boost::asio::awaitable;

awaitable<std::expected<adapter::Launched, AgentError>> ServicesLauncher::launch_for_engine(
    adapter::LaunchRequest request) {
  auto started = co_await launcher_.launch(std::move(request));
  co_return started;
}

std::optional<model::AgentHarness> ServicesLauncher::harness_of(std::string_view instance_id) {
  // An instance id the registry does not know gives nothing rather than an error.
  auto instance = registry_.instance(instance_id);
  if (!instance) return std::nullopt;
  return instance->harness;
}

awaitable<void> ServicesLauncher::stop_thread_browser(std::string thread_id) {
  co_await launcher_.stop_thread_browser(std::move(thread_id));
}

awaitable<std::optional<std::string>> ServicesLauncher::request_target_context(std::filesystem::path worktree) {
  auto block = co_await launcher_.request_target_context(std::move(worktree));
  co_return block;
}

}  // namespace agent::engine::host
