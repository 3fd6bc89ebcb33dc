#pragma once

// The branch list of the repository view: the default branch, the local branches with their
// upstream state and worktree, the remote-tracking branches, the worktrees with their change counts
// and the stashes, in one answer. It changes no repository; as a side effect it keeps the
// application's worktree history (projects/worktree_projects.hpp) in step with git's worktree list,
// so that a worktree made or switched outside the application is remembered with its branch.

#include <expected>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/core.hpp"
#include "model/branches.hpp"
#include "commands/router.hpp"

namespace commands {

// The listing of the open repository at `path`. A worktree history that cannot be saved is no
// failure of the listing (the history reads its file again next time).
boost::asio::awaitable<std::expected<model::BranchList, std::string>> get_branches(const Core& core,
                                                                                   std::string path);

// get_branches ("path").
void register_repository_branch_list(Router& router);

}  // namespace commands
