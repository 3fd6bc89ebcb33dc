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

template <>
struct json::Record<model::TerminalInfo> {
  using T = model::TerminalInfo;
  static constexpr std::string_view name = "TerminalInfo";
  static constexpr auto fields = std::tuple{
      json::field("id", &T::id),
      json::field("path", &T::path),
      json::field("shell", &T::shell),
      json::field("pid", &T::pid, json::nullable),
      json::field("startedAt", &T::started_at),
      json::field("exited", &T::exited),
      json::field("exitCode", &T::exit_code, json::nullable),
  };
};

template <>
struct json::Enum<model::TerminalTool> {
  static constexpr std::string_view name = "TerminalTool";
  static constexpr std::array<std::string_view, 2> words{"claude", "codex"};
};

template <>
struct json::Record<model::TerminalOutput> {
  using T = model::TerminalOutput;
  static constexpr std::string_view name = "TerminalOutput";
  static constexpr auto fields = std::tuple{
      json::field("terminal", &T::terminal),
      json::field("bytes", &T::bytes),
      json::field("nextOffset", &T::next_offset),
      json::field("truncated", &T::truncated),
      json::field("ioError", &T::io_error),
  };
};

template <>
struct json::Record<model::RunProfile> {
  using T = model::RunProfile;
  static constexpr std::string_view name = "RunProfile";
  static constexpr auto fields = std::tuple{json::field("run", &T::run, json::omit_absent)};
};

template <>
struct json::Enum<model::IosProjectKind> {
  static constexpr std::string_view name = "IosProjectKind";
  static constexpr std::array<std::string_view, 3> words{"expo", "workspace", "project"};
};

template <>
struct json::Record<model::IosProject> {
  using T = model::IosProject;
  static constexpr std::string_view name = "IosProject";
  static constexpr auto fields = std::tuple{
      json::field("kind", &T::kind),
      json::field("path", &T::path),
      json::field("scheme", &T::scheme),
      json::field("bundleId", &T::bundle_id, json::omit_absent),
  };
};

template <>
struct json::Enum<model::AgentPhase> {
  static constexpr std::string_view name = "AgentPhase";
  static constexpr std::array<std::string_view, 5> words{"working", "waiting", "idle", "error", "ended"};
};

template <>
struct json::Record<model::AgentActivity> {
  using T = model::AgentActivity;
  static constexpr std::string_view name = "AgentActivity";
  static constexpr auto fields = std::tuple{
      json::field("sessionId", &T::session_id),
      json::field("provider", &T::provider),
      json::field("worktreePath", &T::worktree_path),
      json::field("phase", &T::phase),
      json::field("observedAt", &T::observed_at),
  };
};

template <>
struct json::Record<model::Listener> {
  using T = model::Listener;
  static constexpr std::string_view name = "Listener";
  static constexpr auto fields = std::tuple{
      json::field("worktreePath", &T::worktree_path),
      json::field("pid", &T::pid),
      json::field("name", &T::name),
      json::field("port", &T::port),
  };
};

template <>
struct json::Enum<model::ActivityStatus> {
  static constexpr std::string_view name = "ActivityStatus";
  static constexpr std::array<std::string_view, 4> words{"available", "partial", "unavailable", "unsupported"};
};

template <>
struct json::Record<model::WorkspaceActivity> {
  using T = model::WorkspaceActivity;
  static constexpr std::string_view name = "WorkspaceActivity";
  static constexpr auto fields = std::tuple{
      json::field("observedAt", &T::observed_at),
      json::field("status", &T::status),
      json::field("listeners", &T::listeners),
      json::field("agents", &T::agents),
  };
};

template <>
struct json::Enum<model::ExternalEditor> {
  static constexpr std::string_view name = "ExternalEditor";
  static constexpr std::array<std::string_view, 6> words{"vs-code", "vs-code-insiders", "cursor",
                                                         "windsurf", "zed",              "file-manager"};
};

template <>
struct json::Record<model::BrowserPaneBounds> {
  using T = model::BrowserPaneBounds;
  static constexpr std::string_view name = "BrowserPaneBounds";
  static constexpr auto fields = std::tuple{
      json::field("x", &T::x),
      json::field("y", &T::y),
      json::field("width", &T::width),
      json::field("height", &T::height),
  };
};

template <>
struct json::Enum<model::LinkTrust> {
  static constexpr std::string_view name = "LinkTrust";
  static constexpr std::array<std::string_view, 2> words{"once", "always"};
};
