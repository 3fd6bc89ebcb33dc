#pragma once

// The status of a worktree: the parser of git's porcelain v2 status (NUL-terminated records) and
// the reads that run it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "git/error.hpp"
#include "model/repository.hpp"

namespace git::status {

// (staged kind, unstaged kind) of the two status letters; "." and unknown letters mean no change,
// a missing letter no kind for that side.
std::pair<std::optional<model::ChangeKind>, std::optional<model::ChangeKind>> split_xy(std::string_view xy);

// Output of "status --porcelain=v2 -z --branch --untracked-files=all" (the branch header may be
// missing). The unpublished flag is left false.
std::expected<model::WorkingCopyStatus, GitError> parse(std::string_view output);

// Changed paths in the same output without branch header: ordinary changes, renames and copies,
// conflicts and untracked paths count one each; ignored paths and headers nothing.
std::expected<std::uint32_t, GitError> count_changes(std::string_view output);

// The full status of the worktree at `path`, with the unpublished flag probed when the branch has
// no live upstream.
boost::asio::awaitable<std::expected<model::WorkingCopyStatus, GitError>> working_copy(std::filesystem::path path);

// The number of changed paths of the worktree at `path`.
boost::asio::awaitable<std::expected<std::uint32_t, GitError>> change_count(std::filesystem::path path);

}  // namespace git::status
