#pragma once

// What the Claude Code program is started with and what the session writes to it, as plain values:
// the argument list, the MCP configuration document, the content of a user line, the control lines
// and the account status read from the "initialize" answer. The session (session.hpp) sends them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "agent/browser/mcp_server.hpp"
#include "agent/model/instance.hpp"
#include "agent/model/models.hpp"

namespace agent::attachments {
struct TurnImage;
}

namespace agent::claude {

// The program's name for a permission mode ("default", "acceptEdits", "auto", "bypassPermissions").
std::string_view mode_name(model::RuntimeMode mode);

struct LaunchOptions {
  model::RuntimeMode mode = model::RuntimeMode::approval_required;
  model::ModelSelection selection;
  std::optional<std::string> resume_id;  // resume this conversation; else start `session_id`
  std::string session_id;
  // The path of the MCP configuration file; the document itself never goes on the command line,
  // which every user of the machine can read, because the servers' environment holds tokens.
  std::optional<std::filesystem::path> mcp_config;
  std::optional<std::filesystem::path> add_dir;
};

std::vector<std::string> launch_args(const LaunchOptions& options);

// {"mcpServers": {name: {"type": "stdio", "command", "args", "env"}}} in compact text with sorted
// members; a later server or variable of the same name replaces an earlier one.
std::string mcp_config_text(const std::vector<browser::McpServerSpec>& servers);

// The content blocks of a user line: the images (Base64) first, then the text when it is not empty.
boost::json::array user_content(std::string_view text, const std::vector<attachments::TurnImage>& images);

// A user line; `uuid` only for a steer message, whose echo the translator matches by it.
boost::json::object user_line(boost::json::array content, std::string_view session_id,
                              std::optional<std::string_view> uuid = std::nullopt);

// The standing context as the block placed first in every user line of a resumed session.
std::string standing_context_block(std::string_view context);

struct AccountStatus {
  std::optional<std::string> label;  // the plan or organisation
  std::optional<std::string> email;  // the program does not report it
  model::AgentAuthState state = model::AgentAuthState::unknown;
  bool operator==(const AccountStatus&) const = default;
};

AccountStatus account_status(const boost::json::value& initialize_answer);

}  // namespace agent::claude
