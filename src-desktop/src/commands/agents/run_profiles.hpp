#pragma once

// The run profile that a repository's worktrees share: the command a device run starts in place of
// the build. Profiles are keyed by the repository's common git folder, so every worktree of a
// repository reads and writes one profile; the store serialises them itself. Each body resolves the
// open repository first and does its file work on the blocking pool of the application's runtime; a
// task that fails there is answered with its text.

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/router.hpp"
#include "model/workspace.hpp"

namespace shell {
class App;
}

namespace commands {

struct Core;

boost::asio::awaitable<std::expected<model::RunProfile, std::string>> get_run_profile(const Core& core,
                                                                                      const shell::App& app,
                                                                                      std::string path);

// Stores `run` (trimmed) as the repository's run command; none, or white space alone, removes it.
boost::asio::awaitable<std::expected<model::RunProfile, std::string>> set_run_profile(const Core& core,
                                                                                      const shell::App& app,
                                                                                      std::string path,
                                                                                      std::optional<std::string> run);

void register_agents_run_profiles(Router& router);

}  // namespace commands
