#pragma once

// Staging and committing in a repository the front end has open. The bodies resolve the open
// repository and hand the work to the git layer (git/staging.hpp), which checks the user's view
// again under the worktree's write lock. A commit's outcome goes to telemetry, timed from just
// after the open-repository check (a repository that is not open is not reported).

#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "model/repository.hpp"
#include "commands/router.hpp"

namespace commands {

struct Core;

// Stages (`stage` true) or unstages the files `paths` of the worktree `path`.
boost::asio::awaitable<std::expected<void, std::string>> stage_files(const Core& core, std::string path,
                                                                     std::vector<std::string> paths, bool stage);

// Commits the staged index of the worktree `path` when it still matches `input.snapshot`.
boost::asio::awaitable<std::expected<void, std::string>> create_commit(const Core& core, std::string path,
                                                                       model::CommitInput input);

// stage_files ("path", "paths", "stage") and create_commit ("path", "input").
void register_changes_commit(Router& router);

}  // namespace commands
