#pragma once

#include "commands/router.hpp"

namespace commands {

// Registers the handler of every command family that exists with the router.
void register_all(Router& router);

}  // namespace commands
