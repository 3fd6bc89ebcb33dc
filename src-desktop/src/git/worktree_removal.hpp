#pragma once

// The read-only checks before a linked worktree is removed: whether git can remove it cleanly, and
// what the removal would destroy.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "git/runner.hpp"
#include "model/branches.hpp"

namespace git::worktree_removal {

// Ignored entries named in a review.
inline constexpr std::size_t listed_ignored = 8;
// Bytes read of the ignored-file listing.
inline constexpr std::size_t ignored_limit = 65'536;

struct RemovalReview {
  model::Worktree worktree;  // its entry in the worktree list
  std::uint32_t changes = 0;
  std::vector<std::string> ignored;  // at most 8, relative to the worktree, in git's order
  bool ignored_more = false;

  bool operator==(const RemovalReview&) const = default;
};

// Refuses a worktree that holds submodules, or whose git folder shows an unfinished or active
// operation (merge, cherry-pick, revert, bisect, rebase, sequencer, index or HEAD lock).
Task<void> ensure_removable_worktree(std::filesystem::path path);

// Reviews the worktree at `worktree_path` (compared as text with the listed paths) of the
// repository at `repository`.
Task<RemovalReview> review_worktree_removal(std::filesystem::path repository, std::string worktree_path);

}  // namespace git::worktree_removal
