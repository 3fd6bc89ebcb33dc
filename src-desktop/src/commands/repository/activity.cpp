#include "commands/repository/activity.hpp"

#include <filesystem>
#include <memory>
#include <utility>

#include "commands/answer.hpp"
#include "commands/helpers.hpp"
#include "runtime/runtime.hpp"

namespace commands::repository {

namespace fs = std::filesystem;
using boost::asio::awaitable;

awaitable<std::expected<model::WorkspaceActivity, std::string>> get_workspace_activity(
    const Core& core, runtime::Runtime& runtime, std::vector<std::string> paths, workspace::activity::Options options) {
  if (paths.size() > max_activity_projects) co_return std::unexpected(std::string(too_many_projects_text));
  std::vector<fs::path> repositories;
  repositories.reserve(paths.size());
  for (const auto& path : paths) {
    auto open = check_open(core, fs::path(path));
    if (!open) co_return std::unexpected(std::move(open.error()));
    repositories.push_back(std::move(*open));
  }
  auto scanning = workspace::activity::snapshot(runtime, core.data_dir, std::move(repositories), std::move(options));
  auto activity = co_await std::move(scanning);
  co_return activity;
}

namespace {

awaitable<shell::Answer> get_workspace_activity_handler(Context& ctx) {
  auto paths = ctx.args().get<std::vector<std::string>>("paths");
  if (!paths) co_return fail(paths.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  const std::shared_ptr<Core> held = std::move(*core);
  auto scanning = get_workspace_activity(*held, ctx.app().runtime(), std::move(*paths));
  auto activity = co_await std::move(scanning);
  if (!activity) co_return fail(activity.error());
  co_return model::to_json_value(*activity);
}

}  // namespace

void register_activity(Router& router) {
  router.add_async("get_workspace_activity", [](Context& ctx) { return get_workspace_activity_handler(ctx); });
}

}  // namespace commands::repository
