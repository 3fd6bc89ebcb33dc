#pragma once

// A real chat engine in a remote routing fixture's application state: the agent services and the
// chat facade over the fixture's data folder (lock file, SQLite file), as start-up installs them.
// Threads are made through the facade; the built-in "claude" instance can run the fake Claude of
// tests/support on a scenario. Declare it after the Routing it serves: it stops the agent sessions
// and quiets the runtime before the Routing goes.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/engine/contract/fwd.hpp"
#include "remote/commands/routing_fixture.hpp"
#include "support/fake_agent.hpp"

namespace agent::services {
struct AgentServices;
}

namespace remote_test {

class ChatEngine {
 public:
  explicit ChatEngine(Routing& routing);
  ~ChatEngine();
  ChatEngine(const ChatEngine&) = delete;
  ChatEngine& operator=(const ChatEngine&) = delete;

  // A thread of the built-in "claude" instance in the worktree; throws when refused.
  void create_thread(const std::filesystem::path& worktree, std::string thread_id);

  // From now on the "claude" instance runs the fake Claude on these steps (one JSON value a line).
  void use_claude(std::string_view steps);
  // The id of the thread's pending request, once one is there; throws when none comes.
  std::string pending_request(const std::string& thread_id);
  // Adds to the thread's last run a pending request of an agent's tool server that carries `url`.
  void add_elicitation(const std::string& thread_id, const std::string& request_id, std::optional<std::string> url);

 private:
  Routing& routing_;
  std::unique_ptr<agent::services::AgentServices> agents_;
  std::optional<fake_agent::Scenario> scenario_;
};

}  // namespace remote_test
