#pragma once

#include "commands/router.hpp"

namespace commands {

// Registers every command that exists with the router. Each family (commands::Family) is a folder
// commands/<family>/ with one topic a file, commands/<family>/<topic>.hpp/.cpp, whose
// register_<family>_<topic>(Router&) declares the topic's commands and is called from here.
void register_all(Router& router);

}  // namespace commands
