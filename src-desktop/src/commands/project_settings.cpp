/*
 * Implements the settings-file project commands in two layers. Bodies over `Core` resolve the home
 * folder or check that a repository is open, then hand over to the worktree-location, recents,
 * archive and icon stores. Handlers read each argument in order, fetch the "core" state, call the
 * body and turn its outcome into an answer, so argument errors are answered before the state is
 * looked up. Only the icon handler leaves the main thread, running its body on the blocking pool.
 */
#include "commands/project_settings.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <boost/json/array.hpp>

#include "commands/answer.hpp"
#include "commands/helpers.hpp"
#include "git/args.hpp"
#include "os/folders.hpp"
#include "projects/archive.hpp"
#include "projects/project_icon.hpp"
#include "projects/recents.hpp"
#include "projects/worktree_location.hpp"
#include "runtime/runtime.hpp"

namespace commands::projects {

namespace location = ::projects::worktree_location;
namespace recents = ::projects::recents;
namespace archive = ::projects::archive;

// ---- Worktree location --------------------------------------------------------------------------

std::expected<model::WorktreeLocation, std::string> get_worktree_location(const Core& core) {
  // The home folder is looked up on every call; a failure to find it is answered as error text.
  auto home = os::home_dir();
  if (!home) return std::unexpected(err(home.error()));
  return location::get(core.data_dir, *home);
}

std::expected<model::WorktreeLocation, std::string> set_worktree_location(
    const Core& core, model::WorktreeLocationMode mode, const std::optional<std::string>& custom_path) {
  // Same home lookup as the getter, so the answered location has the same base.
  auto home = os::home_dir();
  if (!home) return std::unexpected(err(home.error()));
  return location::set(core.data_dir, *home, mode, custom_path);
}

// ---- Recent repositories ------------------------------------------------------------------------

std::expected<std::vector<model::RecentRepository>, std::string> list_recent_repositories(const Core& core) {
  return recents::list(core.data_dir);
}

// Pin, forget and restore pass straight to the recents store, which does the matching and writing.
std::expected<void, std::string> pin_recent_repository(const Core& core, const std::string& path, bool pinned) {
  return recents::pin(core.data_dir, path, pinned);
}

std::expected<void, std::string> forget_recent_repository(const Core& core, const std::string& path) {
  return recents::forget(core.data_dir, path);
}

std::expected<void, std::string> restore_recent_repository(const Core& core, const model::RecentRepository& recent) {
  return recents::restore(core.data_dir, recent);
}

// Opens a folder only when the path is in the recent list and names an existing directory; a
// missing entry, a failed `stat` or a non-directory all answer the unavailable text.
std::expected<void, std::string> reveal_recent_repository(const Core& core, const std::string& path) {
  auto entries = recents::list(core.data_dir);
  if (!entries) return std::unexpected(std::move(entries.error()));
  // Matched by equality with the stored path; no normalization happens here.
  const auto found = std::ranges::find(*entries, path, &model::RecentRepository::path);
  // `stat` follows symbolic links, so a link to a directory counts as a folder.
  struct ::stat entry {};
  if (found == entries->end() || ::stat(found->path.c_str(), &entry) != 0 || !S_ISDIR(entry.st_mode))
    return std::unexpected(std::string(folder_unavailable_text));
  // The opener in `Core` receives the listed entry's path.
  return core.opener(found->path);
}

// ---- Archived branches --------------------------------------------------------------------------

std::expected<void, std::string> set_branch_archived(const Core& core, const std::string& path,
                                                     const std::string& name, bool archived) {
  // The repository must be open; `check_open` answers its own path, which then keys the marks.
  auto open = check_open(core, path);
  if (!open) return std::unexpected(std::move(open.error()));
  // The branch name is checked by the git argument rules whether the mark is being set or cleared.
  if (auto checked = git::args::check_name(name); !checked) return std::unexpected(err(checked.error()));
  return archive::set(core.data_dir, open->string(), name, archived);
}

std::expected<std::vector<std::string>, std::string> list_archived_branches(const Core& core, const std::string& path) {
  auto open = check_open(core, path);
  if (!open) return std::unexpected(std::move(open.error()));
  // Loads the marks of every repository and picks this one's; a repository without an entry
  // answers an empty list, not an error.
  auto marks = archive::load(core.data_dir);
  if (!marks) return std::unexpected(std::move(marks.error()));
  auto found = marks->find(open->string());
  if (found == marks->end()) return std::vector<std::string>{};
  // The list is moved out of the loaded map, which is discarded afterwards.
  return std::move(found->second);
}

// ---- Project icons ------------------------------------------------------------------------------

std::expected<std::optional<std::string>, std::string> get_project_icon(const Core& core, const std::string& path) {
  // An icon is looked up only for a path in the recent list, matched by equality; any other path
  // answers none without touching its folder.
  auto entries = recents::list(core.data_dir);
  if (!entries) return std::unexpected(std::move(entries.error()));
  if (std::ranges::find(*entries, path, &model::RecentRepository::path) == entries->end()) return std::nullopt;
  return ::projects::project_icon::find(path);
}

// ---- Handlers -----------------------------------------------------------------------------------

namespace {

// Turns a body's outcome into an answer: the error text as a failure, otherwise the value as JSON.
template <class T>
shell::Answer answer(const std::expected<T, std::string>& outcome) {
  if (!outcome) return fail(outcome.error());
  return model::to_json_value(*outcome);
}

}  // namespace

shell::Answer get_worktree_location(Context& ctx) {
  auto core = ctx.state<Core>("core");
  if (!core) return fail(core.error());
  // `**core`: the state comes back as an expected around a shared pointer to `Core`.
  return answer(get_worktree_location(**core));
}

shell::Answer set_worktree_location(Context& ctx) {
  // "mode" is decoded straight into the enum; a value outside it fails before the core lookup.
  auto mode = ctx.args().get<model::WorktreeLocationMode>("mode");
  if (!mode) return fail(mode.error());
  auto custom_path = ctx.args().get<std::optional<std::string>>("customPath");
  if (!custom_path) return fail(custom_path.error());
  auto core = ctx.state<Core>("core");
  if (!core) return fail(core.error());
  return answer(set_worktree_location(**core, *mode, *custom_path));
}

shell::Answer list_recent_repositories(Context& ctx) {
  auto core = ctx.state<Core>("core");
  if (!core) return fail(core.error());
  return answer(list_recent_repositories(**core));
}

shell::Answer pin_recent_repository(Context& ctx) {
  auto path = ctx.args().get<std::string>("path");
  if (!path) return fail(path.error());
  auto pinned = ctx.args().get<bool>("pinned");
  if (!pinned) return fail(pinned.error());
  auto core = ctx.state<Core>("core");
  if (!core) return fail(core.error());
  // Void outcomes go through `reply`, since `answer` needs a value to turn into JSON.
  return reply(pin_recent_repository(**core, *path, *pinned));
}

shell::Answer forget_recent_repository(Context& ctx) {
  auto path = ctx.args().get<std::string>("path");
  if (!path) return fail(path.error());
  auto core = ctx.state<Core>("core");
  if (!core) return fail(core.error());
  return reply(forget_recent_repository(**core, *path));
}

shell::Answer restore_recent_repository(Context& ctx) {
  // The entry is decoded whole from "recent", so the restore gets back every field the list sent.
  auto recent = ctx.args().get<model::RecentRepository>("recent");
  if (!recent) return fail(recent.error());
  auto core = ctx.state<Core>("core");
  if (!core) return fail(core.error());
  return reply(restore_recent_repository(**core, *recent));
}

shell::Answer reveal_recent_repository(Context& ctx) {
  auto path = ctx.args().get<std::string>("path");
  if (!path) return fail(path.error());
  auto core = ctx.state<Core>("core");
  if (!core) return fail(core.error());
  return reply(reveal_recent_repository(**core, *path));
}

shell::Answer set_branch_archived(Context& ctx) {
  auto path = ctx.args().get<std::string>("path");
  if (!path) return fail(path.error());
  auto name = ctx.args().get<std::string>("name");
  if (!name) return fail(name.error());
  auto archived = ctx.args().get<bool>("archived");
  if (!archived) return fail(archived.error());
  auto core = ctx.state<Core>("core");
  if (!core) return fail(core.error());
  return reply(set_branch_archived(**core, *path, *name, *archived));
}

shell::Answer list_archived_branches(Context& ctx) {
  auto path = ctx.args().get<std::string>("path");
  if (!path) return fail(path.error());
  auto core = ctx.state<Core>("core");
  if (!core) return fail(core.error());
  auto branches = list_archived_branches(**core, *path);
  if (!branches) return fail(branches.error());
  // Built directly as a JSON array of strings, in the store's marking order.
  boost::json::array names;
  for (auto& branch : *branches) names.emplace_back(std::move(branch));
  return boost::json::value(std::move(names));
}

boost::asio::awaitable<shell::Answer> get_project_icon(Context& ctx) {
  auto path = ctx.args().get<std::string>("path");
  if (!path) co_return fail(path.error());
  auto core = ctx.state<Core>("core");
  if (!core) co_return fail(core.error());
  // The shared `Core` and the path are moved into the task, so both outlive this coroutine's
  // suspension.
  auto lookup = ctx.app().runtime().spawn_blocking(
      [core = std::move(*core), path = std::move(*path)] { return get_project_icon(*core, path); });
  auto found = co_await std::move(lookup);
  // Three layers unwrap in turn: the task's own failure (its error message), then the body's error
  // text, then the optional icon.
  if (!found) co_return fail(found.error().message());
  if (!*found) co_return fail(found->error());
  // A project without an icon answers JSON null, not a failure.
  if (!**found) co_return boost::json::value(nullptr);
  // The data URL is answered as a plain JSON string.
  co_return boost::json::value(boost::json::string(***found));
}

void register_project_settings(Router& router) {
  router.add_sync("get_worktree_location", [](Context& ctx) { return get_worktree_location(ctx); });
  router.add_sync("set_worktree_location", [](Context& ctx) { return set_worktree_location(ctx); });
  router.add_sync("list_recent_repositories", [](Context& ctx) { return list_recent_repositories(ctx); });
  router.add_sync("pin_recent_repository", [](Context& ctx) { return pin_recent_repository(ctx); });
  router.add_sync("forget_recent_repository", [](Context& ctx) { return forget_recent_repository(ctx); });
  router.add_sync("restore_recent_repository", [](Context& ctx) { return restore_recent_repository(ctx); });
  router.add_sync("reveal_recent_repository", [](Context& ctx) { return reveal_recent_repository(ctx); });
  router.add_sync("set_branch_archived", [](Context& ctx) { return set_branch_archived(ctx); });
  router.add_sync("list_archived_branches", [](Context& ctx) { return list_archived_branches(ctx); });
  // The only asynchronous registration, matching the coroutine handler above.
  router.add_async("get_project_icon", [](Context& ctx) { return get_project_icon(ctx); });
}

}  // namespace commands::projects
