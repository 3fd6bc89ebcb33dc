#pragma once

#include "commands/router.hpp"

namespace commands {

// Registers the handler of every command family that exists with the router. Each family
// (commands::Family) is commands/<family>.hpp/.cpp with its register_<family>(Router&), called
// from here; a large family splits into topics, each with its own register function.
void register_all(Router& router);

}  // namespace commands
