#pragma once

// What a check tells the user about a program's version, and how an update's result is judged.

#include <optional>
#include <string>

#include "agent/model/instance.hpp"
#include "agent/updates/installation.hpp"

namespace agent::updates {

// The action as one line for a POSIX shell: NAME='value' entries, then the program and each
// argument, every text single-quoted.
std::string command_line(const Action& action);

// "update_available" when the installed version reads lower than the latest, "current" when not
// lower, "unknown" when either does not read as a version.
model::AgentVersionAdvisory advisory(const std::optional<std::string>& installed,
                                     const std::optional<std::string>& latest, const std::optional<Action>& action);

// True when the update left the version unchanged: the program is gone, or its new version is
// still below the target (the new latest version, else the one the check found), or, without
// comparable versions, no version or the same text as before.
bool verified_outcome(const Checked& checked, const model::AgentInstanceStatus& after);

}  // namespace agent::updates
