#include "commands/repository/status_commands.hpp"

namespace commands::repository {

void register_status(Router& /*router*/) {}

}  // namespace commands::repository
