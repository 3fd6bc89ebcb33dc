#pragma once

// What a trial merge leaves in conflict, and the first of several names that resolves to a commit.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "git/error.hpp"
#include "model/history.hpp"

namespace git::conflicts {

inline constexpr std::size_t max_files = 200;

// Output of "merge-tree --write-tree --name-only --no-messages -z": the merged tree's id, then the
// conflicted paths. At most 200 paths, `truncated` when there were more.
// Parse "merge-tree did not start with a tree ID".
std::expected<model::ConflictPreview, GitError> parse(std::string_view output);

// The commit id of the first candidate that names a commit; empty when none does. Never an error.
boost::asio::awaitable<std::optional<std::string>> first_commit(std::filesystem::path path,
                                                                std::vector<std::string> candidates);

}  // namespace git::conflicts
