#pragma once

// Reviewing and carrying out the deletion of local and remote-tracking branches, with the worktrees
// that have them checked out (detached or removed, as the user chose). The run repeats every check
// of the review under the repository's exclusive write lock right before it acts, so a stale review
// cannot cause harm.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "git/merged_branches.hpp"
#include "git/runner.hpp"
#include "model/branches.hpp"

namespace git::branch_deletion {

// What the checks of one local branch found: the losses that make its deletion need force, and
// the worktree that has it checked out.
struct LocalReview {
  std::vector<model::ForceLoss> losses;
  std::optional<model::Worktree> worktree;
};

// The main worktree of the repository at `path`. Failed "The main repository is unavailable." when
// it is gone (prunable) or not listed.
Task<std::string> main_checkout(std::filesystem::path path);

// The folder where a review or deletion runs: the main worktree when a target removes its worktree,
// else `path`.
Task<std::string> deletion_runner(std::filesystem::path path, std::vector<model::BranchDeleteTarget> targets);

// The checks of a local branch against the listing and the repository as it is now.
Task<LocalReview> review_local_branch(std::filesystem::path runner, model::BranchDeleteTarget target,
                                      const model::BranchList& listing);

// The checks of a remote-tracking branch; answers the reference to delete on the remote
// ("refs/heads/<branch>").
Task<std::string> check_remote_branch(std::filesystem::path runner, model::BranchDeleteTarget target,
                                      std::string remote, const model::BranchList& listing);

// One record per distinct target (branch_safety's distinct_targets: a target repeated in every
// field is reviewed and listed once), in order; a target whose check fails is "blocked" with the
// reason.
Task<std::vector<model::BranchDeletePreview>> preview_branch_deletion(std::filesystem::path path,
                                                                      std::vector<model::BranchDeleteTarget> targets);

// Deletes the targets one after the other under the repository's exclusive lock; one record per
// distinct target (a repeated target is handled once).
Task<std::vector<model::BranchDeleteResult>> delete_branches(std::filesystem::path path,
                                                             std::vector<model::BranchDeleteTarget> targets,
                                                             merged_branches::Timings timings = {});

// After a failed deletion that had detached the worktree at `worktree` from the branch: puts the
// worktree back on the branch when it still sits on the branch's commit, and answers the error to
// report (with a line saying the checkout could not be restored when that failed).
boost::asio::awaitable<GitError> restore_branch_after_failed_delete(GitError error, std::filesystem::path worktree,
                                                                    model::BranchDeleteTarget target);

}  // namespace git::branch_deletion
