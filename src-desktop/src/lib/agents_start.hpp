#pragma once

// The agent side of the launch sequence, apart from the rest of setup because it alone compiles the
// agent services and the engine's session runtime: what an earlier run left of its agents is ended,
// the agent services open, and the chat engine opens over them and repairs unfinished work before
// any window exists.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "agent/engine/host/chat.hpp"
#include "forge/settings.hpp"
#include "shell/app.hpp"

namespace http {
class Client;
}

namespace agent::services {
struct AgentServices;
}

namespace run {

struct StartedAgents {
  std::shared_ptr<const agent::services::AgentServices> services;
  // The facade, or the text every chat command answers because it did not open; the application
  // still starts.
  std::expected<agent::engine::host::Chat, std::string> chat;
};

// `http` and `forges` are the shared client and forge settings, with which the links server's
// pull-request routes reach the forges.
StartedAgents start_agents(shell::App& app, const std::filesystem::path& data_dir,
                           std::shared_ptr<const http::Client> http, forge::Settings forges);

}  // namespace run
