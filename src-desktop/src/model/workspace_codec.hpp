/*
 * Specializes json::Record and json::Enum for the workspace model types. Each Record gives a type
 * name and a tuple of json::field entries. Each entry pairs a camelCase JSON key with a member
 * pointer, and some also carry an option, json::nullable or json::omit_absent. Each Enum gives a
 * type name and a fixed-size array of lower-case words. The tables hold no code of their own: what
 * the keys, options and words do is decided by the json templates that read them.
 */
#pragma once

// The JSON tables of workspace.hpp's records: their keys in order, presence rules, spellings and
// tags. Only workspace.cpp, which builds their readers and writers, and the tests that look at the
// tables include this; every other unit reads and writes these records through the codecs
// workspace.hpp declares.

#include "model/workspace.hpp"
#include "model/json/declare.hpp"

// JSON keys are camelCase while members are snake_case, so startedAt names started_at and exitCode
// names exit_code; only pid and exitCode carry json::nullable.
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

// The array's size is spelled out: an extra word fails to compile, and a missing one would leave
// an empty string_view in the last slot, so adding a word means raising the size as well.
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

// The only field, "run", is, with IosProject's bundleId, one of just two entries in this file
// marked json::omit_absent.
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

// phase is typed by the AgentPhase table above; worktreePath is spelled the same way in Listener,
// the other record keyed by a worktree path.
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

// Words are lower-case with hyphens, so "vs-code-insiders" is one word of the six; the initializer
// is split over two lines only for width.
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
