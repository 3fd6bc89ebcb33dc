#pragma once

// The small per-instance rules the agent services share: the three built-in instances, the program
// an instance runs, the environment its configuration folder adds, whether an ACP agent takes new
// messages while a turn runs, and the normalisation of paths the user types. All are pure.
// The instances file itself is in instances_file.hpp.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/error/error.hpp"
#include "agent/model/instance.hpp"

namespace agent::instances {

// "codex", "claude" and "cursor" (an ACP agent run as "cursor-agent acp"), in that order, enabled
// and built in.
std::vector<model::AgentInstance> builtin();

// The program text the instance runs: its executable when set; otherwise "claude" or "codex" by
// harness, and for ACP the first word of its command (empty without one).
std::string program(const model::AgentInstance& instance);

// The entries the instance's configuration folder adds to its program's environment:
// CLAUDE_CONFIG_DIR or CODEX_HOME; none for ACP or without a folder.
std::vector<std::pair<std::string, std::string>> environment(const model::AgentInstance& instance);

// Whether an ACP agent accepts new messages while a turn runs: the built-in Cursor agent, or any
// ACP instance whose program is a "cursor-agent" (the last component of its path).
bool steers_live(const model::AgentInstance& instance);

// What kind of path a setting takes.
enum class PathKind {
  path_only,        // an absolute path or "~/..."
  bare_name_or_path,  // also a command name looked up on PATH ("claude", "cursor-agent")
};

// A path typed by the user, trimmed; "~" and "~/..." expanded with `home`. Absent or blank gives
// none. Refused with a sentence naming `label` ("CLI path", "configuration directory").
std::expected<std::optional<std::string>, AgentError> normalize_path(const std::optional<std::string>& text,
                                                                       std::string_view label, PathKind kind,
                                                                       const std::optional<std::string>& home);

}  // namespace agent::instances
