/*
 * Registers the change commands on the router directly through `async_command`. Each call takes
 * the argument types after `core`, the JSON keys in the same order and the body. The discard
 * bodies and `preview_reset` also pass `RecordAnswer{}`.
 */
#include "commands/changes/commit_commands.hpp"

#include <string>
#include <vector>

#include "commands/bind.hpp"
#include "commands/changes/commit.hpp"
#include "commands/changes/discard.hpp"
#include "commands/changes/reset.hpp"

namespace commands::changes {

void register_commit(Router& router) {
  using std::string;
  using Paths = std::vector<string>;
  // `Paths` is the vector of file paths; its key "paths" sits in the same position as its type in
  // the template list.
  router.add_async("stage_files", async_command<string, Paths, bool>({"path", "paths", "stage"}, stage_files));
  router.add_async("create_commit", async_command<string, model::CommitInput>({"path", "input"}, create_commit));
  // `preview_reset`, like the three discard commands below, passes `RecordAnswer{}`. `stage_files`
  // and `create_commit` answer nothing and `reset_to_commit` a text, and these pass none.
  router.add_async("preview_reset", async_command<string, string>({"path", "oid"}, preview_reset, RecordAnswer{}));
  // A text: git's report of the reset.
  router.add_async("reset_to_commit",
                   async_command<string, string, model::ResetMode>({"path", "oid", "mode"}, reset_to_commit));
  router.add_async("discard_changes", async_command<string, string, Paths>({"path", "worktree", "paths"},
                                                                          discard_changes, RecordAnswer{}));
  router.add_async("discard_all_changes",
                   async_command<string, string>({"path", "worktree"}, discard_all_changes, RecordAnswer{}));
  router.add_async("undo_discard", async_command<string, string, model::DiscardUndo, Paths>(
                                       {"path", "worktree", "undo", "paths"}, undo_discard, RecordAnswer{}));
}

}  // namespace commands::changes
