#pragma once

// Project commands kept in settings files of the application data folder: the worktree location,
// recent repositories and the icons of recent projects.
//
// Bodies answer failures as the text the front end shows. All but the icon lookup are synchronous
// and run on the main thread.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/core.hpp"
#include "commands/router.hpp"
#include "model/project.hpp"

namespace shell {
class App;
}

namespace commands {

// ---- Worktree location --------------------------------------------------------------------------

// The location in force, with the managed folder under the user's home folder.
std::expected<model::WorktreeLocation, std::string> get_worktree_location(const Core& core);

// Sets the mode and, when given, the custom folder; answers the new location.
std::expected<model::WorktreeLocation, std::string> set_worktree_location(
    const Core& core, model::WorktreeLocationMode mode, const std::optional<std::string>& custom_path);

// ---- Recent repositories ------------------------------------------------------------------------

inline constexpr std::string_view folder_unavailable_text = "This project folder is unavailable.";

// The list in file order, entries whose folders are gone included.
std::expected<std::vector<model::RecentRepository>, std::string> list_recent_repositories(const Core& core);
std::expected<void, std::string> pin_recent_repository(const Core& core, const std::string& path, bool pinned);
std::expected<void, std::string> forget_recent_repository(const Core& core, const std::string& path);
// Takes back an entry exactly as the list delivered it.
std::expected<void, std::string> restore_recent_repository(const Core& core, const model::RecentRepository& recent);
// Shows a listed project's folder in the file manager; a path that is not listed is never opened.
std::expected<void, std::string> reveal_recent_repository(const Core& core, const std::string& path);

// ---- Project icons ------------------------------------------------------------------------------

// The icon of a recent project as a data URL; none for a path that is not in the recent list (the
// repository need not be open) or a project without an icon. Blocks on file input.
std::expected<std::optional<std::string>, std::string> find_project_icon(const Core& core, const std::string& path);

// find_project_icon on the blocking pool of the application's runtime.
boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> get_project_icon(
    const Core& core, const shell::App& app, std::string path);

// get_worktree_location, set_worktree_location ("mode", "customPath": text, null or absent), the
// recent-repository commands and get_project_icon.
void register_projects_recents(Router& router);

}  // namespace commands
