#pragma once

// Running an update or Homebrew command through the user's login shell, which sets up its
// environment and then replaces itself with the command (exec "$@" through /usr/bin/env, so the
// action's entries win over what the start-up files set).
//
// The command runs in the system's temporary folder, in a process group of its own that is killed
// when the run ends, however it ends; inherited GIT_* variables are removed; standard input and
// standard error are the null device.

#include <chrono>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent/model/instance.hpp"
#include "agent/updates/installation.hpp"

namespace agent::updates {

// Standard output kept of a command whose output is wanted; more fails the run.
inline constexpr std::size_t max_command_output = 262'144;

// The output (empty unless `keep_output`), or "failed" (no start, a non-zero exit, too much
// output) or "timed_out" (reading and waiting took longer than `limit`).
boost::asio::awaitable<std::expected<std::string, model::AgentUpdateError>> run(Action action,
                                                                               std::chrono::milliseconds limit,
                                                                               bool keep_output);

}  // namespace agent::updates
