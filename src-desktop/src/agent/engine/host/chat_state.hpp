#pragma once

// The facade's own shared state, private to its implementation.

#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "agent/engine/host/chat.hpp"

namespace agent::engine::host {

// The threads whose branch-naming job found the worktree still on its temporary branch in this run
// of the process. Ids are only ever added, so each thread gets at most one attempt per run. The
// mutex is held only to insert.
struct Chat::BranchJobs {
  std::mutex mutex;
  std::set<std::string, std::less<>> threads;
};

}  // namespace agent::engine::host
