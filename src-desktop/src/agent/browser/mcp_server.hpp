#pragma once

// One MCP server that an agent session is told to start (the links server, the agent browser's
// tools, the device tools), and its forms for each agent program: an entry of Claude's
// "--mcp-config" document, an element of ACP's "mcpServers", Codex "-c" overrides.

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

  // One element of ACP's "mcpServers", sent unchanged in session/new and session/load.
  boost::json::value acp_value() const;
  // "mcp_servers.{name}.{key}={value}" texts for Codex's "-c" options.
  std::vector<std::string> codex_overrides() const;
};

}  // namespace agent::browser
