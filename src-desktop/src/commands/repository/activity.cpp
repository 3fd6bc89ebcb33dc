/*
 * Answers a workspace-activity snapshot for several open repositories. The command passes the
 * app's runtime and default options to scan_workspace_activity, which caps the number of paths,
 * resolves each through check_open, and hands the resolved paths to workspace::activity::snapshot.
 */
#include "commands/repository/activity.hpp"

#include <filesystem>
#include <memory>
#include <utility>

#include "commands/declare.hpp"
#include "commands/helpers.hpp"
#include "shell/app.hpp"
#include "runtime/runtime.hpp"

namespace commands {

namespace fs = std::filesystem;
using boost::asio::awaitable;

awaitable<std::expected<model::WorkspaceActivity, std::string>> get_workspace_activity(
    const Core& core, const shell::App& app, std::vector<std::string> paths) {
  // The command always uses default options; only direct callers of scan_workspace_activity can
  // pass others.
  auto scanning = scan_workspace_activity(core, app.runtime(), std::move(paths), {});
  auto activity = co_await std::move(scanning);
  co_return activity;
}

awaitable<std::expected<model::WorkspaceActivity, std::string>> scan_workspace_activity(
    const Core& core, runtime::Runtime& runtime, std::vector<std::string> paths, workspace::activity::Options options) {
  // The size cap is checked before any path is resolved, so an oversized list fails without
  // touching the repositories.
  if (paths.size() > max_activity_projects) co_return std::unexpected(std::string(too_many_projects_text));
  std::vector<fs::path> repositories;
  repositories.reserve(paths.size());
  for (const auto& path : paths) {
    // Resolution stops at the first path that is not open and answers its text; the others keep
    // their order.
    auto open = check_open(core, fs::path(path));
    if (!open) co_return std::unexpected(std::move(open.error()));
    repositories.push_back(std::move(*open));
  }
  // The snapshot gets the data dir along with the resolved paths and the options.
  auto scanning = workspace::activity::snapshot(runtime, core.data_dir, std::move(repositories), std::move(options));
  auto activity = co_await std::move(scanning);
  co_return activity;
}

void register_repository_activity(Router& router) {
  // Only get_workspace_activity is a command; scan_workspace_activity is not declared here.
  declare<&get_workspace_activity, RecordAnswer>(router, "get_workspace_activity", "paths");
}

}  // namespace commands
