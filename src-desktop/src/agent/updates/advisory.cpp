/*
 * Turns a version check into the advisory the user sees, and judges whether an update changed
 * anything. `advisory` compares the installed and latest texts through `read_version` and renders
 * any update action as a shell line with `command_line`. `verified_outcome` compares the status
 * read after an update with what the check recorded.
 */
#include "agent/updates/advisory.hpp"

#include "agent/instances/shell.hpp"
#include "agent/updates/version.hpp"

namespace agent::updates {

using model::AgentVersionState;

std::string command_line(const Action& action) {
  std::string line;
  auto add = [&line](const std::string& word) {
    if (!line.empty()) line += ' ';
    line += word;
  };
  // Only the values are quoted; the names are written as they stand, so each entry keeps the
  // NAME=value form that a POSIX shell reads as an assignment prefix.
  for (const auto& [name, value] : action.environment) add(name + "=" + instances::shell_quote(value));
  add(instances::shell_quote(action.program));
  for (const auto& argument : action.arguments) add(instances::shell_quote(argument));
  return line;
}

model::AgentVersionAdvisory advisory(const std::optional<std::string>& installed,
                                     const std::optional<std::string>& latest, const std::optional<Action>& action) {
  model::AgentVersionAdvisory advice;
  const auto installed_version = installed ? read_version(*installed) : std::nullopt;
  const auto latest_version = latest ? read_version(*latest) : std::nullopt;
  // When either text fails to read as a version, `state` keeps its default.
  if (installed_version && latest_version)
    advice.state = *installed_version < *latest_version ? AgentVersionState::update_available : AgentVersionState::current;
  advice.latest_version = latest;
  advice.can_update = action.has_value();
  if (action) advice.command = command_line(*action);
  return advice;
}

bool verified_outcome(const Checked& checked, const model::AgentInstanceStatus& after) {
  // A program that has vanished after the update counts as an unchanged outcome.
  if (!after.installed) return true;
  // The latest version found after the update wins over the one recorded at the check.
  const std::optional<std::string>& target =
      after.update && after.update->latest_version ? after.update->latest_version : checked.latest;
  const auto now = after.version ? read_version(*after.version) : std::nullopt;
  const auto wanted = target ? read_version(*target) : std::nullopt;
  if (now && wanted) return *now < *wanted;
  // For example, with "1.2" before and "1.2" after, both unreadable as versions, the texts are
  // equal and the result is true.
  return !after.version || after.version == checked.version;
}

}  // namespace agent::updates
