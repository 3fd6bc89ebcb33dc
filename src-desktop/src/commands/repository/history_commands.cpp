#include "commands/repository/history_commands.hpp"

namespace commands::repository {

void register_history(Router& /*router*/) {}

}  // namespace commands::repository
