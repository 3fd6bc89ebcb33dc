#pragma once

// Throwing away uncommitted work in a worktree of an open repository and bringing it back. Each
// body first accepts the worktree with check_worktree; the discards, their captures and the undo
// are the git layer's (git/discard.hpp), with the stores in the application data folder.

#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "model/branches.hpp"
#include "commands/router.hpp"

namespace commands {

struct Core;

// Discards the working-tree changes of `paths` (as the status showed them) in `worktree`.
boost::asio::awaitable<std::expected<model::DiscardResult, std::string>> discard_changes(
    const Core& core, std::string path, std::string worktree, std::vector<std::string> paths);

// Returns `worktree` to its last commit; ignored files stay.
boost::asio::awaitable<std::expected<model::DiscardResult, std::string>> discard_all_changes(const Core& core,
                                                                                           std::string path,
                                                                                           std::string worktree);

// Puts back the requested paths of a discard that nobody changed since.
boost::asio::awaitable<std::expected<model::DiscardUndone, std::string>> undo_discard(
    const Core& core, std::string path, std::string worktree, model::DiscardUndo undo, std::vector<std::string> paths);

// discard_changes, discard_all_changes and undo_discard, each answering its record.
void register_changes_discard(Router& router);

}  // namespace commands
