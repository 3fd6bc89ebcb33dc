#pragma once

// The checks before a reset moves a branch: both ends must be commits, and a hard reset (or the
// discard of everything) must not overwrite files git does not track.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "git/runner.hpp"
#include "model/branches.hpp"

namespace git::reset {

// Bytes read of an untracked or ignored file listing before it counts as incomplete.
inline constexpr std::size_t listing_limit = 16'777'216;

// The files of the target commit, sorted and unique.
using FileSet = std::set<std::string, std::less<>>;

// Whether an untracked or ignored path (any final "/" already removed) blocks a target holding
// `files`: the target has a file at the path, a file below it, or a file at one of its parent
// folders.
bool blocks(const FileSet& files, std::string_view path);

// (HEAD's commit, the target's commit). Parse "not a commit hash: {}" for a malformed target;
// Failed "There is no commit to reset yet." without a HEAD commit and "This commit is not in the
// repository." for a target that names none.
Task<std::pair<std::string, std::string>> reset_ends(std::filesystem::path path, std::string target);

// Refuses a reset to `target` that would overwrite ignored files, and untracked files too when
// `include_untracked`: Failed "Move the untracked or ignored files that block the target before
// resetting.", or "The target file list is incomplete." / "The untracked file list is incomplete."
// when a listing passes its bound. Names are compared as bytes; ignored folders count as one entry
// each.
Task<void> protect_reset_files(std::filesystem::path path, std::string target, bool include_untracked);

// The output of "rev-list --count": an unsigned 32-bit decimal number after trimming (a leading
// "+" allowed); Parse "not a commit count" otherwise.
std::expected<std::uint32_t, GitError> parse_commit_count(std::string_view output);

// The number of commits in `range` ("A..B").
Task<std::uint32_t> preview_count(std::filesystem::path path, std::string range);

// What a reset of the checked-out branch to `target` would do: the commits HEAD has that the
// target lacks (leaving) and those the target has that HEAD lacks (gaining). Takes no lock: it
// describes the branch as it was while the counts ran.
Task<model::ResetPreview> preview(std::filesystem::path path, std::string target);

// "--soft", "--mixed" or "--hard".
std::string_view mode_option(model::ResetMode mode);

// Moves the checked-out branch to `target` under the worktree's write lock, every check before the
// one write: Failed "The branch is already at this commit.", "Finish or abort the merge, rebase, or
// cherry-pick before resetting." and, for a hard reset, the refusals of protect_reset_files.
// Answers git's text.
Task<std::string> reset(std::filesystem::path path, std::string target, model::ResetMode mode);

}  // namespace git::reset
