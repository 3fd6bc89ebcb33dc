#pragma once

// The stashes of a repository: listing them, finding one by its commit id (positions shift whenever
// a stash is added or removed) and applying or popping it with its staged changes where git can.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "git/error.hpp"
#include "git/runner.hpp"
#include "model/branches.hpp"

namespace git::stash {

inline constexpr std::string_view list_format = "--format=%gd%x00%H%x00%P%x00%at%x00%s";

// Output of "stash list -z" with `list_format`, newest first. Parse
// "{} stash fields is not a whole number of records", "not a stash name: {}",
// "not a commit hash: {}", "stash {} has no parent", "not a time: {}".
std::expected<std::vector<model::Stash>, GitError> parse(std::string_view output);

Task<std::vector<model::Stash>> list(std::filesystem::path path);

// "stash@{N}" of the stash whose commit id is exactly `oid`. Failed "This stash no longer exists.
// Refresh and try again." when there is none.
Task<std::string> reference(std::filesystem::path path, std::string oid);

inline constexpr std::string_view nothing_to_stash_text = "There are no changes to stash with these options.";
inline constexpr std::string_view message_with_nul_text = "The message cannot contain NUL.";

// Stashes the changes of the worktree at `path` under the repository's exclusive write lock:
// only the staged ones with `staged_only` (then untracked files never count), else also the
// untracked files with `include_untracked`; `keep_index` leaves the staged changes in place. The
// message is trimmed; an empty one is no message. Failed `nothing_to_stash_text` when the options
// leave nothing to stash, `message_with_nul_text` (before any lock) for a message git cannot take,
// and "Another Git process is using this worktree: {lock} exists. If no Git process is running,
// delete that file and try again." when git stopped silently on a held index lock.
Task<std::string> save(std::filesystem::path path, model::StashInput input);

// Drops the stash whose commit id is exactly `oid`, under the repository's exclusive write lock.
Task<std::string> drop(std::filesystem::path path, std::string oid);

enum class Action : std::uint8_t { apply, pop };

// Applies or pops the stash `oid` under the repository's exclusive write lock. When git cannot put
// the staged changes back into the index, the stash comes back with them unstaged and the answer
// says so.
Task<std::string> reinstate(std::filesystem::path path, std::string oid, Action action);

}  // namespace git::stash
