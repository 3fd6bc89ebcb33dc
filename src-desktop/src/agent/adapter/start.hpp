#pragma once

// What the three adapters' session starts take and give back, and what a turn and a steer carry.
// The agent services prepare a StartSpec (the resolved program, environment, guidance, tool
// servers); each adapter's start spawns the program through the JSON-RPC connection and performs
// its opening exchange; the provider runtime keeps the started session inside a Harness.

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "agent/adapter/output.hpp"
#include "agent/attachments/attachments.hpp"
#include "agent/browser/mcp_server.hpp"
#include "agent/jsonrpc/connection.hpp"
#include "agent/model/instance.hpp"
#include "agent/model/models.hpp"
#include "agent/model/vocabulary.hpp"
#include "base/clock.hpp"

namespace agent::adapter {

struct StartSpec {
  boost::asio::any_io_executor executor;
  model::AgentInstance instance;  // harness, display name, ACP command
  // The resolved program (Claude, Codex); for ACP the instance's executable or acp_command holds it
  // and this may be empty.
  std::string program;
  std::filesystem::path worktree;
  std::vector<std::pair<std::string, std::string>> env_set;  // CLAUDE_CONFIG_DIR / CODEX_HOME
  std::vector<std::string> env_remove;                       // the six git variables
  model::RuntimeMode mode = model::RuntimeMode::approval_required;
  model::ModelSelection selection;
  std::optional<model::ResumeCursor> resume;
  std::string guidance;  // the standing context; empty when none
  std::vector<browser::McpServerSpec> mcp_servers;
  std::optional<std::filesystem::path> attachment_dir;  // Claude's --add-dir
  // A private (0700) folder for files that must not reach an argv, such as Claude's MCP
  // configuration (whose servers' environment holds tokens); the session removes its own files.
  std::filesystem::path private_dir;
  std::string app_version;  // ACP's clientInfo
  bool steers_live = false;  // ACP: the agent takes messages during a turn
  // Called once with the connection's kill handle right after the spawn, before the first
  // request, so that a stop arriving during the start can end the process.
  std::function<void(jsonrpc::KillHandle)> on_spawn;
  jsonrpc::ConnectionTimings timings;
  // Where the agent process's owner marker goes while it runs (jsonrpc::SpawnSpec); empty: none.
  std::filesystem::path marker_dir;
  // Dates what the agent reports without a time of its own; must outlive the session.
  const base::Clock& clock = base::SystemClock::instance();
};

template <class Session>
struct Started {
  std::shared_ptr<Session> session;
  OutputReceiver output;
  model::ResumeCursor cursor;       // the native id of the provider conversation and its data
  model::ModelSelection selection;  // the effective selection
  bool resumed = false;             // the conversation named by the setup's cursor was resumed
};

// One turn as the harness sends it.
struct TurnInput {
  std::string text;     // the user's turn as provider input
  std::string context;  // extra context placed before the request; may be empty
  std::vector<attachments::TurnImage> images;
  model::ModelSelection selection;
  model::RuntimeMode mode = model::RuntimeMode::approval_required;
};

namespace steer {
struct Steered {
  std::string turn_id;
};
struct Refused {
  std::string text;
};
struct Unconfirmed {
  std::string text;
};
}  // namespace steer

using SteerOutcome = std::variant<steer::Steered, steer::Refused, steer::Unconfirmed>;

}  // namespace agent::adapter
