#pragma once

// Bringing remote work into an open repository: fetching every remote, the background refresh's
// unattended fetch, and pulling the current branch of a worktree or a named local branch. The git
// steps and their locks are the git layer's (git/pull.hpp); these bodies resolve the repository,
// time the operation for telemetry and word the outcome.

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include "commands/router.hpp"

namespace commands {

struct Core;

struct FetchTimings {
  // How long the unattended fetch may run before git and everything it started are stopped.
  std::chrono::seconds quiet_fetch_limit{90};
};

// Git's text for "fetch --all --prune".
boost::asio::awaitable<std::expected<std::string, std::string>> fetch_remotes(const Core& core, std::string path);

// "fetched", or "busy" when another write holds the repository (nothing was started then).
boost::asio::awaitable<std::expected<std::string, std::string>> fetch_remotes_quietly(const Core& core,
                                                                                    std::string path);
// The same within the limits of `timings`.
boost::asio::awaitable<std::expected<std::string, std::string>> fetch_remotes_quietly_within(const Core& core,
                                                                                           std::string path,
                                                                                           FetchTimings timings);

// Git's text for the pull of the branch checked out at `path`, or of the local `branch` wherever it
// is checked out (a fast-forward fetch into it where it is checked out nowhere).
// `ff_only` absent is false.
boost::asio::awaitable<std::expected<std::string, std::string>> pull(const Core& core, std::string path,
                                                                   std::optional<bool> ff_only,
                                                                   std::optional<std::string> branch);

// fetch_remotes ("path"), fetch_remotes_quietly ("path") and pull ("path", "ffOnly", "branch"), each answering a text.
void register_changes_fetch_pull(Router& router);

}  // namespace commands
