#pragma once

// Project commands: recent repositories, the worktree location, archived branches and project icons.

#include "commands/router.hpp"

namespace commands::projects {

void register_project_settings(Router& router);

}  // namespace commands::projects
