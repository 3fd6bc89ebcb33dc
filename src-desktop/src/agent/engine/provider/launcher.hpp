#pragma once

// What the provider runtime needs of the agent services below it: launching a chat thread's agent
// session, the adapter kind of a configured agent instance, the thread's agent browser, and the
// pull-request target note sent with every turn. The agent services implement it; tests implement
// it over the adapters' own starts.
//
// The request and the started session are the adapter layer's records (agent/adapter/launch.hpp),
// whose kill-handle rule launch_for_engine keeps. The runtime never holds one of its locks while it
// calls into the launcher.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/error/error.hpp"
#include "agent/adapter/launch.hpp"
#include "agent/model/instance.hpp"

namespace agent::engine::provider {

class Launcher {
 public:
  virtual ~Launcher() = default;

  // Starts the session, or answers the failure's text ("The app is closing.", the start's error).
  virtual boost::asio::awaitable<std::expected<adapter::Launched, AgentError>> launch_for_engine(
      adapter::LaunchRequest request) = 0;
  // The adapter kind of the configured instance with this id; nothing when none is configured.
  virtual std::optional<model::AgentHarness> harness_of(std::string_view instance_id) = 0;
  // Stops the thread's agent browser if one runs; failures stay with the services.
  virtual boost::asio::awaitable<void> stop_thread_browser(std::string thread_id) = 0;
  // The pull-request target note for a turn in this worktree; nothing when it cannot be built (the
  // runtime then sends its fallback text).
  virtual boost::asio::awaitable<std::optional<std::string>> request_target_context(
      std::filesystem::path worktree) = 0;
};

}  // namespace agent::engine::provider
