/*
 * Builds the app-server command line: the subcommand first, then every server's override texts,
 * each after its own "-c" flag, in server order.
 */
#include "agent/codex/params.hpp"

namespace agent::codex {

std::vector<std::string> app_server_args(std::span<const browser::McpServerSpec> servers) {
  std::vector<std::string> args{"app-server"};
  for (const browser::McpServerSpec& server : servers) {
    for (std::string& text : server.codex_overrides()) {
      args.emplace_back("-c");
      args.push_back(std::move(text));
    }
  }
  return args;
}

}  // namespace agent::codex
