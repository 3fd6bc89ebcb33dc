#include "git/branches.hpp"

#include <utility>

#include "git/args.hpp"
#include "git/locks.hpp"

namespace git::branches {

Task<void> rename_current_branch(std::filesystem::path path, std::string current, std::string wanted) {
  if (auto checked = args::check_name(current); !checked) co_return std::unexpected(std::move(checked.error()));
  if (auto checked = args::check_name(wanted); !checked) co_return std::unexpected(std::move(checked.error()));

  WriteGuard guard = co_await write_lock_repo(path);
  auto head = co_await read(path, {"symbolic-ref", "--quiet", "--short", "HEAD"});
  // A detached HEAD makes symbolic-ref fail: the branch is no longer checked out either. A git that
  // cannot run at all, or a folder that has gone, is answered as what it is.
  if (!head && head.error().kind() != GitError::Kind::Failed) co_return std::unexpected(std::move(head.error()));
  if (!head || trimmed_text(*head) != current) co_return std::unexpected(GitError::failed(std::string(branch_changed)));
  auto renamed = co_await write_locked(path, {"branch", "-m", "--end-of-options", current, wanted});
  if (!renamed) co_return std::unexpected(std::move(renamed.error()));
  co_return Result<void>{};
}

}  // namespace git::branches
