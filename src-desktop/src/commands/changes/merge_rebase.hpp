#pragma once

// Merge and rebase commands of a worktree's branch work.
//
// Git runs under the worktree's write lock, held from a look at the worktree's state before the
// command until the abort that may follow: a failed merge or rebase that this command left half-way
// is aborted ("\n\nThe merge was aborted." or "\n\nThe rebase was aborted." after git's text), while
// one the user already had under way is never touched (git's refusal alone). A failed abort answers
// its own failure. Each command is a body over `Core` and plain values, which the remote routing
// calls as well, and a handler that reads the arguments and answers.

#include <expected>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/core.hpp"
#include "shell/invoke.hpp"
#include "commands/router.hpp"

namespace commands {

// Merges `name` (a branch or other revision) into the worktree's branch; git's text.
boost::asio::awaitable<std::expected<std::string, std::string>> merge_branch(const Core& core,
                                                                             std::string path,
                                                                             std::string name);

// Rebases the branch `name` onto `onto` (git switches the worktree to `name` first); git's text.
boost::asio::awaitable<std::expected<std::string, std::string>> rebase_branch(const Core& core,
                                                                              std::string path,
                                                                              std::string name, std::string onto);

// merge_branch ("path", "name") and rebase_branch ("path", "name", "onto").
void register_changes_merge_rebase(Router& router);

}  // namespace commands
