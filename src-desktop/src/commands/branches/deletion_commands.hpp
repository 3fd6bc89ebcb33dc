#pragma once

// Branch commands: branch deletion with its review, merged-branch clean-up and archived flags.

#include "commands/router.hpp"

namespace commands::branches {

void register_deletion(Router& router);

}  // namespace commands::branches
