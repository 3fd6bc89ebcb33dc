#pragma once

// Repository read commands: commit history, commit detail and context, the branch list, and trees and files at a commit.

#include "commands/router.hpp"

namespace commands::repository {

void register_history(Router& router);

}  // namespace commands::repository
