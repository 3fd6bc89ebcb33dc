#pragma once

// Branch commands: checkout, branch and tag creation, rename and tracking, merge, rebase and conflict prediction.

#include "commands/router.hpp"

namespace commands::branches {

void register_checkout(Router& router);

}  // namespace commands::branches
