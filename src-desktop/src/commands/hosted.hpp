#pragma once

// Project commands: the hosted-repository search and the remotes of local projects.

#include "commands/router.hpp"

namespace commands::projects {

void register_hosted(Router& router);

}  // namespace commands::projects
