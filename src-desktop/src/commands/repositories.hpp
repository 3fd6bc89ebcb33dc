#pragma once

// Project commands: opening and closing repositories, launch folders and clones.

#include "commands/router.hpp"

namespace commands::projects {

void register_repositories(Router& router);

}  // namespace commands::projects
