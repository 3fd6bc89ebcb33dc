#pragma once

// Change commands: staging and commits, discards with undo, resets.

#include "commands/router.hpp"

namespace commands::changes {

void register_commit(Router& router);

}  // namespace commands::changes
