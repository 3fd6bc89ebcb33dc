#pragma once

// The worktrees of a repository, from git's porcelain listing, and the pruning of the entries whose
// folders are gone.

#include <cstdint>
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

// The entries before and after a prune: how many went away, 0 when none did (or more appeared),
// capped at the largest 32-bit number.
std::uint32_t pruned_count(std::size_t before, std::size_t after);

// Lets git forget the worktrees whose folders are gone, under the repository's exclusive write
// lock, and answers how many entries went away.
Task<std::uint32_t> prune(std::filesystem::path repository);

}  // namespace git::worktree
