/*
 * Decides whether a linked worktree may be removed, and removes it. review_worktree_removal first
 * finds the worktree in the listing. It then refuses the main worktree, locked worktrees, entries
 * whose link is broken, and worktrees without a branch whose commit no ref holds. If the folder
 * still exists, it runs ensure_removable_worktree and collects the change count and a bounded list
 * of ignored entries. preview_worktree_removal turns that review into what the user sees.
 * remove_worktree repeats the review under the exclusive lock, checks it against what the user
 * accepted, and only then runs "git worktree remove".
 */
#include "git/worktree_removal.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "git/branch_deletion.hpp"
#include "git/branch_safety.hpp"
#include "git/locks.hpp"
#include "git/status.hpp"
#include "git/worktree_list.hpp"

namespace git::worktree_removal {

namespace {

// Names whose presence in the worktree's git folder means an operation is under way or a lock is
// held. Each name is located with "rev-parse --git-path", so it is looked up wherever git keeps it
// for this worktree.
constexpr std::string_view operation_states[] = {"MERGE_HEAD",   "CHERRY_PICK_HEAD", "REVERT_HEAD",
                                                  "BISECT_START", "rebase-merge",     "rebase-apply",
                                                  "sequencer",    "index.lock",       "HEAD.lock"};

}  // namespace

Task<void> ensure_removable_worktree(std::filesystem::path path) {
  auto staged = co_await read(path, {"ls-files", "--stage", "-z"});
  if (!staged) co_return std::unexpected(staged.error());
  // Scans the NUL-separated index entries. Each entry starts with its mode, and mode 160000 marks
  // a submodule.
  for (std::size_t start = 0; start < staged->size();) {
    std::size_t end = staged->find('\0', start);
    if (end == std::string::npos) end = staged->size();
    if (std::string_view(*staged).substr(start, end - start).starts_with("160000 "))
      co_return std::unexpected(GitError::failed("Worktrees with submodules cannot be removed here."));
    start = end + 1;
  }

  for (std::string_view name : operation_states) {
    auto located = co_await read(path, {"rev-parse", "--git-path", std::string(name)});
    if (!located) co_return std::unexpected(located.error());
    const std::string where = trimmed_text(*located);
    // git-path may print a path relative to the worktree, which is joined to it, or an absolute
    // path, which is used as it is.
    const std::filesystem::path state = where.starts_with('/') ? std::filesystem::path(where) : path / where;
    struct stat info;
    // lstat is used so that a state entry that is itself a symbolic link still counts as present.
    if (::lstat(state.c_str(), &info) == 0)
      co_return std::unexpected(
          GitError::failed("The worktree has an unfinished or active Git operation. Finish it before deleting."));
    // Only "does not exist" clears a name. Any other lstat failure, such as permission denied,
    // refuses the removal rather than assuming no operation is running.
    if (errno != ENOENT)
      co_return std::unexpected(
          GitError::failed(fmt::format("Cannot check worktree operation state: {}", std::strerror(errno))));
  }
  co_return Result<void>{};
}

Task<RemovalReview> review_worktree_removal(std::filesystem::path repository, std::string worktree_path) {
  auto worktrees = co_await worktree::list(repository);
  if (!worktrees) co_return std::unexpected(worktrees.error());
  // Paths match only as exact text, so "/a/b" and "/a/b/" are different worktrees here.
  const auto found = std::find_if(worktrees->begin(), worktrees->end(),
                                  [&](const model::Worktree& w) { return w.path == worktree_path; });
  if (found == worktrees->end())
    co_return std::unexpected(GitError::failed("This worktree is no longer listed. Refresh and try again."));
  RemovalReview review;
  review.worktree = *found;
  const model::Worktree& w = review.worktree;
  if (w.is_main || w.locked)
    co_return std::unexpected(GitError::failed("The main repository and locked worktrees cannot be removed."));

  // A prunable entry whose folder still exists is refused; a prunable entry whose folder is gone
  // may be removed.
  const bool gone = branch_deletion::folder_is_gone(w);
  if (w.prunable && !gone)
    co_return std::unexpected(
        GitError::failed("This folder lost its link to the repository. Repair or delete it outside the app."));

  // Without a branch, the worktree's commit must be contained in some branch, remote-tracking ref
  // or tag. --count=1 stops at the first such ref, and empty output means none holds the commit.
  if (!w.branch) {
    if (!w.oid) co_return std::unexpected(GitError::failed("This worktree has no commit to check. Remove it in Git."));
    auto holders = co_await read(repository, {"for-each-ref", "--count=1", "--contains", *w.oid, "refs/heads",
                                              "refs/remotes", "refs/tags"});
    if (!holders) co_return std::unexpected(holders.error());
    if (holders->empty())
      co_return std::unexpected(
          GitError::failed("This worktree is on commits no branch holds. Create a branch for them first."));
  }
  // A folder that is gone holds nothing to lose.
  if (gone) co_return review;

  if (auto ok = co_await ensure_removable_worktree(w.path); !ok) co_return std::unexpected(ok.error());
  auto changes = co_await status::change_count(w.path);
  if (!changes) co_return std::unexpected(changes.error());
  review.changes = *changes;

  auto ignored = co_await read_bounded(
      w.path, {"ls-files", "--others", "--ignored", "--exclude-standard", "--directory", "-z"}, ignored_limit);
  if (!ignored) co_return std::unexpected(ignored.error());
  std::vector<std::string> fields = nul_fields(ignored->bytes);
  // For example, a cut listing that splits into 21 fields keeps 20 of them, sets ignored_more, and
  // then keeps only the first 8.
  if (ignored->truncated) {
    // The last entry may have been cut in the middle.
    if (!fields.empty()) fields.pop_back();
    review.ignored_more = true;
  } else {
    review.ignored_more = fields.size() > listed_ignored;
  }
  if (fields.size() > listed_ignored) fields.resize(listed_ignored);
  review.ignored = std::move(fields);
  co_return review;
}

Task<model::WorktreeRemovalPreview> preview_worktree_removal(std::filesystem::path repository,
                                                             std::string worktree_path) {
  auto main = co_await branch_deletion::main_checkout(std::move(repository));
  if (!main) co_return std::unexpected(main.error());
  auto review = co_await review_worktree_removal(*main, std::move(worktree_path));
  model::WorktreeRemovalPreview preview;
  // A refusal becomes the blocked message, with the other fields left at their defaults. A failure
  // to find the main checkout still fails the call.
  if (!review) {
    preview.blocked = review.error().message();
    co_return preview;
  }
  preview.branch = review->worktree.branch;
  preview.changes = review->changes;
  preview.ignored = std::move(review->ignored);
  preview.ignored_more = review->ignored_more;
  preview.missing = branch_deletion::folder_is_gone(review->worktree);
  co_return preview;
}

Task<void> remove_worktree(std::filesystem::path repository, std::string worktree_path,
                           model::WorktreeRemoval accepted) {
  // The lock is taken before the review, so nothing can change between reviewing and removing.
  const WriteGuard guard = co_await write_lock_repo(repository);
  auto main = co_await branch_deletion::main_checkout(repository);
  if (!main) co_return std::unexpected(main.error());
  auto review = co_await review_worktree_removal(*main, worktree_path);
  if (!review) co_return std::unexpected(review.error());
  // The acceptance comes from the earlier preview, while the fresh review decides whether it is
  // needed. Changes or ignored files that appeared since then refuse the removal unless the user
  // accepted losing them.
  if (review->changes > 0 && !accepted.discard_changes)
    co_return std::unexpected(GitError::failed(std::string(unaccepted_changes_text)));
  const bool ignored = !review->ignored.empty() || review->ignored_more;
  if (ignored && !accepted.discard_ignored)
    co_return std::unexpected(GitError::failed(std::string(unaccepted_ignored_text)));

  // Forced only when the user accepted to lose what the review found; otherwise git's own checks
  // stay in force as a last guard.
  Args args = review->changes > 0 || ignored ? Args{"worktree", "remove", "--force", "--", worktree_path}
                                              : Args{"worktree", "remove", "--", worktree_path};
  auto removed = co_await write_locked(*main, std::move(args));
  if (!removed) co_return std::unexpected(removed.error());
  // Reached only after git has removed the worktree.
  forget_common_dir(worktree_path);
  co_return Result<void>{};
}

}  // namespace git::worktree_removal
