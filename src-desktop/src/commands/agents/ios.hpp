#pragma once

// The iOS project of an open worktree, as the run settings show it: which app a run would build
// and launch, found from the worktree's files on the blocking pool. Detection reads only files of
// the worktree, never follows a link to one and never blocks on a FIFO (see
// workspace/ios_project.hpp); it takes no git lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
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

// The iOS project of the open repository or worktree at `path`; none when it holds none. Detection
// runs on the blocking pool of the application's runtime.
boost::asio::awaitable<std::expected<std::optional<model::IosProject>, std::string>> detect_ios_project(
    const Core& core, const shell::App& app, std::string path);

// What a successful device run installed: the simulator, the app, and the worktree, branch and
// commit it was built from (as they were when the run started).
struct RunInstall {
  std::string device_id;
  std::string bundle_id;
  std::string worktree;               // the worktree's path as text (invalid UTF-8 replaced)
  std::optional<std::string> branch;  // none on a detached HEAD
  std::string commit;
  std::int64_t installed_at = 0;  // ms since the Unix epoch, 0 before it
};
// Receives the installs of runs that ended with status 0 for an app whose bundle identifier is
// known; called on the terminal's thread. Its failures are its own.
using InstallSink = std::function<void(RunInstall)>;

// Builds, installs and launches the worktree's app on the simulator `device_id` in a new terminal
// of the repository (the saved run command, when there is one, in place of the build), and hands
// a successful run's install to `installs` when the run ends.
boost::asio::awaitable<std::expected<model::TerminalInfo, std::string>> start_device_run_reporting(
    const Core& core, std::filesystem::path path, std::string device_id, std::uint16_t cols, std::uint16_t rows,
    InstallSink installs);

// The same run as the window starts it; a successful run's install is recorded with the agent
// services' device previews (when they run in this process).
boost::asio::awaitable<std::expected<model::TerminalInfo, std::string>> start_device_run(
    const Core& core, std::string path, std::string device_id, std::uint16_t cols, std::uint16_t rows);

void register_agents_ios(Router& router);

}  // namespace commands
