#pragma once

// The agent services as the provider runtime's launcher: a chat thread's session is launched by
// Agents::launch_for_engine, and the runtime's other questions (an instance's adapter kind, the
// thread's browser, the pull request target block) are answered by the facade.
//
// The launcher interface is the runtime's, a header-only abstract class; this adapter lives with
// the services so that the facade keeps its own result type (StartedHarness) and the runtime sees
// only its own (Launched).

#include <memory>

#include "agent/error/error.hpp"
#include "agent/engine/provider/launcher.hpp"
#include "agent/services/agents.hpp"

namespace agent::services {

class EngineLauncher final : public engine::provider::Launcher {
 public:
  explicit EngineLauncher(Agents agents) : agents_(std::move(agents)) {}

  boost::asio::awaitable<std::expected<engine::provider::Launched, AgentError>> launch_for_engine(
      engine::provider::LaunchRequest request) override;
  std::optional<model::AgentHarness> harness_of(std::string_view instance_id) override;
  boost::asio::awaitable<void> stop_thread_browser(std::string thread_id) override;
  boost::asio::awaitable<std::optional<std::string>> request_target_context(std::filesystem::path worktree) override;

 private:
  Agents agents_;
};

}  // namespace agent::services
