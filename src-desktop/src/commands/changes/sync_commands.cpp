/*
 * Registers the fetch, pull, push and stash commands on the router through async_command. Each
 * list of argument names matches, in order, the types that follow Core in the handler. Where a
 * handler's own signature does not match the registered arguments, a lambda adapts it:
 * fetch_remotes_quietly is wrapped, and pull gets a default for ffOnly. The remaining handlers are
 * passed to the router directly.
 */
#include "commands/changes/sync_commands.hpp"

#include <optional>
#include <string>

#include "commands/bind.hpp"
#include "commands/branches/push_branch.hpp"
#include "commands/changes/fetch_pull.hpp"
#include "commands/changes/push.hpp"
#include "commands/changes/stash.hpp"

namespace commands::changes {

// Every command here answers a text: git's, or a sentence of its own.
void register_sync(Router& router) {
  using std::optional;
  using std::string;
  router.add_async("fetch_remotes", async_command<string>({"path"}, fetch_remotes));
  // The path is taken by value and moved on, matching the handler's by-value parameter.
  router.add_async("fetch_remotes_quietly", async_command<string>({"path"}, [](const Core& core, string path) {
                     return fetch_remotes_quietly(core, std::move(path));
                   }));
  router.add_async("pull", async_command<string, optional<bool>, optional<string>>(
                               {"path", "ffOnly", "branch"},
                               [](const Core& core, string path, optional<bool> ff_only, optional<string> branch) {
                                 // A missing ffOnly means an ordinary pull (false); a missing
                                 // branch is passed on as empty.
                                 return pull(core, std::move(path), ff_only.value_or(false), std::move(branch));
                               }));
  router.add_async("push", async_command<string, optional<string>>({"path", "setUpstream"}, push));
  // Both branch pushes are bound to the branches namespace's functions, with the argument names
  // their signatures expect.
  router.add_async("push_branch", async_command<string, string, string, string>(
                                      {"path", "remote", "local", "remoteBranch"}, branches::push_branch));
  router.add_async("push_local_branch",
                   async_command<string, string>({"path", "name"}, branches::push_local_branch));
  // The stash input arrives as one structured argument, typed model::StashInput.
  router.add_async("save_stash",
                   async_command<string, string, model::StashInput>({"path", "worktree", "input"}, save_stash));
  router.add_async("apply_stash",
                   async_command<string, string, string, bool>({"path", "worktree", "oid", "pop"}, apply_stash));
  router.add_async("drop_stash", async_command<string, string>({"path", "oid"}, drop_stash));
}

}  // namespace commands::changes
