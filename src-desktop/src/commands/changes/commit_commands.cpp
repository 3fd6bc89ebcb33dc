#include "commands/changes/commit_commands.hpp"

namespace commands::changes {

void register_commit(Router& /*router*/) {}

}  // namespace commands::changes
