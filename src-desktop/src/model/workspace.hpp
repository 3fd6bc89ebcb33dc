#pragma once

// The workspace side of the command boundary: terminal sessions and their output, a project's run
// command and its detected iOS project, what agents and listening processes are doing in the
// worktrees, the external editors a folder opens in, the browser pane's rectangle and the trust
// given to an outside link. Terminal, iOS-project and activity answers are only written; the run
// profile, agent activity records, editors, pane bounds, terminal tools and link trust are also
// read.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/json/fwd.hpp>

#include "model/json/declare.hpp"

namespace model {

// One terminal session.
struct TerminalInfo {
  std::string id;     // "<start ms>-<counter>"
  std::string path;   // the worktree it belongs to
  std::string shell;  // the shell program's path, "Claude Code" or "Codex", or a run's label
  std::optional<std::uint32_t> pid;
  std::uint64_t started_at = 0;  // milliseconds since the epoch
  bool exited = false;
  std::optional<std::uint32_t> exit_code;

  bool operator==(const TerminalInfo&) const = default;
};

// The agent tool a terminal starts instead of a plain shell.
enum class TerminalTool : std::uint8_t { claude, codex };

// Output read from a terminal.
struct TerminalOutput {
  TerminalInfo terminal;
  std::string bytes;  // standard Base64 with padding
  std::uint64_t next_offset = 0;
  // The offset asked for lay outside the output still held; reading started at the nearest one.
  bool truncated = false;
  bool io_error = false;

  bool operator==(const TerminalOutput&) const = default;
};

// A project's run command; written as {} without one.
struct RunProfile {
  std::optional<std::string> run;

  bool operator==(const RunProfile&) const = default;
};

enum class IosProjectKind : std::uint8_t { expo, workspace, project };

// The iOS project found in a worktree.
struct IosProject {
  IosProjectKind kind = IosProjectKind::project;
  std::string path;
  std::string scheme;
  std::optional<std::string> bundle_id;

  bool operator==(const IosProject&) const = default;
};

// What an agent session is doing.
enum class AgentPhase : std::uint8_t { working, waiting, idle, error, ended };

// One agent session seen in a workspace; read from activity records that other programs write.
struct AgentActivity {
  std::string session_id;
  std::string provider;
  std::string worktree_path;
  AgentPhase phase = AgentPhase::idle;
  std::uint64_t observed_at = 0;  // milliseconds since the epoch; lists are newest first

  bool operator==(const AgentActivity&) const = default;
};

// A process listening on a TCP port from inside a worktree.
struct Listener {
  std::string worktree_path;
  std::uint32_t pid = 0;
  std::string name;
  std::uint16_t port = 0;

  bool operator==(const Listener&) const = default;
};

// How complete a workspace snapshot is.
enum class ActivityStatus : std::uint8_t { available, partial, unavailable, unsupported };

struct WorkspaceActivity {
  std::uint64_t observed_at = 0;  // when the snapshot was taken, milliseconds since the epoch
  ActivityStatus status = ActivityStatus::available;
  std::vector<Listener> listeners;  // by process id, then port
  std::vector<AgentActivity> agents;

  bool operator==(const WorkspaceActivity&) const = default;
};

// An editor a folder can be opened in.
enum class ExternalEditor : std::uint8_t { vs_code, vs_code_insiders, cursor, windsurf, zed, file_manager };

// The browser pane's rectangle in the main window; x and y are its top-left corner.
struct BrowserPaneBounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  bool operator==(const BrowserPaneBounds&) const = default;
};

// What to do with an outside link: open it this once, or trust its host from now on and open it.
enum class LinkTrust : std::uint8_t { once, always };

std::string to_json(const TerminalInfo& value);
boost::json::value to_json_value(const std::vector<TerminalInfo>& value);
std::string to_json(TerminalTool value);
std::string to_json(const TerminalOutput& value);
boost::json::value to_json_value(const std::optional<TerminalOutput>& value);
std::string to_json(const RunProfile& value);
boost::json::value to_json_value(const RunProfile& value);
std::string to_json(const IosProject& value);
boost::json::value to_json_value(const std::optional<IosProject>& value);
std::string to_json(AgentPhase value);
std::string to_json(const AgentActivity& value);
std::string to_json(const Listener& value);
std::string to_json(const WorkspaceActivity& value);
boost::json::value to_json_value(const WorkspaceActivity& value);
std::string to_json(ExternalEditor value);
boost::json::value to_json_value(const std::vector<ExternalEditor>& value);
std::string to_json(const BrowserPaneBounds& value);
std::string to_json(LinkTrust value);

std::expected<TerminalTool, json::Error> read_terminal_tool(std::string_view text);
std::expected<RunProfile, json::Error> read_run_profile(std::string_view text);
std::expected<AgentActivity, json::Error> read_agent_activity(std::string_view text);
std::expected<ExternalEditor, json::Error> read_external_editor(std::string_view text);
std::expected<BrowserPaneBounds, json::Error> read_browser_pane_bounds(std::string_view text);
std::expected<LinkTrust, json::Error> read_link_trust(std::string_view text);

}  // namespace model

// Read and written out of line: the tables live in workspace_codec.hpp, the reader and
// writer are built once, in workspace.cpp.
JSON_CODEC(model::TerminalInfo, record, "TerminalInfo");
JSON_CODEC(model::TerminalTool, enumeration, "TerminalTool");
JSON_CODEC(model::TerminalOutput, record, "TerminalOutput");
JSON_CODEC(model::RunProfile, record, "RunProfile");
JSON_CODEC(model::IosProjectKind, enumeration, "IosProjectKind");
JSON_CODEC(model::IosProject, record, "IosProject");
JSON_CODEC(model::AgentPhase, enumeration, "AgentPhase");
JSON_CODEC(model::AgentActivity, record, "AgentActivity");
JSON_CODEC(model::Listener, record, "Listener");
JSON_CODEC(model::ActivityStatus, enumeration, "ActivityStatus");
JSON_CODEC(model::WorkspaceActivity, record, "WorkspaceActivity");
JSON_CODEC(model::ExternalEditor, enumeration, "ExternalEditor");
JSON_CODEC(model::BrowserPaneBounds, record, "BrowserPaneBounds");
JSON_CODEC(model::LinkTrust, enumeration, "LinkTrust");

