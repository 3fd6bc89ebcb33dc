#pragma once

// Accepting a worktree folder that a change command names beside its repository: the repository
// must be open, the folder must not be under removal, and git must list it as a worktree of that
// repository with a commit checked out and its folder present. The folder is compared exactly as
// the caller wrote it (as the worktree list gave it to the front end), without resolving links or
// separators. No git lock is taken here; callers take theirs afterwards.

#include <expected>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace commands {

struct Core;

inline constexpr std::string_view not_a_worktree_text = "This worktree is not part of the open repository.";

// The worktree folder as a path, or the text the front end shows: the open-repository and
// removal refusals, the worktree list's failure, or `not_a_worktree_text`.
boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> check_worktree(const Core& core,
                                                                                      std::string repository,
                                                                                      std::string worktree);

}  // namespace commands
