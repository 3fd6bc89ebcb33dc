#pragma once

// Removing a linked worktree in two steps: a read-only review of what the removal would destroy
// and what forbids it, shown to the user first, and the removal itself, which reviews the worktree
// again under the repository's exclusive write lock, so that changes made after the preview are
// never discarded without the user's consent.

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

// The review as the user sees it, without a lock: a review that refuses becomes "blocked" with
// nothing else reported; "missing" tells a registered worktree whose folder is gone. Fails only
// when the main worktree is unavailable.
Task<model::WorktreeRemovalPreview> preview_worktree_removal(std::filesystem::path repository,
                                                             std::string worktree_path);

inline constexpr std::string_view unaccepted_changes_text =
    "The worktree has uncommitted changes. Review it again before removing.";
inline constexpr std::string_view unaccepted_ignored_text =
    "The worktree holds ignored files. Review it again before removing.";

// Removes the worktree under the repository's exclusive write lock after reviewing it again:
// changes or ignored files the user did not accept to lose refuse the removal; git forces it only
// when there is something to lose. The branch stays.
Task<void> remove_worktree(std::filesystem::path repository, std::string worktree_path,
                           model::WorktreeRemoval accepted);

}  // namespace git::worktree_removal
