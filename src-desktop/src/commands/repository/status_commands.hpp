#pragma once

// Repository read commands: status, remotes, git version, file diffs, diff statistics, base changes and file contents at a diff target.

#include "commands/router.hpp"

namespace commands::repository {

void register_status(Router& router);

}  // namespace commands::repository
