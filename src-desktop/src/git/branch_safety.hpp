#pragma once

// The guards around branch deletion, merged-branch clean-up, pushes, pull-request checkouts and
// reset previews: pure checks and messages that the operations share, so that no work is lost
// without the user's consent.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/error.hpp"
#include "model/branches.hpp"

namespace git::branch_deletion {

// A linked worktree that git reports prunable and whose folder (not followed through a final
// symbolic link) is no longer there. The main worktree is never gone.
bool folder_is_gone(const model::Worktree& worktree);

// Failed, one line per loss in order: "This branch is not fully merged. Git kept it." for
// unmerged commits, "The worktree contains changes, untracked files, or ignored files. Move or save
// them before deleting." for worktree files.
GitError needs_force_error(const std::vector<model::ForceLoss>& losses);

// The most targets one review or deletion takes: more than a window lets anyone select, and each
// target costs several git runs that every other read of the repository waits behind.
inline constexpr std::size_t max_delete_targets = 500;

// The targets without repeats: of targets equal in every field the first is kept, in order. (Targets
// that differ in any field, such as the same branch with and without its worktree, all stay.)
std::vector<model::BranchDeleteTarget> distinct_targets(std::vector<model::BranchDeleteTarget> targets);

// At most `max_delete_targets` targets (Failed "Select at most 500 branches at a time."); names,
// commit ids (also of the merged-into base) and remotes of every target, and force only on plain
// local targets. The first failing target's error.
std::expected<void, GitError> check_delete_targets(const std::vector<model::BranchDeleteTarget>& targets);

}  // namespace git::branch_deletion

namespace git::merged_branches {

inline constexpr std::string_view unverifiable_remote_text =
    "Could not verify this remote's default branch and push destination. Refresh and review merged "
    "branches again.";

struct RemoteHead {
  std::string target;  // "refs/heads/<branch>"
  std::string oid;     // 40 or 64 hexadecimal digits
  friend bool operator==(const RemoteHead&, const RemoteHead&) = default;
};

// Output of "ls-remote --symref -- <remote> HEAD": the symbolic target and the commit of HEAD.
// Anything malformed, missing or repeated fails with the unverifiable-remote message.
std::expected<RemoteHead, GitError> parse_remote_head(std::string_view output);

// Names the clean-up never offers: the default branch, the long-lived branch names and release
// branches. ("protected" itself is a keyword.)
bool is_protected(std::string_view name, std::string_view default_branch);

}  // namespace git::merged_branches

namespace git::sync {

// Failed "{} has commits this branch does not have. Pull them, then push again.", naming
// "<remote>/<branch>" when both are known, else "The upstream".
GitError push_rejection(const std::optional<std::string>& remote, const std::optional<std::string>& upstream_ref);

}  // namespace git::sync

// ("switch" is a keyword.)
namespace git::switch_ {

// "refs/pull/{}/head" on GitHub, "refs/merge-requests/{}/head" on GitLab.
std::string pull_request_head_ref(bool gitlab, std::uint64_t number);
// "refs/torva/review/{remote}/pull/{number}": where a checked-out request is tracked locally.
std::string pull_request_tracking_ref(std::string_view remote, std::uint64_t number);

}  // namespace git::switch_
