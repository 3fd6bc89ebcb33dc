#pragma once

// Finding out how an instance's program was installed: its path through the login shell, its real
// path, and then Homebrew, Bun or the program's own installer (agent/updates/installation.hpp).

#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "agent/model/instance.hpp"
#include "agent/updates/installation.hpp"

namespace agent::updates {

// Nothing when the login shell finds no program or its real path is not a regular file. A program
// under a Homebrew prefix whose brew cannot confirm it (bin/brew missing, "--prefix" failing or
// naming another folder) is installed but cannot be updated from here: no action.
boost::asio::awaitable<std::optional<Installation>> resolve(model::AgentInstance instance,
                                                           std::chrono::milliseconds brew_limit);

}  // namespace agent::updates
