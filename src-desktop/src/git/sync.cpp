/*
 * Pulls by merging, locks the worktree that has a branch checked out, and works out where a branch
 * would be pushed. lock_branch_checkout looks the worktree up before and after taking the lock, so
 * that the guard it returns covers the worktree that still holds the branch. push_plan checks the
 * branch's remote and merge settings against the configured remotes.
 */
#include "git/sync.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "git/args.hpp"
#include "git/remotes.hpp"
#include "git/worktree_list.hpp"

namespace git::sync {

namespace {

// A merge is pending while MERGE_HEAD resolves. A read that fails for any reason counts as no
// merge.
boost::asio::awaitable<bool> merge_in_progress(const std::filesystem::path& path) {
  auto head = co_await read(path, {"rev-parse", "--verify", "--quiet", "MERGE_HEAD"});
  co_return head.has_value();
}

}  // namespace

Task<std::string> pull_locked(std::filesystem::path path, bool ff_only) {
  // Refusing a pending merge first means the abort below only ever undoes a merge that this pull
  // left.
  if (co_await merge_in_progress(path))
    co_return std::unexpected(GitError::failed("Finish the existing merge before pulling."));
  const char* mode = ff_only ? "--ff-only" : "--ff";
  auto pulled = co_await write_locked(path, {"pull", "--no-rebase", mode, "--no-edit", "--no-autostash"});
  if (pulled) co_return pulled;
  // A failed pull that left no merge, such as a refused fast-forward, is answered with git's own
  // error.
  if (!co_await merge_in_progress(path)) co_return pulled;
  auto aborted = co_await write_locked(path, {"merge", "--abort"});
  // If the abort fails, its error replaces the pull's error.
  if (!aborted) co_return std::unexpected(std::move(aborted.error()));
  co_return std::unexpected(GitError::failed(pulled.error().message() + "\n\nThe merge was aborted."));
}

Task<std::optional<model::Worktree>> branch_checkout(std::filesystem::path path, std::string branch) {
  auto worktrees = co_await worktree::list(std::move(path));
  if (!worktrees) co_return std::unexpected(std::move(worktrees.error()));
  // The first worktree in list order wins; an empty optional means no worktree has the branch
  // checked out.
  for (auto& worktree : *worktrees)
    if (worktree.branch && *worktree.branch == branch) co_return std::optional(std::move(worktree));
  co_return std::optional<model::Worktree>();
}

Task<WriteGuard> lock_branch_checkout(std::filesystem::path path, std::string branch) {
  auto first = co_await branch_checkout(path, branch);
  if (!first) co_return std::unexpected(std::move(first.error()));
  // A named path, not a conditional expression inside co_await: g++ 12 destroys temporaries of a
  // conditional operand twice there.
  std::filesystem::path target = path;
  if (*first) target = (*first)->path;
  WriteGuard guard = co_await write_lock(std::move(target));
  auto again = co_await branch_checkout(path, branch);
  if (!again) co_return std::unexpected(std::move(again.error()));
  // The two look-ups must agree: no worktree both times, or the same worktree path. Otherwise the
  // branch moved while the lock was awaited, and the guard is dropped with the error.
  const bool same = (!*first && !*again) || (*first && *again && (*first)->path == (*again)->path);
  if (!same) co_return std::unexpected(GitError::failed("The branch's worktree changed. Try again."));
  co_return std::move(guard);
}

Task<PushPlan> push_plan(std::filesystem::path path, std::string branch) {
  auto exists = co_await read(path, {"show-ref", "--verify", "refs/heads/" + branch});
  if (!exists) co_return std::unexpected(std::move(exists.error()));
  auto names = co_await remotes::remotes(path);
  if (!names) co_return std::unexpected(std::move(names.error()));

  auto remote_setting = co_await read(path, {"config", "--get", "branch." + branch + ".remote"});
  auto merge_setting = co_await read(path, {"config", "--get-all", "branch." + branch + ".merge"});

  // A config read fails when its key is unset. With neither key set, the branch has no upstream
  // yet, and the plan pushes to the same branch name with its last field true.
  if (!remote_setting && !merge_setting) {
    std::string remote;
    if (std::find(names->begin(), names->end(), "origin") != names->end())
      remote = "origin";
    else if (names->size() == 1)
      remote = names->front();
    else if (names->empty())
      co_return std::unexpected(GitError::failed("Add a remote before publishing this branch."));
    else
      co_return std::unexpected(
          GitError::failed("This repository has several remotes. Set an upstream before publishing this branch."));
    co_return PushPlan{std::move(remote), "refs/heads/" + branch, true};
  }
  // Exactly one setting present is refused rather than completed.
  if (!remote_setting || !merge_setting)
    co_return std::unexpected(GitError::failed("This branch has an incomplete upstream configuration."));

  std::string remote = trimmed_text(*remote_setting);
  std::string merge = trimmed_text(*merge_setting);
  const bool known_remote = std::find(names->begin(), names->end(), remote) != names->end();
  const bool branch_ref = merge.size() >= 11 && merge.starts_with("refs/heads/");
  // After trimming, a newline left inside means --get-all returned several merge values.
  const bool one_line = merge.find('\n') == std::string::npos;
  if (!known_remote || !branch_ref || !one_line)
    co_return std::unexpected(GitError::failed("This branch needs one configured remote upstream before pushing."));
  // A malformed ref name makes check-ref-format fail, and its error ends the plan.
  auto checked = co_await read(path, {"check-ref-format", merge});
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  co_return PushPlan{std::move(remote), std::move(merge), false};
}

}  // namespace git::sync
