#pragma once

// The patch of one file for a diff target (a commit, the staged or unstaged changes, an untracked
// file, the worktree against a base commit), and the line and file counts of everything a worktree
// changed since it left a base branch. Plain functions of the application state and their
// arguments, also run by the remote routing; no lock is taken and nothing is changed.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "model/history.hpp"
#include "model/repository.hpp"
#include "commands/router.hpp"

namespace commands {

struct Core;

// Ids and paths are checked before any git command runs: ids are 4 to 64 hexadecimal digits, paths
// are plain repository-relative names. An untracked file that is missing fails with
// "entity not found"; one that is there but is not a file to show (a FIFO, a folder, a path through
// a link that leads out, git's own folder) with git::diff::not_shown_text; one larger than the
// largest side shown answers the binary notice, as git does past its big-file threshold.
boost::asio::awaitable<std::expected<model::FileDiff, std::string>> get_file_diff(const Core& core, std::string path,
                                                                                  model::DiffTarget target);

// `remote` and `base` name the base branch (its remote-tracking branch when there is one, else the
// local branch of that name).
boost::asio::awaitable<std::expected<model::TargetDiffStat, std::string>> get_target_diff_stat(const Core& core,
                                                                                               std::string path,
                                                                                               std::string remote,
                                                                                               std::string base);

// get_file_diff ("path", "target") and get_target_diff_stat ("path", "remote", "base").
void register_repository_file_diff(Router& router);

}  // namespace commands
