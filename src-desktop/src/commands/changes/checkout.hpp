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

#include "commands/context.hpp"
#include "commands/core.hpp"
#include "shell/invoke.hpp"

namespace commands::changes {

// `name` is a local branch, or with `remote` a remote branch "<remote>/<branch>".
boost::asio::awaitable<std::expected<std::string, std::string>> checkout_branch(const Core& core,
                                                                                std::filesystem::path path,
                                                                                std::string name, bool remote);

// Detaches HEAD at `oid` (4 to 64 hexadecimal digits).
boost::asio::awaitable<std::expected<std::string, std::string>> checkout_commit(const Core& core,
                                                                                std::filesystem::path path,
                                                                                std::string oid);

// The commands: "path", "name", "remote"; "path", "oid".
boost::asio::awaitable<shell::Answer> checkout_branch(Context& ctx);
boost::asio::awaitable<shell::Answer> checkout_commit(Context& ctx);

}  // namespace commands::changes
