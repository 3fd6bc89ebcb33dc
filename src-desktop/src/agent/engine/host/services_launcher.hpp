#pragma once

// The agent services as the provider runtime's launcher: a chat thread's session is launched by
// the services, and the runtime's other questions (an instance's adapter kind, the thread's
// browser, the pull request target block) are answered by them too.
//
// The launcher interface belongs to the runtime and the services sit one layer below it, so the
// adapter between them lives here, where the application wires both together.

#include "agent/engine/provider/launcher.hpp"
#include "agent/error/error.hpp"
#include "agent/services/agents.hpp"

namespace agent::engine::host {

class ServicesLauncher final : public provider::Launcher {
 public:
  explicit ServicesLauncher(services::Agents agents) : agents_(std::move(agents)) {}

  boost::asio::awaitable<std::expected<adapter::Launched, AgentError>> launch_for_engine(
      adapter::LaunchRequest request) override;
  std::optional<model::AgentHarness> harness_of(std::string_view instance_id) override;
  boost::asio::awaitable<void> stop_thread_browser(std::string thread_id) override;
  boost::asio::awaitable<std::optional<std::string>> request_target_context(std::filesystem::path worktree) override;

 private:
  services::Agents agents_;
};

}  // namespace agent::engine::host
