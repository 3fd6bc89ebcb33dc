#include "commands/register.hpp"

#include "commands/worktrees.hpp"

namespace commands {

void register_all(Router& router) {
  router.add_sync("repository_folder_exists",
                  [](Context& ctx) { return worktrees::repository_folder_exists(ctx); });
}

}  // namespace commands
