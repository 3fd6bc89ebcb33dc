/*
 * Turns the settings kept in the application data folder into front-end commands: the worktree
 * location, the recent-repository list and project icons. Each body passes core.data_dir to
 * projects::worktree_location or projects::recents and hands their failure text through unchanged.
 * The reveal and icon commands first read the recent list and act only on a path found in it, so a
 * path outside the list is never opened or read. Only the icon lookup leaves the calling thread;
 * its file reads run on the runtime's blocking pool.
 */
#include "commands/projects/recents.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "commands/declare.hpp"
#include "commands/helpers.hpp"
#include "os/folders.hpp"
#include "projects/project_icon.hpp"
#include "projects/recents.hpp"
#include "projects/worktree_location.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"

namespace commands {

namespace location = projects::worktree_location;
namespace recents = projects::recents;

// ---- Worktree location --------------------------------------------------------------------------

std::expected<model::WorktreeLocation, std::string> get_worktree_location(const Core& core) {
  // Without a home folder the managed location cannot be placed, so the command fails with the
  // home lookup's error text.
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

// ---- Recent repositories ------------------------------------------------------------------------

std::expected<std::vector<model::RecentRepository>, std::string> list_recent_repositories(const Core& core) {
  return recents::list(core.data_dir);
}

std::expected<void, std::string> pin_recent_repository(const Core& core, const std::string& path, bool pinned) {
  return recents::pin(core.data_dir, path, pinned);
}

std::expected<void, std::string> forget_recent_repository(const Core& core, const std::string& path) {
  return recents::forget(core.data_dir, path);
}

std::expected<void, std::string> restore_recent_repository(const Core& core, const model::RecentRepository& recent) {
  return recents::restore(core.data_dir, recent);
}

std::expected<void, std::string> reveal_recent_repository(const Core& core, const std::string& path) {
  // The list is read again on each call, so a path forgotten in the meantime is refused.
  auto entries = recents::list(core.data_dir);
  if (!entries) return std::unexpected(std::move(entries.error()));
  const auto found = std::ranges::find(*entries, path, &model::RecentRepository::path);
  // stat follows symbolic links, so a listed link to a folder is revealed, while a dangling link
  // or a plain file answers the unavailable text.
  struct ::stat entry {};
  if (found == entries->end() || ::stat(found->path.c_str(), &entry) != 0 || !S_ISDIR(entry.st_mode))
    return std::unexpected(std::string(folder_unavailable_text));
  return core.opener(found->path);
}

// ---- Project icons ------------------------------------------------------------------------------

std::expected<std::optional<std::string>, std::string> find_project_icon(const Core& core, const std::string& path) {
  auto entries = recents::list(core.data_dir);
  if (!entries) return std::unexpected(std::move(entries.error()));
  // A path outside the recent list answers no icon rather than an error.
  if (std::ranges::find(*entries, path, &model::RecentRepository::path) == entries->end()) return std::nullopt;
  return projects::project_icon::find(path);
}

boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> get_project_icon(
    const Core& core, const shell::App& app, std::string path) {
  // The by-reference captures stay valid because this coroutine's frame keeps core and path alive
  // until the awaited task finishes.
  auto lookup = app.runtime().spawn_blocking([&core, &path] { return find_project_icon(core, path); });
  auto found = co_await std::move(lookup);
  // A fault of the blocking pool reaches the front end as its message text; the lookup's own
  // answer passes through as it is.
  if (!found) co_return std::unexpected(found.error().message());
  co_return std::move(*found);
}

// The quoted names after each command name are the argument keys, matched in order to the body's
// parameters that follow Core and App.
void register_projects_recents(Router& router) {
  declare<&get_worktree_location, RecordAnswer>(router, "get_worktree_location");
  declare<&set_worktree_location, RecordAnswer>(router, "set_worktree_location", "mode", "customPath");
  declare<&list_recent_repositories, RecordAnswer>(router, "list_recent_repositories");
  declare<&pin_recent_repository>(router, "pin_recent_repository", "path", "pinned");
  declare<&forget_recent_repository>(router, "forget_recent_repository", "path");
  declare<&restore_recent_repository>(router, "restore_recent_repository", "recent");
  declare<&reveal_recent_repository>(router, "reveal_recent_repository", "path");
  declare<&get_project_icon>(router, "get_project_icon", "path");
}

}  // namespace commands
