/*
 * Implements the shared per-instance rules: the built-in list, the program and environment an
 * instance gets, live steering and the checking of typed paths. program and environment both
 * switch on the harness; for ACP, program falls through to the first word of the command and
 * environment adds nothing. steers_live builds on program. normalize_path trims the text, then
 * accepts a "~" form expanded with the home folder, an absolute path, or, where allowed, a bare
 * command name.
 */
#include "agent/instances/instances.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "base/text.hpp"
#include "git/error.hpp"

namespace agent::instances {

using model::AgentHarness;
using model::AgentInstance;

// load and file_text compare stored records against this list, so changing an entry changes which
// records are treated as built in and which are left out of the file.
std::vector<AgentInstance> builtin() {
  return {
      AgentInstance{"codex", AgentHarness::codex, "Codex", {}, {}, {}, true, true},
      AgentInstance{"claude", AgentHarness::claude, "Claude", {}, {}, {}, true, true},
      AgentInstance{"cursor", AgentHarness::acp, "Cursor", {}, {}, {"cursor-agent", "acp"}, true, true},
  };
}

std::string program(const AgentInstance& instance) {
  // A set executable wins for every harness, including ACP, over the harness default or the ACP
  // command.
  if (instance.executable) return *instance.executable;
  switch (instance.harness) {
    case AgentHarness::claude:
      return "claude";
    case AgentHarness::codex:
      return "codex";
    case AgentHarness::acp:
      // The break leads to the ACP rule below the switch, which a harness value outside the listed
      // cases also reaches.
      break;
  }
  // {"cursor-agent","acp"} gives "cursor-agent". An empty command gives "", which probe reports as
  // no command configured.
  return instance.acp_command.empty() ? std::string() : instance.acp_command.front();
}

std::vector<std::pair<std::string, std::string>> environment(const AgentInstance& instance) {
  // Without a folder there are no variables for any harness.
  if (!instance.config_dir) return {};
  switch (instance.harness) {
    case AgentHarness::claude:
      return {{"CLAUDE_CONFIG_DIR", *instance.config_dir}};
    case AgentHarness::codex:
      return {{"CODEX_HOME", *instance.config_dir}};
    case AgentHarness::acp:
      break;
  }
  return {};
}

bool steers_live(const AgentInstance& instance) {
  if (instance.harness != AgentHarness::acp) return false;
  // The built-in id counts whatever executable it is given. Other ACP instances match by the last
  // path component: "/opt/bin/cursor-agent" matches, "cursor-agent-beta" does not.
  if (instance.id == "cursor") return true;
  return std::filesystem::path(program(instance)).filename() == "cursor-agent";
}

namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A first character of "-" or "." is refused, and "/" is refused anywhere, so "./claude" or
// "bin/claude" can only pass as paths.
bool is_bare_name(std::string_view text) {
  if (text.empty() || !(is_ascii_alnum(text.front()) || text.front() == '_')) return false;
  for (const char c : text) {
    if (!(is_ascii_alnum(c) || c == '-' || c == '.' || c == '_')) return false;
  }
  return true;
}

}  // namespace

std::expected<std::optional<std::string>, AgentError> normalize_path(const std::optional<std::string>& text,
                                                                       std::string_view label, PathKind kind,
                                                                       const std::optional<std::string>& home) {
  if (!text) return std::nullopt;
  const std::string whole = base::lossy_utf8(*text);
  const std::string_view trimmed = base::trim(whole);
  if (trimmed.empty()) return std::nullopt;

  const auto refused = [&] {
    const std::string_view expected = kind == PathKind::bare_name_or_path
                                          ? "a CLI command name, an absolute path, or a path starting with ~/"
                                          : "an absolute path or a path starting with ~/";
    return agent::fail(fmt::format("The {} must be {}.", label, expected));
  };
  // A NUL byte is refused for either kind, whatever else the text holds.
  if (trimmed.find('\0') != std::string_view::npos) return refused();

  if (trimmed == "~" || trimmed.starts_with("~/")) {
    // The home folder must be absolute, or expansion would give a relative path.
    if (!home || home->empty() || !home->starts_with('/'))
      return agent::fail(std::string("Could not find your home directory. Use an absolute path."));
    std::string joined = *home;
    if (trimmed == "~") return base::lossy_utf8(joined);
    std::string_view rest = trimmed.substr(2);
    while (rest.starts_with('/')) rest.remove_prefix(1);
    if (!joined.ends_with('/')) joined += '/';
    joined += rest;
    return base::lossy_utf8(joined);
  }
  // An absolute path is returned as trimmed, with no expansion and no resolving of "..".
  if (trimmed.starts_with('/')) return std::string(trimmed);
  // "claude" passes only here. Relative paths such as "bin/claude" fail is_bare_name and are
  // refused.
  if (kind == PathKind::bare_name_or_path && is_bare_name(trimmed)) return std::string(trimmed);
  return refused();
}

}  // namespace agent::instances
