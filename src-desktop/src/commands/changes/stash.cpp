/*
 * Save and apply first pass `path` and `worktree` through check_worktree and act on the folder it
 * answers. Drop needs only the open repository, because it names a stash by commit id and touches
 * no worktree. Every git outcome goes through answer, which turns a git error into its text with
 * err and otherwise passes git's output on. A failed check returns its own text unchanged, before
 * git is called.
 */
#include "commands/changes/stash.hpp"

#include <utility>

#include "commands/declare.hpp"
#include "commands/changes/check_worktree.hpp"
#include "commands/helpers.hpp"
#include "git/stash.hpp"

namespace commands {

using boost::asio::awaitable;

namespace {

// Shared by all three commands, so a git failure reads the same whichever stash step produced it.
std::expected<std::string, std::string> answer(git::Result<std::string> outcome) {
  if (!outcome) return std::unexpected(err(std::move(outcome.error())));
  return std::move(*outcome);
}

}  // namespace

awaitable<std::expected<std::string, std::string>> save_stash(const Core& core, std::string path, std::string worktree,
                                                            model::StashInput input) {
  auto folder = co_await check_worktree(core, std::move(path), std::move(worktree));
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  auto saved = co_await git::stash::save(std::move(*folder), std::move(input));
  co_return answer(std::move(saved));
}

awaitable<std::expected<std::string, std::string>> apply_stash(const Core& core, std::string path,
                                                             std::string worktree, std::string oid, bool pop) {
  auto folder = co_await check_worktree(core, std::move(path), std::move(worktree));
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  // Apply and pop share reinstate and differ only in this action, so a false `pop` keeps the stash
  // in place.
  const auto action = pop ? git::stash::Action::pop : git::stash::Action::apply;
  auto applied = co_await git::stash::reinstate(std::move(*folder), std::move(oid), action);
  co_return answer(std::move(applied));
}

// No worktree argument: the stash is found by its commit id in the repository itself.
awaitable<std::expected<std::string, std::string>> drop_stash(const Core& core, std::string path, std::string oid) {
  auto repository = check_open(core, path);
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  auto dropped = co_await git::stash::drop(std::move(*repository), std::move(oid));
  co_return answer(std::move(dropped));
}

void register_changes_stash(Router& router) {
  declare<&save_stash>(router, "save_stash", "path", "worktree", "input");
  // The names follow the parameter order after `core`, with "pop" arriving as the bool.
  declare<&apply_stash>(router, "apply_stash", "path", "worktree", "oid", "pop");
  declare<&drop_stash>(router, "drop_stash", "path", "oid");
}

}  // namespace commands
