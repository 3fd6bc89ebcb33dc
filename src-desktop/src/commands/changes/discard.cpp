/*
 * Holds the discard bodies, which share one shape. `check_worktree` first accepts the worktree
 * folder as belonging to the open repository. The git discard layer then works in that folder,
 * with `core.data_dir` as the place its stores live. `check_worktree`'s refusals are already
 * display text and pass through as they are, while git failures go through `err`.
 * `register_changes_discard` binds all three with `RecordAnswer`.
 */
#include "commands/changes/discard.hpp"

#include "commands/declare.hpp"
#include "commands/changes/check_worktree.hpp"
#include "commands/helpers.hpp"
#include "git/discard.hpp"

namespace commands {

boost::asio::awaitable<std::expected<model::DiscardResult, std::string>> discard_changes(
    const Core& core, std::string path, std::string worktree, std::vector<std::string> paths) {
  // Both strings are moved into the check; from here on only the returned folder path names the
  // worktree.
  auto folder = co_await check_worktree(core, std::move(path), std::move(worktree));
  // This error is already the text the front end shows, so it is not wrapped in `err` again.
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  // The data folder is passed so the discard can be kept there; `undo_discard` later receives the
  // same folder.
  auto result = co_await git::discard::discard(*folder, core.data_dir, std::move(paths));
  if (!result) co_return std::unexpected(err(std::move(result.error())));
  co_return std::move(*result);
}

boost::asio::awaitable<std::expected<model::DiscardResult, std::string>> discard_all_changes(const Core& core,
                                                                                           std::string path,
                                                                                           std::string worktree) {
  auto folder = co_await check_worktree(core, std::move(path), std::move(worktree));
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  // Unlike `discard_changes`, no path list is given: the whole worktree is returned to its last
  // commit.
  auto result = co_await git::discard::discard_all(*folder, core.data_dir);
  if (!result) co_return std::unexpected(err(std::move(result.error())));
  co_return std::move(*result);
}

boost::asio::awaitable<std::expected<model::DiscardUndone, std::string>> undo_discard(
    const Core& core, std::string path, std::string worktree, model::DiscardUndo undo, std::vector<std::string> paths) {
  auto folder = co_await check_worktree(core, std::move(path), std::move(worktree));
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  // `undo` describes an earlier discard, and `paths` selects which of its paths are put back.
  auto undone = co_await git::discard::undo(*folder, core.data_dir, std::move(undo), std::move(paths));
  if (!undone) co_return std::unexpected(err(std::move(undone.error())));
  co_return *undone;
}

void register_changes_discard(Router& router) {
  declare<&discard_changes, RecordAnswer>(router, "discard_changes", "path", "worktree", "paths");
  declare<&discard_all_changes, RecordAnswer>(router, "discard_all_changes", "path", "worktree");
  declare<&undo_discard, RecordAnswer>(router, "undo_discard", "path", "worktree", "undo", "paths");
}

}  // namespace commands
