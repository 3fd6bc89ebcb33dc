#pragma once

// Pushing the current branch of a worktree of an open repository, optionally setting its upstream
// on a named remote. The git step and its locks are the git layer's (git/push.hpp); the body
// resolves the repository, times the push for telemetry and words the outcome.

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include "commands/router.hpp"

namespace commands {

struct Core;

// Git's text for the push; a push the remote refused because its branch moved on answers
// "The upstream has commits this branch does not have. Pull them, then push again.".
boost::asio::awaitable<std::expected<std::string, std::string>> push(const Core& core, std::string path,
                                                                   std::optional<std::string> set_upstream);

// push ("path", "setUpstream"), answering git's text.
void register_changes_push(Router& router);

}  // namespace commands
