#pragma once

// The agent services as the provider runtime's launcher: a chat thread's session is launched by
// the session launcher, an instance's adapter kind comes from the instance registry, and the
// thread's browser and the pull request target block are the session launcher's again.
//
// The launcher interface belongs to the runtime and the services sit one layer below it, so the
// adapter between them lives here, where the application wires both together.

#include "agent/engine/provider/launcher.hpp"
#include "agent/error/error.hpp"
#include "agent/services/instance_registry.hpp"
#include "agent/services/session_launcher.hpp"

namespace agent::engine::host {

class ServicesLauncher final : public provider::Launcher {
 public:
  ServicesLauncher(services::InstanceRegistry registry, services::SessionLauncher launcher)
      : registry_(std::move(registry)), launcher_(std::move(launcher)) {}

  boost::asio::awaitable<std::expected<adapter::Launched, AgentError>> launch_for_engine(
      adapter::LaunchRequest request) override;
  std::optional<model::AgentHarness> harness_of(std::string_view instance_id) override;
  boost::asio::awaitable<void> stop_thread_browser(std::string thread_id) override;
  boost::asio::awaitable<std::optional<std::string>> request_target_context(std::filesystem::path worktree) override;

 private:
  services::InstanceRegistry registry_;
  services::SessionLauncher launcher_;
};

}  // namespace agent::engine::host
