#pragma once

// The checks of a pull-request target and the current branch of a worktree, plus the reader of the
// commit messages that a pull-request draft is made from.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/runner.hpp"

namespace git::request {

// The checked-out branch's short name; absent on a detached HEAD.
Task<std::optional<std::string>> current_branch(std::filesystem::path path);

// `branch` is a name git accepts for a local branch. Failed "{} is not a valid name." otherwise.
Task<void> check_branch(std::filesystem::path path, std::string branch);

// `branch` exists as a remote-tracking branch of `remote`. Failed "The request target was not found
// on the forge remote. Fetch or choose another target.".
Task<void> check_base(std::filesystem::path path, std::string remote, std::string branch);

// The reference `base` resolves to: "refs/remotes/<remote>/<base>" when that names a commit, else
// "refs/heads/<base>". Failed "The base branch {} was not found. Fetch, then try again.".
Task<std::string> base_ref(std::filesystem::path path, std::string remote, std::string base);

// The commit messages of a log made with "--format=%x1e%s%n%n%b": one text per commit, trimmed.
std::vector<std::string> parse_log(std::string_view output);

// What an agent drafting a commit message is shown: the staged files (git's summary) and patch,
// each cut at its bound. Lock files stay out of the patch (the summary still lists them).
struct StagedChanges {
  std::string stat;
  std::string patch;
  bool cut = false;  // either was longer than its bound
};
inline constexpr std::size_t staged_stat_bytes = 16'384;
inline constexpr std::size_t staged_patch_bytes = 49'152;
// Failed "Nothing is staged." when the index matches HEAD.
Task<StagedChanges> staged(std::filesystem::path path);

// What an agent drafting a pull request is shown: the commits beyond the merge base with the base
// branch (oldest first, merges left out), the changed files and the patch, each cut at its bound.
struct BranchChanges {
  std::vector<std::string> commits;
  std::string stat;
  std::string patch;
  bool cut = false;
};
inline constexpr std::size_t branch_log_bytes = 24'576;
inline constexpr std::size_t branch_stat_bytes = 16'384;
inline constexpr std::size_t branch_patch_bytes = 49'152;
// `remote` and `base` must be plain names; the base resolves as base_ref does. Failed "The branch
// has no commits beyond <base>." when HEAD adds no commit of its own.
Task<BranchChanges> changes(std::filesystem::path path, std::string remote, std::string base);

}  // namespace git::request
