#include "commands/project_settings.hpp"

#include "commands/answer.hpp"
#include "commands/helpers.hpp"
#include "os/folders.hpp"
#include "projects/worktree_location.hpp"

namespace commands::projects {

namespace location = ::projects::worktree_location;

// ---- Worktree location --------------------------------------------------------------------------

std::expected<model::WorktreeLocation, std::string> get_worktree_location(const Core& core) {
  auto home = os::home_dir();
  if (!home) return std::unexpected(err(home.error()));
  return location::get(core.data_dir, *home);
}

std::expected<model::WorktreeLocation, std::string> set_worktree_location(
    const Core& core, model::WorktreeLocationMode mode, const std::optional<std::string>& custom_path) {
  auto home = os::home_dir();
  if (!home) return std::unexpected(err(home.error()));
  return location::set(core.data_dir, *home, mode, custom_path);
}

namespace {

template <class T>
shell::Answer answer(const std::expected<T, std::string>& outcome) {
  if (!outcome) return fail(outcome.error());
  return model::to_json_value(*outcome);
}

}  // namespace

shell::Answer get_worktree_location(Context& ctx) {
  auto core = ctx.state<Core>("core");
  if (!core) return fail(core.error());
  return answer(get_worktree_location(**core));
}

shell::Answer set_worktree_location(Context& ctx) {
  auto mode = ctx.args().get<model::WorktreeLocationMode>("mode");
  if (!mode) return fail(mode.error());
  auto custom_path = ctx.args().get<std::optional<std::string>>("customPath");
  if (!custom_path) return fail(custom_path.error());
  auto core = ctx.state<Core>("core");
  if (!core) return fail(core.error());
  return answer(set_worktree_location(**core, *mode, *custom_path));
}

void register_project_settings(Router& router) {
  router.add_sync("get_worktree_location", [](Context& ctx) { return get_worktree_location(ctx); });
  router.add_sync("set_worktree_location", [](Context& ctx) { return set_worktree_location(ctx); });
}

}  // namespace commands::projects
