#include "commands/files/working_commands.hpp"

namespace commands::files {

void register_working(Router& /*router*/) {}

}  // namespace commands::files
