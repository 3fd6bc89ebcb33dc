#pragma once

// Change commands: fetch, pull, push and stash.

#include "commands/router.hpp"

namespace commands::changes {

void register_sync(Router& router);

}  // namespace commands::changes
