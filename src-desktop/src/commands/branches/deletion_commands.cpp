#include "commands/branches/deletion_commands.hpp"

namespace commands::branches {

void register_deletion(Router& /*router*/) {}

}  // namespace commands::branches
