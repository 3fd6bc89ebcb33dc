#pragma once

#include "commands/router.hpp"

namespace commands {

// Registers the handler of every command family that exists with the router. Each family
// (commands::Family) is a folder commands/<family>/ with one topic a file; a topic declares its
// commands in its register_<family>_<topic>(Router&), called from here. Families not yet in
// folders still register through their own register functions.
void register_all(Router& router);

}  // namespace commands
