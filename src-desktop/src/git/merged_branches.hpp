#pragma once

// The base that merged-branch clean-up compares branches with: the repository's default branch, or
// a remote's default branch as the remote itself reports it, and the recheck of one clean-up target
// right before it is deleted.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "git/runner.hpp"
#include "model/branches.hpp"

namespace git::merged_branches {

struct Timings {
  // How long the remote may take to report its HEAD.
  std::chrono::milliseconds remote_head = std::chrono::seconds(20);
};

// The default branch's full reference and commit; absent when the repository has no default branch.
Task<std::optional<model::MergedBranchBase>> base(std::filesystem::path path);

// The SHA-256 (lower-case hexadecimal) of the remote's single address, from the outputs of
// "remote get-url --all" (fetch) and "remote get-url --push --all": exactly one non-empty fetch
// address and exactly one push address equal to it, else the unverifiable-remote message.
std::expected<std::string, GitError> fingerprint_addresses(std::string_view fetch, std::string_view push);

// The fingerprint of `remote`'s address.
Task<std::string> remote_fingerprint(std::filesystem::path path, std::string remote);

// The remote's HEAD branch (as "refs/remotes/<remote>/<branch>") and commit as the remote reports
// them now, with the fingerprint of its address. Every failure is the unverifiable-remote message.
Task<model::MergedBranchBase> remote_base(std::filesystem::path path, std::string remote, Timings timings = {});

// Whether `ancestor` is an ancestor of (or equal to) `descendant`. Failed "Could not verify merged
// branches. Refresh and try again." when git cannot tell.
Task<bool> is_ancestor(std::filesystem::path path, std::string ancestor, std::string descendant);

// Refuses a clean-up target unless its base is unchanged since the preview, the branch is not
// protected and it is still merged into the base.
Task<void> validate(std::filesystem::path runner, model::BranchDeleteTarget target, Timings timings = {});

}  // namespace git::merged_branches
