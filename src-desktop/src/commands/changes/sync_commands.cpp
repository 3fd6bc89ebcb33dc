#include "commands/changes/sync_commands.hpp"

namespace commands::changes {

void register_sync(Router& /*router*/) {}

}  // namespace commands::changes
