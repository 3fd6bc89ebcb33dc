/*
 * Detects the iOS project of an open worktree for the front end. The handler reads the "path"
 * argument and the "core" state, then calls `detect_ios_project`, which first makes sure the path
 * is open, then runs detection on the blocking pool and answers the project or null as JSON. Each
 * failure along the way becomes the command's error text.
 */
#include "commands/ios_commands.hpp"

#include <memory>
#include <utility>

#include "commands/answer.hpp"
#include "commands/core.hpp"
#include "commands/helpers.hpp"
#include "runtime/runtime.hpp"
#include "workspace/ios_project.hpp"

namespace commands::workspace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace runs = ::workspace::runs;
using model::IosProject;

namespace {

asio::awaitable<shell::Answer> detect_ios_project_handler(Context& ctx) {
  auto path = ctx.args().get<std::string>("path");
  if (!path) co_return fail(path.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  // The shared `Core` is held for the whole coroutine, so the reference passed below stays valid
  // across the await.
  const std::shared_ptr<Core> held = std::move(*core);
  auto detecting = detect_ios_project(*held, ctx.app().runtime(), fs::path(std::move(*path)));
  auto project = co_await std::move(detecting);
  if (!project) co_return fail(project.error());
  co_return model::to_json_value(*project);
}

}  // namespace

asio::awaitable<std::expected<std::optional<IosProject>, std::string>> detect_ios_project(const Core& core,
                                                                                          runtime::Runtime& runtime,
                                                                                          fs::path path) {
  auto open = check_open(core, path);
  if (!open) co_return std::unexpected(std::move(open.error()));
  // The checked worktree path is moved into the task; detection blocks on file reads, which is why
  // it runs on the pool.
  auto detecting = runtime.spawn_blocking([worktree = std::move(*open)] { return runs::detect(worktree); });
  auto project = co_await std::move(detecting);
  if (!project) co_return std::unexpected(err(std::move(project.error())));
  co_return std::move(*project);
}

void register_ios(Router& router) {
  router.add_async("detect_ios_project", [](Context& ctx) { return detect_ios_project_handler(ctx); });
}

}  // namespace commands::workspace
