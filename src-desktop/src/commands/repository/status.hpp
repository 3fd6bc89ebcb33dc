#pragma once

// The repository view's most frequent reads: the working-copy status of an open repository or of
// one of its worktrees, the names of its remotes, and the version of the git the application runs.
// Each is a plain function of the application state and its arguments, so the remote routing calls
// the same bodies. They take no write lock and change nothing: every git command holds one of the
// git layer's read permits while it runs, and nothing is cached between calls.

#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "model/repository.hpp"
#include "commands/router.hpp"

namespace commands {

struct Core;

// The status of the open repository at `path`.
boost::asio::awaitable<std::expected<model::WorkingCopyStatus, std::string>> get_status(const Core& core,
                                                                                        std::string path);

// The status of `worktree`, which must be spelt exactly as git lists it among the open repository's
// worktrees, still exist and have a HEAD (the bare main entry has none). A worktree whose removal is
// running is refused before any git command runs.
boost::asio::awaitable<std::expected<model::WorkingCopyStatus, std::string>> get_worktree_status(const Core& core,
                                                                                                 std::string path,
                                                                                                 std::string worktree);

// The remote names of the open repository, in git's order.
boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> list_remotes(const Core& core,
                                                                                          std::string path);

// The version git reports, without its "git version " prefix; needs no repository.
boost::asio::awaitable<std::expected<std::string, std::string>> git_version();

// What `git --version` printed, as the answer: decoded (invalid bytes replaced), trailing white
// space removed and the prefix "git version " taken off when present; other output stays whole.
std::string version_text(std::string output);

// get_status ("path"), get_worktree_status ("path", "worktree"), list_remotes ("path") and git_version.
void register_repository_status(Router& router);

}  // namespace commands
