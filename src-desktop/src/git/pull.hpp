#pragma once

// Bringing remote work into a repository: fetching every remote, the unattended fetch of the
// background refresh, pulling into a worktree and updating a branch that no worktree shows. Each
// takes the repository's exclusive write lock itself (locks.hpp), so no other write of any of its
// worktrees runs meanwhile.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "git/runner.hpp"

namespace git::sync {

inline constexpr std::string_view worktree_missing_text =
    "The branch's worktree is missing. Restore or remove that worktree first.";
inline constexpr std::string_view worktree_changed_text = "The branch's worktree changed. Try again.";
inline constexpr std::string_view needs_upstream_text =
    "This branch needs one configured upstream branch before updating.";
inline constexpr std::string_view cannot_fast_forward_text =
    "The branch cannot fast-forward. Open it in a worktree to merge or rebase its upstream.";

// Every remote, pruning the remote branches deleted there. Git's text.
Task<std::string> fetch(std::filesystem::path path);

// Every remote without asking anything of anybody: no prompt, ssh in batch mode unless the user
// chose an ssh command, no pruning, tags, submodules, FETCH_HEAD or automatic gc. Empty ("busy")
// when another write holds the repository or the updater holds the gate; Failed "No answer after
// {} seconds." past `limit`.
boost::asio::awaitable<std::expected<std::optional<std::string>, GitError>> fetch_quietly(std::filesystem::path path,
                                                                                         std::chrono::seconds limit);

// Pulls into the worktree at `path` (see pull_locked).
Task<std::string> pull(std::filesystem::path path, bool ff_only);

// Updates the local `branch`: pulled in the worktree that has it checked out, or, where none has,
// moved to its upstream by a fetch that only fast-forwards (`ff_only` plays no part there).
Task<std::string> pull_branch(std::filesystem::path path, std::string branch, bool ff_only);

}  // namespace git::sync
