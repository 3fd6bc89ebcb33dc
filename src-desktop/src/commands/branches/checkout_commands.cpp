/*
 * Registers the eight asynchronous branch commands on the router: the two checkouts served by the
 * changes handlers, branch and tag creation, rename and remote tracking from branch_refs, and
 * merge and rebase from merge_rebase. Each lambda only forwards its Context, and the name given is
 * the command the front end calls.
 */
#include "commands/branches/checkout_commands.hpp"

#include "commands/branches/branch_refs.hpp"
#include "commands/branches/merge_rebase.hpp"
#include "commands/changes/checkout.hpp"

namespace commands::branches {

void register_checkout(Router& router) {
  router.add_async("checkout_branch", [](Context& ctx) { return changes::checkout_branch(ctx); });
  router.add_async("checkout_commit", [](Context& ctx) { return changes::checkout_commit(ctx); });
  router.add_async("create_branch", [](Context& ctx) { return create_branch(ctx); });
  router.add_async("rename_branch", [](Context& ctx) { return rename_branch(ctx); });
  router.add_async("track_remote_branch", [](Context& ctx) { return track_remote_branch(ctx); });
  router.add_async("create_tag", [](Context& ctx) { return create_tag(ctx); });
  router.add_async("merge_branch", [](Context& ctx) { return merge_branch(ctx); });
  router.add_async("rebase_branch", [](Context& ctx) { return rebase_branch(ctx); });
}

}  // namespace commands::branches
