#pragma once

// Publishing a local branch of an open repository that need not be checked out: to a named branch
// of a named remote, or to its upstream (recording one when it has none). The git steps and their
// locks are the git layer's (git/push.hpp); the bodies resolve the repository, time the push for
// telemetry and word the outcome.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include "commands/router.hpp"

namespace commands {

struct Core;

// Git's text for pushing `local` to `remote_branch` of `remote`, never forced.
boost::asio::awaitable<std::expected<std::string, std::string>> push_branch(const Core& core, std::string path,
                                                                          std::string remote, std::string local,
                                                                          std::string remote_branch);

// Git's text for pushing the local branch `name` to its upstream, or to the one remote the
// repository offers for it (then recorded as its upstream).
boost::asio::awaitable<std::expected<std::string, std::string>> push_local_branch(const Core& core,
                                                                                std::string path,
                                                                                std::string name);

// push_branch ("path", "remote", "local", "remoteBranch") and push_local_branch ("path", "name").
void register_changes_push_branch(Router& router);

}  // namespace commands
