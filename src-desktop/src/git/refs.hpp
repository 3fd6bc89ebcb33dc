#pragma once

// The branches of a repository: the local and remote-tracking branch records, the default branch,
// and the whole branch listing with merged flags, worktrees, their change counts and the stashes.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "git/error.hpp"
#include "git/runner.hpp"
#include "model/branches.hpp"
#include "runtime/sync.hpp"

namespace git::refs {

// ---- Records ----

inline constexpr std::string_view local_format =
    "--format=%(refname)%00%(objectname)%00%(upstream)%00%(upstream:track,nobracket)%00%(HEAD)%00"
    "%(committerdate:unix)%00%(subject)%00";
inline constexpr std::string_view remote_format =
    "--format=%(refname)%00%(objectname)%00%(committerdate:unix)%00%(subject)%00";

// One local-branch record of seven fields. Merged and worktree are left for the listing.
// Parse "bad commit time {}".
std::expected<model::Branch, GitError> parse_record(std::span<const std::string> fields);

// One remote-tracking record of four fields; empty for the remote's HEAD, which is not a branch.
// Parse "bad remote ref {}", "bad commit time {}".
std::expected<std::optional<model::RemoteBranch>, GitError> parse_remote_record(std::span<const std::string> fields);

// The local listing (`local_format`), in its order. Parse "expected 7 fields in a branch record, got {}".
std::expected<std::vector<model::Branch>, GitError> parse(std::string_view output);

// The remote listing (`remote_format`), in its order.
// Parse "expected 4 fields in a remote branch record, got {}".
std::expected<std::vector<model::RemoteBranch>, GitError> parse_remotes(std::string_view output);

// ---- Reads ----

struct DefaultBranch {
  std::string short_name;  // "main"
  std::string full_ref;    // "refs/remotes/origin/main" or "refs/heads/main"

  bool operator==(const DefaultBranch&) const = default;
};

// The branch origin/HEAD points at, else the first of main, master and develop that exists locally;
// empty when there is none. Never an error.
boost::asio::awaitable<std::optional<DefaultBranch>> default_branch(std::filesystem::path path);

// At most 8 worktree change counts of branch listings at once in the whole process (taken before the
// read permit).
inline constexpr std::size_t max_change_counts = 8;
extern runtime::Semaphore CHANGE_COUNTS;

// Fills `changes` of every worktree that is checked out (at a commit, or on a branch without commits)
// and is not prunable, counting them concurrently; a count that fails leaves `changes` absent.
boost::asio::awaitable<void> with_change_counts(std::vector<model::Worktree>& worktrees);

// The whole listing of the repository at `path`.
Task<model::BranchList> branches(std::filesystem::path path);

}  // namespace git::refs
