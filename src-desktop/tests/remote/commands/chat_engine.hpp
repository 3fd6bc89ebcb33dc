#pragma once

// A real chat engine in a remote routing fixture's application state: the agent services and the
// chat facade over the fixture's data folder (lock file, SQLite file), as start-up installs them.
// Threads are made through the facade; no agent program runs. Declare it after the Routing it
// serves: it stops the agent sessions and quiets the runtime before the Routing goes.

#include <filesystem>
#include <memory>
#include <string>

#include "agent/engine/contract/fwd.hpp"
#include "remote/commands/routing_fixture.hpp"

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

 private:
  Routing& routing_;
  std::unique_ptr<agent::services::AgentServices> agents_;
};

}  // namespace remote_test
