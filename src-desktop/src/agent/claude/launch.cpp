/*
 * Builds the plain values the session hands the program: the argument list for a new or resumed
 * session, the compact tool-server configuration document, the content blocks and envelope of a
 * user line, the standing-context wrapper, and the account status read from the initialize answer.
 * Each function works only on its arguments and returns a fresh value, with no shared state and no
 * required call order.
 */
#include "agent/claude/launch.hpp"

#include <map>
#include <utility>

#include "agent/adapter/shown_text.hpp"
#include "agent/attachments/attachments.hpp"
#include "base/lenient_json.hpp"

namespace agent::claude {

namespace lenient = base::lenient;

// Maps each runtime mode to one permission-mode name. The trailing return covers a value outside
// the listed enumerators, which falls back to the approval-required name.
std::string_view mode_name(model::RuntimeMode mode) {
  switch (mode) {
    case model::RuntimeMode::approval_required: return "default";
    case model::RuntimeMode::auto_accept_edits: return "acceptEdits";
    case model::RuntimeMode::auto_: return "auto";
    case model::RuntimeMode::full_access: return "bypassPermissions";
  }
  return "default";
}

// The fixed flags come first. Optional pairs follow in a set order: model, effort, then resume or
// session id, then the config path and the extra directory. Example: auto mode with a model "m"
// and no resume id ends "--permission-mode", "auto", "--allow-dangerously-skip-permissions",
// "--model", "m", "--session-id", then the session id.
std::vector<std::string> launch_args(const LaunchOptions& o) {
  std::vector<std::string> args{"-p",
                                "--output-format",
                                "stream-json",
                                "--input-format",
                                "stream-json",
                                "--verbose",
                                "--include-partial-messages",
                                "--replay-user-messages",
                                "--permission-prompt-tool",
                                "stdio",
                                "--permission-mode",
                                std::string(mode_name(o.mode)),
                                // Whatever the mode, so that a later switch to full access works in place.
                                "--allow-dangerously-skip-permissions"};
  // An empty model name leaves the model to the program.
  if (!o.selection.model.empty()) {
    args.push_back("--model");
    args.push_back(o.selection.model);
  }
  // Effort is the only option of the selection passed on the command line; other options are not
  // used here.
  if (auto effort = o.selection.options.find("effort"); effort != o.selection.options.end()) {
    args.push_back("--effort");
    args.push_back(effort->second);
  }
  // A resume id takes precedence, and session_id is then not passed at all.
  if (o.resume_id) {
    args.push_back("--resume");
    args.push_back(*o.resume_id);
  } else {
    args.push_back("--session-id");
    args.push_back(o.session_id);
  }
  if (o.mcp_config) {
    args.push_back("--mcp-config");
    args.push_back(attachments::path_text(*o.mcp_config));
  }
  if (o.add_dir) {
    args.push_back("--add-dir");
    args.push_back(attachments::path_text(*o.add_dir));
  }
  return args;
}

std::string mcp_config_text(const std::vector<browser::McpServerSpec>& servers) {
  boost::json::object by_name;
  for (const auto& server : servers) {
    boost::json::array args;
    for (const auto& a : server.args) args.emplace_back(a);
    boost::json::object env;
    for (const auto& [name, value] : server.env) env[name] = value;
    by_name[server.name] = boost::json::object{
        {"type", "stdio"}, {"command", server.command}, {"args", std::move(args)}, {"env", std::move(env)}};
  }
  return adapter::compact(boost::json::object{{"mcpServers", std::move(by_name)}});
}

boost::json::array user_content(std::string_view text, const std::vector<attachments::TurnImage>& images) {
  boost::json::array blocks;
  for (const auto& image : images) {
    // An image attachment with no media type is labelled image/png.
    blocks.push_back(boost::json::object{
        {"type", "image"},
        {"source", boost::json::object{{"type", "base64"},
                                       {"media_type", image.attachment.media_type.value_or("image/png")},
                                       {"data", image.data}}},
    });
  }
  // With no images and empty text the result is an empty array.
  if (!text.empty()) blocks.push_back(boost::json::object{{"type", "text"}, {"text", text}});
  return blocks;
}

// The uuid member is set only when one is given. parent_tool_use_id is always written as JSON
// null.
boost::json::object user_line(boost::json::array content, std::string_view session_id,
                              std::optional<std::string_view> uuid) {
  boost::json::object line{{"type", "user"}};
  if (uuid) line["uuid"] = *uuid;
  line["message"] = boost::json::object{{"role", "user"}, {"content", std::move(content)}};
  line["parent_tool_use_id"] = nullptr;
  line["session_id"] = session_id;
  return line;
}

std::string standing_context_block(std::string_view context) {
  std::string out = "<vantrel_context>\n";
  out.append(context);
  out += "\n</vantrel_context>";
  return out;
}

// The label is the first text found among subscriptionType, plan and organizationName of the
// account member. The state depends only on account being an object, even when no label is found.
// Example: {"account":{"plan":"pro"}} gives label "pro" and authenticated; {} gives no label and
// unknown. Email is never set.
AccountStatus account_status(const boost::json::value& answer) {
  const auto* account = lenient::member(&answer, "account");
  AccountStatus status;
  for (std::string_view key : {"subscriptionType", "plan", "organizationName"}) {
    if (auto label = lenient::text(lenient::member(account, key))) {
      status.label = std::move(label);
      break;
    }
  }
  status.state = account != nullptr && account->is_object() ? model::AgentAuthState::authenticated
                                                             : model::AgentAuthState::unknown;
  return status;
}

}  // namespace agent::claude
