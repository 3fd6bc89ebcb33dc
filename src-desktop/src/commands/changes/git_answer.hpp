#pragma once

// The answer of a timed git write that telemetry hears about (fetch, pull, push): reported as it
// ends, then git's text or the failure's display text.

#include <chrono>
#include <expected>
#include <string>

#include "commands/git_report.hpp"
#include "git/error.hpp"

namespace commands {

struct Core;

std::expected<std::string, std::string> reported_answer(const Core& core, GitOperation operation,
                                                        std::chrono::steady_clock::time_point started,
                                                        std::expected<std::string, git::GitError> outcome);

}  // namespace commands
