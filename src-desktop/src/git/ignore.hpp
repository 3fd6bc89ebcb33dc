#pragma once

// Whether every path of a burst of file-system events is one git ignores, so that the repository
// watcher can stay quiet about build output and dependency folders.

#include <filesystem>
#include <vector>

#include "git/runner.hpp"

namespace git::ignore {

// True when every distinct path (relative to the worktree at `path`) is ignored; false for an empty
// list or one holding an empty path, without running git. One git process whatever the number of
// paths; it takes no read permit. Failed "Could not read the ignore rules.".
Task<bool> all_ignored(std::filesystem::path path, std::vector<std::filesystem::path> paths);

}  // namespace git::ignore
