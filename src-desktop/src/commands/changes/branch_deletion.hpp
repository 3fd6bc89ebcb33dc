#pragma once

// Deleting branches of an open repository: the review of a selection, the deletion of a reviewed
// selection (local branches, with their linked worktree when the user asked for it, and branches of
// remotes), and the deletion of one local branch by name with the safe rules only.
//
// The git layer reviews and deletes (git/branch_deletion.hpp) and repeats every check of the review
// under the repository's exclusive write lock. These bodies add what lives outside git: the
// reservation of each worktree to be removed (so that no other command works in it and a second
// removal is refused at once), the refusal while agent processes or live chat sessions run there,
// the clean-up after a removed worktree (its open-repository entry) and the clearing of a deleted
// branch's archived flag. Lock order: the reservations (open-repository map, then the removal set,
// each released at once), the git layer's write lock, then the open-repository map for the
// clean-up; the reservations are held across all of it.
//
// Git runs in the path that `check_open` answers, and the archived flags are keyed by it: the open
// repository's own path, however the caller spelled it. Each body takes `Core` and plain values, so that the desktop router and the
// remote routing call the same code; `core` must outlive the awaited call.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/core.hpp"
#include "model/branches.hpp"
#include "commands/router.hpp"

namespace commands {

inline constexpr std::string_view archive_kept_text =
    "The branch was deleted, but its archive preference could not be removed.";
inline constexpr std::string_view no_such_branch_text = "This branch no longer exists.";

// One review per distinct target (a target repeated in every field is reviewed and listed once), in
// the order of `targets`: what blocks each deletion now, or what a deletion without force would
// lose. More than git::branch_deletion::max_delete_targets distinct targets are refused. Reads only.
boost::asio::awaitable<std::expected<std::vector<model::BranchDeletePreview>, std::string>> preview_branch_deletion(
    const Core& core, std::string path, std::vector<model::BranchDeleteTarget> targets);

// Deletes the targets; one result per distinct target, in the order of the request, refused whole
// above git::branch_deletion::max_delete_targets distinct targets. Problems of
// one branch are reported in its result; only a failure that concerns the whole request (the
// repository, the targets, the branch list) fails the command.
boost::asio::awaitable<std::expected<std::vector<model::BranchDeleteResult>, std::string>> delete_branches(
    const Core& core, std::string path, std::vector<model::BranchDeleteTarget> targets);

// Deletes the local branch `name` at its current commit, never forced and never touching a
// worktree; answers "Deleted branch {name}." (with a second line when its archived flag stayed).
boost::asio::awaitable<std::expected<std::string, std::string>> delete_branch(const Core& core, std::string path,
                                                                              std::string name);

// preview_branch_deletion and delete_branches ("path", "targets"), each answering its records, and
// delete_branch ("path", "name").
void register_changes_branch_deletion(Router& router);

}  // namespace commands
