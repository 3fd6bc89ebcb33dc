#pragma once

// One MCP server that an agent session is told to start (the links server, the agent browser's
// tools, the device tools), and its forms for each agent program: an entry of Claude's
// "--mcp-config" document, an element of ACP's "mcpServers", Codex "-c" overrides.
//
// Every form carries the environment as given, and the Codex overrides end up on the app server's
// command line, where any local user can read them: a declaration never holds a secret in its
// environment, only the path of a private file that holds it.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

namespace agent::browser {

struct McpServerSpec {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // in order
  bool operator==(const McpServerSpec&) const = default;

  // A copy for a session in `workspace`: the browser tools ("browser") gain the argument
  // "--workspace=<folder>"; any other server is unchanged.
  McpServerSpec with_workspace(const std::filesystem::path& workspace) const;

  // One element of ACP's "mcpServers", sent unchanged in session/new and session/load: "args",
  // "command", "env" (a list of {"name", "value"}) and "name", in that order.
  boost::json::value acp_value() const;
  // "mcp_servers.{name}.{key}={value}" texts for Codex's "-c" options: command, args, env and a
  // start-up time-out of 30 seconds, values written as JSON.
  std::vector<std::string> codex_overrides() const;
};

// Claude Code's "--mcp-config" document, compact with keys sorted: {"mcpServers": {name: {"args",
// "command", "env" (an object), "type": "stdio"}}}. A repeated server or environment name keeps
// its last value.
std::string claude_mcp_config(const std::vector<McpServerSpec>& servers);

}  // namespace agent::browser
