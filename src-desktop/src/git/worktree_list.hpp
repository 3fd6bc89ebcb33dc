#pragma once

// The worktrees of a repository, from git's porcelain listing.

#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "git/error.hpp"
#include "git/runner.hpp"
#include "model/branches.hpp"

namespace git::worktree {

// Output of "worktree list --porcelain -z", in its order; the first is the main worktree. A worktree
// whose branch has no commit yet (git lists it at a commit id of zeros) has no commit. Change
// counts are left absent. Parse "worktree attribute {} before any worktree".
std::expected<std::vector<model::Worktree>, GitError> parse(std::string_view output);

// The worktrees of the repository that `path` belongs to.
Task<std::vector<model::Worktree>> list(std::filesystem::path path);

}  // namespace git::worktree
