#pragma once

// Renaming the branch a worktree has checked out. The rename is one git write under the
// repository's exclusive write lock, and the branch is checked again under that lock just before
// it, so that a switch or a rename by someone else in between is never undone or overtaken: the
// rename then fails with "The chat branch changed." and changes nothing.

#include <filesystem>
#include <string>

#include "git/runner.hpp"

namespace git::branches {

inline constexpr std::string_view branch_changed = "The chat branch changed.";

// Renames `current` to `wanted` in the worktree at `path`. Both names must pass args::check_name
// (its error otherwise, before any git runs). Under the repository's write lock, the worktree's
// current branch ("symbolic-ref --quiet --short HEAD", trimmed) must still be `current`: a detached
// HEAD or another branch fails with `branch_changed`. Git's own refusal (the new name exists) is
// answered as its error.
Task<void> rename_current_branch(std::filesystem::path path, std::string current, std::string wanted);

}  // namespace git::branches
