#pragma once

// Project commands: opening and closing repositories, the folders named on the command line, and
// clones.
//
// Opening registers a working tree's top-level folder in Core's open-repository map, the
// precondition of every command that names a repository; the map's lock is held only to look and
// to insert, never while git runs or a file is written, so two openings of one folder may both do
// the work and the first insertion wins. Closing forgets the entry and stops what runs in the
// folder on a detached task that the command does not wait for.
//
// A clone runs under the id its caller chose, registered in git::projects::CloneJobs (a managed
// state of its own) until it has answered, so that cancel_clone can reach it at whichever wait it
// is in; its failures are the bare kind words of git::projects::ProjectError.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/core.hpp"
#include "commands/router.hpp"
#include "git/projects.hpp"
#include "model/history.hpp"
#include "model/project.hpp"
#include "shell/invoke.hpp"

namespace shell {
class App;
}

namespace commands {

// ---- Opening and closing ----------------------------------------------------------------------

inline constexpr std::string_view worktree_gone_text = "This worktree no longer exists.";

// Opens the repository whose working tree holds `path` (a path that is not a folder stands for its
// folder): its top-level folder as git prints it becomes the key of the open-repository map, with
// a file watcher that announces the repository's changes through `app` (a watcher that cannot
// start answers its text and nothing is registered). Unless `restore`, the opening is recorded in
// the recent-projects list (on the blocking pool of the application's runtime), whose failure is
// answered although the repository stays open.
boost::asio::awaitable<std::expected<model::RepositoryInfo, std::string>> open_repository(
    const Core& core, const shell::App& app, std::string path, std::optional<bool> restore);

// Forgets the open repository at `path` (used as given; a path that is not open is no error), and
// starts, without waiting for it, a task on the application's runtime that stops the agent services' work and then
// the chats' provider sessions in that folder.
boost::asio::awaitable<std::expected<void, std::string>> close_repository(const Core& core, const shell::App& app,
                                                                          std::string path);

// The folders named on the command line, once: later calls answer an empty list.
std::vector<std::string> take_launch_repositories(const Core& core);

// ---- Clones ------------------------------------------------------------------------------------

// Clones input.url into input.parent/input.name under the id input.id in the application's clone
// jobs, sending each progress message to `progress` (a message that cannot be delivered is
// dropped); answers the new folder's path.
boost::asio::awaitable<std::expected<std::string, git::projects::ProjectError>> clone_repository(
    const shell::App& app, model::CloneInput input, shell::Channel progress);

// Asks the clone `id` to stop; an id that is not running is ignored.
void cancel_clone(const shell::App& app, std::string id);

// The folder proposed for new clones: "Code" in the home folder when that is a folder (links
// followed), else the home folder; the home folder's error text when there is none.
std::expected<std::string, std::string> project_parent();

// open_repository ("path", "restore": true, false, null or absent), close_repository ("path"),
// take_launch_repositories, clone_repository ("input", "progress"), cancel_clone ("id") and
// project_parent.
void register_projects_repositories(Router& router);

}  // namespace commands
