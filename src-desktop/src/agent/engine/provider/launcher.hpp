#pragma once

// What the provider runtime needs of the agent services below it: launching a chat thread's agent
// session, the adapter kind of a configured agent instance, the thread's agent browser, and the
// pull-request target note sent with every turn. The agent services implement it; tests implement
// it over the adapters' own starts.
//
// launch_for_engine calls the request's kill-handle callback once, as soon as the agent process
// exists and before its opening exchange, so that a stop arriving during a slow start can end the
// process. The runtime never holds one of its locks while it calls into the launcher.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/error/error.hpp"
#include "agent/adapter/harness.hpp"
#include "agent/adapter/output.hpp"
#include "agent/jsonrpc/connection.hpp"
#include "agent/model/instance.hpp"
#include "agent/model/models.hpp"
#include "agent/model/vocabulary.hpp"

namespace agent::engine::provider {

struct LaunchRequest {
  std::string thread_id;
  std::string instance_id;
  std::filesystem::path worktree;
  // Called once with the launched process's kill handle.
  std::function<void(jsonrpc::KillHandle)> on_kill_handle;
  model::ModelSelection selection;
  std::optional<model::ResumeCursor> resume;
  model::RuntimeMode mode = model::RuntimeMode::approval_required;
};

struct Launched {
  adapter::Harness harness;
  adapter::OutputReceiver output;
  std::string native_id;  // the provider conversation's own id
  bool resumed = false;   // the conversation named by the request's cursor was continued
  // Why the thread's agent browser did not start; the session runs without it.
  std::optional<std::string> browser_notice;
  // ACP: whether the agent takes messages during a turn (fixed for the session from its instance).
  // Claude and Codex always do.
  bool steers_live = false;
};

class Launcher {
 public:
  virtual ~Launcher() = default;

  // Starts the session, or answers the failure's text ("The app is closing.", the start's error).
  virtual boost::asio::awaitable<std::expected<Launched, AgentError>> launch_for_engine(LaunchRequest request) = 0;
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
