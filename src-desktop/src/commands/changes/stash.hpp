#pragma once

// Saving, applying, popping and dropping the stashes of an open repository. A stash is named by its
// commit id; its position, which shifts whenever a stash comes or goes, is found again under the
// repository's exclusive write lock (git/stash.hpp). Saving and applying first accept the worktree
// with check_worktree.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "model/branches.hpp"
#include "commands/router.hpp"

namespace commands {

struct Core;

// Git's text for stashing the changes of `worktree` with the user's options.
boost::asio::awaitable<std::expected<std::string, std::string>> save_stash(const Core& core, std::string path,
                                                                         std::string worktree,
                                                                         model::StashInput input);

// Git's text for applying (or popping) the stash `oid` into `worktree`, with a note when its staged
// changes came back unstaged.
boost::asio::awaitable<std::expected<std::string, std::string>> apply_stash(const Core& core, std::string path,
                                                                          std::string worktree, std::string oid,
                                                                          bool pop);

// Git's text for dropping the stash `oid`.
boost::asio::awaitable<std::expected<std::string, std::string>> drop_stash(const Core& core, std::string path,
                                                                         std::string oid);

// save_stash, apply_stash and drop_stash, each answering git's text.
void register_changes_stash(Router& router);

}  // namespace commands
