#pragma once

// The activity in the worktrees of a set of open projects: the agent sessions that recently
// reported from them and the local servers listening from inside them (workspace/activity.hpp).
// Only the argument checks can fail; everything the scan cannot learn lowers the answer's status.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/core.hpp"
#include "commands/router.hpp"
#include "model/workspace.hpp"
#include "workspace/activity.hpp"

namespace runtime {
class Runtime;
}

namespace shell {
class App;
}

namespace commands {

// The most projects one scan covers.
inline constexpr std::size_t max_activity_projects = 32;
inline constexpr std::string_view too_many_projects_text = "Too many projects for an activity scan.";

// The snapshot of the open repositories at `paths` (at most 32, each checked before the scan
// waits for its turn), on the application's runtime.
boost::asio::awaitable<std::expected<model::WorkspaceActivity, std::string>> get_workspace_activity(
    const Core& core, const shell::App& app, std::vector<std::string> paths);

// The same on `runtime` with `options`, which let tests point at another lsof.
boost::asio::awaitable<std::expected<model::WorkspaceActivity, std::string>> scan_workspace_activity(
    const Core& core, runtime::Runtime& runtime, std::vector<std::string> paths, workspace::activity::Options options);

// get_workspace_activity ("paths"), answering its record.
void register_repository_activity(Router& router);

}  // namespace commands
