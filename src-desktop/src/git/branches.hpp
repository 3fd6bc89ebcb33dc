#pragma once

// Branch work of the git layer: creating and renaming branches (refs shared by every worktree,
// so each write holds the repository's exclusive lock), and merging or rebasing in a worktree.
//
// A merge or rebase that fails must not leave the worktree half-way, but neither may it undo an
// operation the user had already under way: the worktree's write lock is held from the look at the
// worktree's state before the command until its abort, and only a merge or rebase that was not
// under way before and is after the failure is aborted.
//
// The chat's branch rename is one git write under the repository's exclusive write lock, and the
// branch is checked again under that lock just before it, so that a switch or a rename by someone
// else in between is never undone or overtaken: the rename then fails with "The chat branch
// changed." and changes nothing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "git/runner.hpp"

namespace git::branches {

// Creates the branch `name` at `start_point` (4 to 64 hexadecimal digits; HEAD when absent),
// switching the worktree to it when `checkout` ("switch -c"), else leaving HEAD ("branch").
// Git's text.
Task<std::string> create_branch(std::filesystem::path path, std::string name, std::optional<std::string> start_point,
                                bool checkout);

// Renames the branch `name` to `new_name` ("branch -m"); Failed "The branch is already named {}."
// when both are the same text. Both pass the name check first.
Task<std::string> rename_branch(std::filesystem::path path, std::string name, std::string new_name);

enum class Operation : std::uint8_t { merge, rebase };

// Whether a merge (MERGE_HEAD) or a rebase (either of git's rebase folders) is under way in the
// worktree at `path`; empty when that cannot be told (git or the folder cannot be read).
boost::asio::awaitable<std::optional<bool>> in_progress(std::filesystem::path path, Operation operation);

// Merges `name` into the worktree's branch ("merge --no-edit"). On failure, a merge that this call
// left is aborted and the answer is git's text followed by "\n\nThe merge was aborted."; a failed
// abort answers its own failure; with nothing to abort, git's text alone.
Task<std::string> merge(std::filesystem::path path, std::string name);

// Rebases the branch `name` onto `onto` ("rebase <onto> <name>": git switches to `name` first);
// failures as for `merge`, with "The rebase was aborted.".
Task<std::string> rebase(std::filesystem::path path, std::string name, std::string onto);

inline constexpr std::string_view branch_changed = "The chat branch changed.";

// Renames `current` to `wanted` in the worktree at `path`. Both names must pass args::check_name
// (its error otherwise, before any git runs). Under the repository's write lock, the worktree's
// current branch ("symbolic-ref --quiet --short HEAD", trimmed) must still be `current`: a detached
// HEAD or another branch fails with `branch_changed`. Git's own refusal (the new name exists) is
// answered as its error.
Task<void> rename_current_branch(std::filesystem::path path, std::string current, std::string wanted);

}  // namespace git::branches
