#include "commands/changes/check_worktree.hpp"

#include <algorithm>

#include "commands/helpers.hpp"
#include "git/worktree_list.hpp"

namespace commands {

boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> check_worktree(const Core& core,
                                                                                      std::string repository,
                                                                                      std::string worktree) {
  auto open = check_open(core, repository);
  if (!open) co_return std::unexpected(std::move(open.error()));
  if (auto free = ensure_not_removing(core, worktree); !free) co_return std::unexpected(std::move(free.error()));
  auto listed = co_await git::worktree::list(*open);
  if (!listed) co_return std::unexpected(err(std::move(listed.error())));
  // A bare entry has neither a commit nor a branch, and a prunable one has lost its folder: neither
  // can be changed. A branch without commits yet is a worktree like any other.
  const bool known = std::ranges::any_of(*listed, [&](const model::Worktree& entry) {
    return entry.path == worktree && (entry.oid.has_value() || entry.branch.has_value()) && !entry.prunable;
  });
  if (!known) co_return std::unexpected(std::string(not_a_worktree_text));
  co_return std::filesystem::path(std::move(worktree));
}

}  // namespace commands
