/*
 * Reports a git write's kind, duration and any error to telemetry, and only then moves the error
 * into display text, so the report sees the intact `GitError`.
 */
#include "commands/changes/git_answer.hpp"

#include <utility>

#include "commands/helpers.hpp"

namespace commands {

std::expected<std::string, std::string> reported_answer(const Core& core, GitOperation operation,
                                                        std::chrono::steady_clock::time_point started,
                                                        std::expected<std::string, git::GitError> outcome) {
  report_git_operation(core, operation, started, outcome ? nullptr : &outcome.error());
  if (!outcome) return std::unexpected(err(std::move(outcome.error())));
  return std::move(*outcome);
}

}  // namespace commands
