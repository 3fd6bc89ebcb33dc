#pragma once

// What a trial merge leaves in conflict, and the first of several names that resolves to a commit.
// The prediction only reads: "merge-tree --write-tree" merges in git's object store and touches no
// branch, index or working file.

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

// Which files would conflict if the head branch of a request were merged into its base, both taken
// from `remote`'s tracking branches first and the local branches second (the head from `head_oid`
// before either, when given). Empty when either side names no commit. The remote and both branch
// names pass the name check and `head_oid` the commit-id check, in that order, before any git runs.
// merge-tree takes no read permit; a git that cannot start is Io, one that ends otherwise than with
// status 0 (clean) or 1 (conflicts) is Failed "Git could not predict the conflicts of this request.".
boost::asio::awaitable<std::expected<std::optional<model::ConflictPreview>, GitError>> predict(
    std::filesystem::path path, std::string remote, std::string head_branch, std::optional<std::string> head_oid,
    std::string base_branch);

}  // namespace git::conflicts
