/*
 * Turns server declarations into the forms each agent program reads: an ACP JSON object and Codex
 * "-c" texts for one spec, and a Claude config document for several. The ACP and Claude forms are
 * built as boost::json objects, while the Codex texts are joined by hand with json::Writer
 * escaping every value.
 */
#include "agent/browser/mcp_server.hpp"

#include "base/text.hpp"
#include "model/json/codec.hpp"
#include "model/json/writer.hpp"

namespace agent::browser {

namespace {

// Used only in the Codex overrides; the other forms carry no time-out.
constexpr int codex_startup_timeout_seconds = 30;

boost::json::array string_array(const std::vector<std::string>& texts) {
  boost::json::array out;
  out.reserve(texts.size());
  for (const auto& text : texts) out.emplace_back(text);
  return out;
}

// A path as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path) { return base::lossy_utf8(path.native()); }

void append_json_string(std::string& out, std::string_view text) {
  json::Writer w(out);
  w.string(text);
}

}  // namespace

McpServerSpec McpServerSpec::with_workspace(const std::filesystem::path& workspace) const {
  McpServerSpec copy = *this;
  // Only the server named "browser" gains the argument; the path is made valid UTF-8 so it can go
  // into JSON.
  if (copy.name == "browser") copy.args.push_back("--workspace=" + path_text(workspace));
  return copy;
}

boost::json::value McpServerSpec::acp_value() const {
  boost::json::array variables;
  variables.reserve(env.size());
  // The environment becomes a list, keeping order and repeated names, unlike the Claude form.
  for (const auto& [key, value] : env) variables.emplace_back(boost::json::object{{"name", key}, {"value", value}});
  // Built in ascending key order, so that it is written so whatever writer sends it.
  boost::json::object out;
  out["args"] = string_array(args);
  out["command"] = command;
  out["env"] = std::move(variables);
  out["name"] = name;
  return out;
}

std::vector<std::string> McpServerSpec::codex_overrides() const {
  // For "browser" every text starts "mcp_servers.browser.", as in
  // mcp_servers.browser.command="node".
  const std::string prefix = "mcp_servers." + name + ".";

  std::string command_text = prefix + "command=";
  append_json_string(command_text, command);

  std::string args_text = prefix + "args=";
  {
    json::Writer w(args_text);
    w.begin_array();
    for (const auto& arg : args) w.string(arg);
    w.end_array();
  }

  // Written as an inline table whose keys are quoted JSON strings: env={"DO_NOT_TRACK" = "1"}.
  std::string env_text = prefix + "env={";
  bool first = true;
  for (const auto& [key, value] : env) {
    if (!first) env_text += ", ";
    first = false;
    append_json_string(env_text, key);
    env_text += " = ";
    append_json_string(env_text, value);
  }
  env_text += '}';

  return {std::move(command_text), std::move(args_text), std::move(env_text),
          prefix + "startup_timeout_sec=" + std::to_string(codex_startup_timeout_seconds)};
}

std::string claude_mcp_config(const std::vector<McpServerSpec>& servers) {
  boost::json::object by_name;
  for (const auto& server : servers) {
    boost::json::object variables;
    // A repeated key overwrites the earlier value, as does a repeated server name below.
    for (const auto& [key, value] : server.env) variables[key] = value;
    by_name[server.name] = boost::json::object{{"type", "stdio"},
                                               {"command", server.command},
                                               {"args", string_array(server.args)},
                                               {"env", std::move(variables)}};
  }
  // Keys are sorted when written, whatever order the objects were built in.
  return json::write_sorted(boost::json::object{{"mcpServers", std::move(by_name)}});
}

}  // namespace agent::browser
