/*
 * Builds the JSON codecs for the workspace types and exposes them through typed functions. Writers
 * come as to_json for text and as to_json_value for embedding in a larger reply, and some take a
 * whole list or an optional. Readers take text and return either the value or a json::Error.
 */
#include "model/workspace.hpp"

#include "model/workspace_codec.hpp"
#include "model/json/codec.hpp"

// The readers and writers workspace.hpp declares.
JSON_CODEC_BUILD(model::TerminalInfo);
JSON_CODEC_BUILD(model::TerminalTool);
JSON_CODEC_BUILD(model::TerminalOutput);
JSON_CODEC_BUILD(model::RunProfile);
// Built for IosProject, which nests it. ActivityStatus below serves WorkspaceActivity in the same
// way.
JSON_CODEC_BUILD(model::IosProjectKind);
JSON_CODEC_BUILD(model::IosProject);
JSON_CODEC_BUILD(model::AgentPhase);
JSON_CODEC_BUILD(model::AgentActivity);
JSON_CODEC_BUILD(model::Listener);
JSON_CODEC_BUILD(model::ActivityStatus);
JSON_CODEC_BUILD(model::WorkspaceActivity);
JSON_CODEC_BUILD(model::ExternalEditor);
JSON_CODEC_BUILD(model::BrowserPaneBounds);
JSON_CODEC_BUILD(model::LinkTrust);

namespace model {

std::string to_json(const TerminalInfo& value) { return json::write(value); }
// Takes the whole vector, so a list of sessions is written as one JSON array.
boost::json::value to_json_value(const std::vector<TerminalInfo>& value) { return json::to_value(value); }
std::string to_json(TerminalTool value) { return json::write(value); }
std::string to_json(const TerminalOutput& value) { return json::write(value); }
// Takes the optional itself, so an absent output and a present one go through the same writer.
boost::json::value to_json_value(const std::optional<TerminalOutput>& value) { return json::to_value(value); }
std::string to_json(const RunProfile& value) { return json::write(value); }
boost::json::value to_json_value(const RunProfile& value) { return json::to_value(value); }
std::string to_json(const IosProject& value) { return json::write(value); }
boost::json::value to_json_value(const std::optional<IosProject>& value) { return json::to_value(value); }
std::string to_json(AgentPhase value) { return json::write(value); }
std::string to_json(const AgentActivity& value) { return json::write(value); }
std::string to_json(const Listener& value) { return json::write(value); }
std::string to_json(const WorkspaceActivity& value) { return json::write(value); }
boost::json::value to_json_value(const WorkspaceActivity& value) { return json::to_value(value); }
std::string to_json(ExternalEditor value) { return json::write(value); }
// Writes the editors as one array, in the vector's order.
boost::json::value to_json_value(const std::vector<ExternalEditor>& value) { return json::to_value(value); }
std::string to_json(const BrowserPaneBounds& value) { return json::write(value); }
std::string to_json(LinkTrust value) { return json::write(value); }

// Each reader below returns the value or a json::Error in the expected. A caller can therefore
// drop one malformed record, such as an agent activity, and keep the rest.
std::expected<TerminalTool, json::Error> read_terminal_tool(std::string_view text) {
  return json::read<TerminalTool>(text);
}
std::expected<RunProfile, json::Error> read_run_profile(std::string_view text) { return json::read<RunProfile>(text); }
std::expected<AgentActivity, json::Error> read_agent_activity(std::string_view text) {
  return json::read<AgentActivity>(text);
}
std::expected<ExternalEditor, json::Error> read_external_editor(std::string_view text) {
  return json::read<ExternalEditor>(text);
}
std::expected<BrowserPaneBounds, json::Error> read_browser_pane_bounds(std::string_view text) {
  return json::read<BrowserPaneBounds>(text);
}
std::expected<LinkTrust, json::Error> read_link_trust(std::string_view text) { return json::read<LinkTrust>(text); }

}  // namespace model
