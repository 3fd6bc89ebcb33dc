#include "commands/branches/checkout_commands.hpp"

#include "commands/changes/checkout.hpp"

namespace commands::branches {

void register_checkout(Router& router) {
  router.add_async("checkout_branch", [](Context& ctx) { return changes::checkout_branch(ctx); });
  router.add_async("checkout_commit", [](Context& ctx) { return changes::checkout_commit(ctx); });
}

}  // namespace commands::branches
