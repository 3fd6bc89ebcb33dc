#pragma once

// The open-file limit of the process. Repositories, watchers, terminals and agent processes each
// hold descriptors, and the usual soft limit of 1024 runs out with a few busy projects.

#include <sys/resource.h>

#include <optional>

namespace run {

// The soft limit the process asks for.
inline constexpr rlim_t open_file_goal = 10240;

// The new soft limit for the current `soft` and `hard` limits: the smaller of the hard limit and
// open_file_goal, when the soft limit is below it; nothing when the soft limit is already there or
// above (the limit is never lowered). An unlimited hard limit counts as above the goal.
std::optional<rlim_t> open_file_target(rlim_t soft, rlim_t hard);

// Reads the limit and raises the soft limit as open_file_target says, keeping the hard limit. A
// failed read or write is ignored: start-up goes on with the limit it has. Answers the soft limit
// in force afterwards, or nothing when it could not be read.
std::optional<rlim_t> raise_open_file_limit();

}  // namespace run
