#pragma once

// Project commands kept in settings files of the application data folder: the worktree location,
// recent repositories, archived branches, and the icons of recent projects.
//
// Each command is a body over `Core` and plain values, which the remote routing calls as well, and
// a handler that reads the arguments and answers. Bodies answer failures as the text the front end
// shows. All but the icon lookup are synchronous and run on the main thread.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/core.hpp"
#include "commands/router.hpp"
#include "model/project.hpp"

namespace commands::projects {

// ---- Worktree location --------------------------------------------------------------------------

// The location in force, with the managed folder under the user's home folder.
std::expected<model::WorktreeLocation, std::string> get_worktree_location(const Core& core);

// Sets the mode and, when given, the custom folder; answers the new location.
std::expected<model::WorktreeLocation, std::string> set_worktree_location(
    const Core& core, model::WorktreeLocationMode mode, const std::optional<std::string>& custom_path);

// The commands: no arguments; "mode" and "customPath" (text, null or absent).
shell::Answer get_worktree_location(Context& ctx);
shell::Answer set_worktree_location(Context& ctx);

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

// The commands: no arguments; "path" and "pinned"; "path"; "recent" (an entry); "path".
shell::Answer list_recent_repositories(Context& ctx);
shell::Answer pin_recent_repository(Context& ctx);
shell::Answer forget_recent_repository(Context& ctx);
shell::Answer restore_recent_repository(Context& ctx);
shell::Answer reveal_recent_repository(Context& ctx);

// ---- Archived branches --------------------------------------------------------------------------
// Keyed by the open repository's own path as `check_open` answers it for the "path" argument, so
// that two spellings of one repository ("//repo", "/repo") share one list.

// Sets or clears the mark of a branch (which need not exist) after checking its name.
std::expected<void, std::string> set_branch_archived(const Core& core, const std::string& path,
                                                     const std::string& name, bool archived);
// The marked branches of the repository in the order they were marked; none when it has none.
std::expected<std::vector<std::string>, std::string> list_archived_branches(const Core& core, const std::string& path);

// The commands: "path", "name" and "archived"; "path".
shell::Answer set_branch_archived(Context& ctx);
shell::Answer list_archived_branches(Context& ctx);

// ---- Project icons ------------------------------------------------------------------------------

// The icon of a recent project as a data URL; none for a path that is not in the recent list (the
// repository need not be open) or a project without an icon. Blocks on file input.
std::expected<std::optional<std::string>, std::string> get_project_icon(const Core& core, const std::string& path);

// The command: "path"; the lookup runs on the blocking pool.
boost::asio::awaitable<shell::Answer> get_project_icon(Context& ctx);

void register_project_settings(Router& router);

}  // namespace commands::projects
