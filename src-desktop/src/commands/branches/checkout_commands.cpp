#include "commands/branches/checkout_commands.hpp"

namespace commands::branches {

void register_checkout(Router& /*router*/) {}

}  // namespace commands::branches
