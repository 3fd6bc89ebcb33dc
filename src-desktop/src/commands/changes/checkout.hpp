#pragma once

// Checkout commands: switching a worktree to a branch (a local one, or a remote one through the
// local branch that tracks it) and detaching it at a commit.
//
// Each command is a body over `Core` and plain values, which the remote routing calls as well, and
// a handler that reads the arguments and answers. Both answer git's text for the switch, or the
// text of the failure. Only the branch checkout tells telemetry about its git work, timed from just
// after the repository check (a repository that is not open is not reported).

#include <expected>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/core.hpp"
#include "shell/invoke.hpp"
#include "commands/router.hpp"

namespace commands {

// `name` is a local branch, or with `remote` a remote branch "<remote>/<branch>".
boost::asio::awaitable<std::expected<std::string, std::string>> checkout_branch(const Core& core,
                                                                                std::string path,
                                                                                std::string name, bool remote);

// Detaches HEAD at `oid` (4 to 64 hexadecimal digits).
boost::asio::awaitable<std::expected<std::string, std::string>> checkout_commit(const Core& core,
                                                                                std::string path,
                                                                                std::string oid);

// checkout_branch ("path", "name", "remote") and checkout_commit ("path", "oid").
void register_changes_checkout(Router& router);

}  // namespace commands
