#pragma once

// The branches of an open repository that can go without losing work, offered for clean-up: local
// branches whose commit the default branch contains, and branches of each remote whose commit the
// remote's own HEAD branch (as the remote reports it now) contains. Only ancestry counts: a branch
// whose changes arrived as other commits (squashed, rebased) is not offered.
//
// Each candidate carries the base it was found merged into; `delete_branches` tests it again
// against that base under its write lock, so a base that moved in between refuses the candidate
// instead of deleting it. Long-lived names (the default branch, "main", "release/...", ...), the
// current branch and branches checked out in a worktree are never offered. A remote that cannot be
// asked or vouched for is listed as unavailable and offers nothing; it never fails the preview.
//
// Reads only; remotes are asked one after another, each within the time of `timings`.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/core.hpp"
#include "git/merged_branches.hpp"
#include "model/branches.hpp"
#include "commands/router.hpp"

namespace commands {

// The candidates sorted with the local branches first, then by remote name, then by name (bytes).
boost::asio::awaitable<std::expected<model::MergedBranchesPreview, std::string>> preview_merged_branches(
    const Core& core, std::string path);
// The same within the limits of `timings`.
boost::asio::awaitable<std::expected<model::MergedBranchesPreview, std::string>> preview_merged_branches_within(
    const Core& core, std::string path, git::merged_branches::Timings timings);

// preview_merged_branches ("path").
void register_changes_merged_preview(Router& router);

}  // namespace commands
