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

enum class Action : std::uint8_t { apply, pop };

// Applies or pops the stash `oid` under the repository's exclusive write lock. When git cannot put
// the staged changes back into the index, the stash comes back with them unstaged and the answer
// says so.
Task<std::string> reinstate(std::filesystem::path path, std::string oid, Action action);

}  // namespace git::stash
