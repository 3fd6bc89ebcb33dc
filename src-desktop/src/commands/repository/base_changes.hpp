#pragma once

// Every file a worktree changed since it left a branch: the merge base of HEAD with the chosen
// branch (or the repository's default branch), the tracked changes from there to the working tree
// with renames paired, and the untracked files, sorted by path. A plain function of the application
// state and its arguments, also run by the remote routing; no lock is taken and nothing is changed.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "model/history.hpp"
#include "model/repository.hpp"
#include "commands/router.hpp"

namespace commands {

struct Core;

// `target` is a full branch ref, "refs/heads/{name}" or "refs/remotes/{remote}/{name}"; absent: the
// default branch.
boost::asio::awaitable<std::expected<model::BaseChanges, std::string>> get_base_changes(
    const Core& core, std::string path, std::optional<std::string> target);

// The tracked changes followed by one "untracked" entry per untracked path, sorted by path in byte
// order; entries of one path keep that order (the tracked one first).
std::vector<model::BaseChange> base_change_entries(const std::vector<model::CommitFile>& tracked,
                                                   const std::vector<std::string>& untracked);

// get_base_changes ("path", "target": text, null or absent).
void register_repository_base_changes(Router& router);

}  // namespace commands
