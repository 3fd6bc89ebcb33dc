/*
 * Previews and performs the deletion of local and remote branches, checking each target again
 * against a fresh branch listing and the repository before anything is written. Both entry points
 * drop duplicate targets, validate them, pick a runner folder and read the branch list once.
 * Preview reviews all targets concurrently. delete_branches holds the repository write lock and
 * handles targets one at a time. A local branch goes through review_local_branch, then is deleted
 * directly, after detaching its worktree, or after removing that worktree.
 */
#include "git/branch_deletion.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <set>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "git/branch_safety.hpp"
#include "git/locks.hpp"
#include "git/refs.hpp"
#include "git/remotes.hpp"
#include "git/worktree_list.hpp"
#include "git/worktree_removal.hpp"
#include "runtime/on_strand.hpp"

namespace git::branch_deletion {

namespace asio = boost::asio;
using asio::awaitable;
namespace fs = std::filesystem;

namespace {

GitError default_branch_refusal() { return GitError::failed("The default branch cannot be deleted."); }
GitError changed_during() {
  return GitError::failed("The branch or worktree changed during deletion. Review it again before deleting.");
}

// Runs every task concurrently on one strand of the caller's executor; the answers in task order.
template <class T>
awaitable<std::vector<T>> all(std::vector<awaitable<T>> tasks) {
  // An empty task list answers at once, without starting a group or a strand.
  if (tasks.empty()) co_return std::vector<T>{};
  auto together = [](std::vector<awaitable<T>> tasks) -> awaitable<std::vector<T>> {
    auto executor = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(executor, std::declval<awaitable<T>>(), asio::deferred));
    std::vector<Op> ops;
    ops.reserve(tasks.size());
    // co_spawn with deferred only builds each operation; none starts until the parallel group
    // launches them together.
    for (auto& task : tasks) ops.push_back(asio::co_spawn(executor, std::move(task), asio::deferred));
    // wait_for_all lets every task finish even when one throws; the first recorded exception is
    // then rethrown. The answers come back indexed by task, not by completion order.
    auto [order, failures, answers] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    for (auto& failure : failures)
      if (failure) std::rethrow_exception(failure);
    co_return std::move(answers);
  };
  // Running the group on one strand lets the tasks interleave at their awaits without running on
  // two threads at once.
  co_return co_await runtime::on_strand(together(std::move(tasks)));
}

// A failed check becomes the target's blocked message instead of failing the whole preview. A
// local branch that passes carries its losses, e.g. unmerged commits, in needs_force.
awaitable<model::BranchDeletePreview> preview_one(fs::path runner, model::BranchDeleteTarget target,
                                                  const model::BranchList& listing) {
  model::BranchDeletePreview preview{target.name, target.remote, std::nullopt, {}};
  if (target.remote) {
    auto checked = co_await check_remote_branch(runner, target, *target.remote, listing);
    if (!checked) preview.blocked = checked.error().message();
  } else {
    auto review = co_await review_local_branch(runner, target, listing);
    if (review)
      preview.needs_force = std::move(review->losses);
    else
      preview.blocked = review.error().message();
  }
  co_return preview;
}

// Only a missing entry counts. lstat does not follow a final link, and any other error, e.g.
// EACCES, gives false.
bool path_is_missing(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

// The commit that `rev` names in `folder`, trimmed.
Task<std::string> commit_of(const fs::path& folder, std::string rev) {
  // --verify makes rev-parse fail when the name does not resolve, instead of echoing it back.
  auto output = co_await read(folder, {"rev-parse", "--verify", std::move(rev)});
  if (!output) co_return std::unexpected(output.error());
  co_return trimmed_text(*output);
}

// Starts as not deleted, with no error, warning or removed path; callers fill in what happened.
model::BranchDeleteResult record_of(const model::BranchDeleteTarget& target) {
  return model::BranchDeleteResult{target.name, target.remote, false, std::nullopt, std::nullopt, std::nullopt};
}

awaitable<model::BranchDeleteResult> delete_remote_branch_locked(const fs::path& runner,
                                                                 const model::BranchDeleteTarget& target,
                                                                 const model::BranchList& listing) {
  model::BranchDeleteResult result = record_of(target);
  // On success this is the branch's ref on the remote, e.g. refs/heads/feature for target
  // origin/feature.
  auto destination = co_await check_remote_branch(runner, target, *target.remote, listing);
  if (!destination) {
    result.error = destination.error().message();
    co_return result;
  }
  // The lease makes the remote refuse when its branch no longer points at the reviewed commit.
  auto pushed = co_await write_locked(runner, {"push", "--force-with-lease=" + *destination + ":" + target.oid, "--",
                                               *target.remote, ":" + *destination});
  // Pushing an empty source to that ref deletes the branch on the remote; any refusal, a failed
  // lease included, goes into result.error.
  if (pushed)
    result.deleted = true;
  else
    result.error = pushed.error().message();
  co_return result;
}

// Detaches the worktree, checks that nothing moved, deletes the branch; the first failure.
awaitable<std::optional<GitError>> detach_and_delete(const fs::path& runner, const model::BranchDeleteTarget& target,
                                                     const fs::path& folder, const std::string& flag) {
  const std::string ref = "refs/heads/" + target.name;
  // Detaching first frees the branch, since git refuses to delete a branch checked out in a
  // worktree.
  auto detached = co_await write_locked(folder, {"switch", "--detach"});
  if (!detached) co_return detached.error();
  auto head = co_await commit_of(folder, "HEAD");
  if (!head) co_return head.error();
  auto tip = co_await commit_of(runner, ref);
  if (!tip) co_return tip.error();
  // Both the worktree's HEAD and the branch tip must still be the reviewed commit, else the
  // deletion would act on something never reviewed.
  if (*head != target.oid || *tip != target.oid) co_return changed_during();
  // A successful symbolic-ref means HEAD is on a branch again, so something switched the worktree
  // after the detach.
  auto attached = co_await read(folder, {"symbolic-ref", "-q", "HEAD"});
  if (attached) co_return changed_during();
  auto deleted = co_await write_locked(runner, {"branch", flag, "--", target.name});
  if (!deleted) co_return deleted.error();
  co_return std::nullopt;
}

// The worktree stays and is detached from the branch first; a failure puts it back when it can.
Task<void> delete_detaching(const fs::path& runner, const model::BranchDeleteTarget& target,
                            const model::Worktree& worktree, const std::string& flag) {
  const fs::path folder = worktree.path;
  // On failure, the restore step tries to put the worktree back on the branch and extends the
  // message when it cannot.
  std::optional<GitError> failure = co_await detach_and_delete(runner, target, folder, flag);
  if (!failure) co_return Result<void>{};
  GitError reported = co_await restore_branch_after_failed_delete(std::move(*failure), folder, target);
  co_return std::unexpected(std::move(reported));
}

// The worktree goes first, then the branch. A removed worktree is never put back.
Task<void> delete_removing(const fs::path& runner, const model::BranchDeleteTarget& target,
                           const model::Worktree& reviewed, const std::string& flag,
                           model::BranchDeleteResult& result) {
  const std::string ref = "refs/heads/" + target.name;
  auto worktrees = co_await worktree::list(runner);
  if (!worktrees) co_return std::unexpected(worktrees.error());
  // The entry is compared with ==, so any difference from the reviewed worktree refuses before
  // anything is removed.
  if (std::find(worktrees->begin(), worktrees->end(), reviewed) == worktrees->end())
    co_return std::unexpected(GitError::failed("The worktree changed during deletion. Review it again."));

  auto tip = co_await commit_of(runner, ref);
  if (!tip) co_return std::unexpected(tip.error());
  if (*tip != target.oid) co_return std::unexpected(GitError::failed("This branch changed during deletion. Review it again."));

  Args remove{"worktree", "remove"};
  // Without --force, git worktree remove refuses a worktree that holds changes or untracked files.
  if (target.force) remove.push_back("--force");
  remove.push_back("--");
  remove.push_back(reviewed.path);
  if (auto removed = co_await write_locked(runner, std::move(remove)); !removed) co_return std::unexpected(removed.error());
  forget_common_dir(reviewed.path);
  // Recorded before the branch deletion, so a later failure can still report that the worktree is
  // gone.
  result.removed_worktree_path = reviewed.path;

  // The tip is read again because the removal took time; if it moved now, the worktree stays
  // removed but the branch is kept.
  tip = co_await commit_of(runner, ref);
  if (!tip) co_return std::unexpected(tip.error());
  if (*tip != target.oid)
    co_return std::unexpected(GitError::failed("The branch changed after worktree removal. Git kept the branch."));
  if (auto deleted = co_await write_locked(runner, {"branch", flag, "--", target.name}); !deleted)
    co_return std::unexpected(deleted.error());
  co_return Result<void>{};
}

awaitable<model::BranchDeleteResult> delete_local_branch_locked(const fs::path& runner,
                                                                const model::BranchDeleteTarget& target,
                                                                const model::BranchList& listing) {
  model::BranchDeleteResult result = record_of(target);
  auto review = co_await review_local_branch(runner, target, listing);
  if (!review) {
    result.error = review.error().message();
    co_return result;
  }
  // Without force, any loss, e.g. unmerged commits, refuses here with the needs-force error before
  // anything is written.
  if (!target.force && !review->losses.empty()) {
    result.error = needs_force_error(review->losses).message();
    co_return result;
  }
  // -d leaves git its own refusal of an unmerged branch; -D deletes regardless, once the review's
  // losses were accepted by asking for force.
  const std::string flag = target.force ? "-D" : "-d";

  Result<void> done;
  // Three paths: no worktree on the branch, a worktree kept and detached, or a worktree removed
  // first.
  if (!review->worktree) {
    auto deleted = co_await write_locked(runner, {"branch", flag, "--", target.name});
    if (!deleted) done = std::unexpected(deleted.error());
  } else if (!target.remove_worktree)
    done = co_await delete_detaching(runner, target, *review->worktree, flag);
  else
    done = co_await delete_removing(runner, target, *review->worktree, flag, result);

  if (done) {
    result.deleted = true;
  } else {
    result.error = done.error().message();
    // A set removed path means delete_removing got past the removal, so the user is warned that
    // only part was done.
    if (result.removed_worktree_path)
      result.warning =
          "The linked worktree was removed, but the branch remains. Refresh and review the branch before retrying.";
  }
  co_return result;
}

}  // namespace

// The first main worktree that is not prunable; rev-parse --git-dir then checks that its folder
// still holds a repository.
Task<std::string> main_checkout(fs::path path) {
  auto worktrees = co_await worktree::list(path);
  if (!worktrees) co_return std::unexpected(worktrees.error());
  const auto main = std::find_if(worktrees->begin(), worktrees->end(),
                                 [](const model::Worktree& w) { return w.is_main && !w.prunable; });
  if (main == worktrees->end()) co_return std::unexpected(GitError::failed("The main repository is unavailable."));
  // A main folder that no longer holds a repository fails here.
  if (auto ok = co_await read(main->path, {"rev-parse", "--git-dir"}); !ok) co_return std::unexpected(ok.error());
  co_return main->path;
}

// When any target removes a worktree, every command runs from the main checkout, so the folder
// being removed is never the one commands run in.
Task<std::string> deletion_runner(fs::path path, std::vector<model::BranchDeleteTarget> targets) {
  const bool removes = std::any_of(targets.begin(), targets.end(), [](const auto& t) { return t.remove_worktree; });
  if (removes) co_return co_await main_checkout(path);
  co_return path.string();
}

Task<std::string> check_remote_branch(fs::path runner, model::BranchDeleteTarget target, std::string remote,
                                      const model::BranchList& listing) {
  // A listed branch matches when its remote plus "/" plus its name equals the target name, e.g.
  // remote origin and branch feature/x for target origin/feature/x.
  const auto listed = std::find_if(listing.remotes.begin(), listing.remotes.end(), [&](const model::RemoteBranch& b) {
    return b.remote == remote && b.remote + "/" + b.name == target.name;
  });
  if (listed == listing.remotes.end())
    co_return std::unexpected(GitError::failed("This remote branch no longer exists. Refresh the branch list."));
  const std::string branch = listed->name;

  auto remotes = co_await remotes::remotes(runner);
  if (!remotes) co_return std::unexpected(remotes.error());
  if (std::find(remotes->begin(), remotes->end(), remote) == remotes->end())
    co_return std::unexpected(GitError::failed("This remote no longer exists."));

  // The remote's HEAD symref, when set, names its default branch; when it cannot be read, the
  // listing's default branch is used instead.
  auto head = co_await read(runner, {"symbolic-ref", "-q", "refs/remotes/" + remote + "/HEAD"});
  if (head) {
    if (trimmed_text(*head) == "refs/remotes/" + remote + "/" + branch) co_return std::unexpected(default_branch_refusal());
  } else if (listing.default_branch == branch) {
    co_return std::unexpected(default_branch_refusal());
  }

  // The listed tip must equal the reviewed commit, which the push lease later relies on.
  if (listed->oid != target.oid)
    co_return std::unexpected(
        GitError::failed("This remote branch changed since selection. Review it again before deleting."));
  // check-ref-format fails when the branch part is not a valid ref name, so only a well-formed ref
  // reaches the push refspec.
  if (auto ok = co_await read(runner, {"check-ref-format", "refs/heads/" + branch}); !ok)
    co_return std::unexpected(ok.error());
  co_return "refs/heads/" + branch;
}

Task<LocalReview> review_local_branch(fs::path runner, model::BranchDeleteTarget target,
                                      const model::BranchList& listing) {
  const std::string& name = target.name;
  const auto listed = std::find_if(listing.branches.begin(), listing.branches.end(),
                                   [&](const model::Branch& b) { return b.name == name; });
  if (listed == listing.branches.end())
    co_return std::unexpected(GitError::failed("This branch no longer exists. Refresh the branch list."));
  if (listing.default_branch == name) co_return std::unexpected(default_branch_refusal());
  const auto moved = [] {
    return GitError::failed("This branch changed since selection. Review it again before deleting.");
  };
  // Both the listing and a fresh rev-parse must agree with the reviewed commit, since the listing
  // may already be older than the repository.
  if (listed->oid != target.oid) co_return std::unexpected(moved());
  auto tip = co_await commit_of(runner, "refs/heads/" + name);
  if (!tip) co_return std::unexpected(tip.error());
  if (*tip != target.oid) co_return std::unexpected(moved());

  auto worktrees = co_await worktree::list(runner);
  if (!worktrees) co_return std::unexpected(worktrees.error());
  std::vector<model::Worktree> on_branch;
  for (const auto& w : *worktrees)
    if (w.branch == name) on_branch.push_back(w);
  LocalReview review;
  // Exactly one worktree on the branch, at the reviewed path, is accepted; two worktrees, or one
  // at another path, count as changed since selection.
  if (on_branch.size() == 1 && target.worktree_path == on_branch.front().path) {
    review.worktree = on_branch.front();
  } else if (!on_branch.empty()) {
    co_return std::unexpected(
        GitError::failed("This branch's worktree changed since selection. Review it again before deleting."));
  }

  const std::optional<model::Worktree>& w = review.worktree;
  if (!w && target.remove_worktree)
    co_return std::unexpected(GitError::failed("The reviewed linked worktree is no longer checked out on this branch."));
  if (w && target.remove_worktree && (w->is_main || w->locked))
    co_return std::unexpected(GitError::failed("The main repository and locked worktrees cannot be removed."));
  if (w) {
    // A prunable worktree passes only when it is being removed and its folder is gone, and in
    // every case its HEAD must still be the target commit.
    const bool gone = target.remove_worktree && folder_is_gone(*w);
    if ((w->prunable && !gone) || !w->oid || *w->oid != target.oid)
      co_return std::unexpected(GitError::failed("The branch's worktree is missing or changed. Refresh before deleting."));
  }

  // Merged into its upstream when it has one, else into what the runner folder has checked out.
  // (Results are named: g++ 12 mishandles temporaries inside a larger co_await expression.)
  auto upstream_read = co_await read(runner, {"rev-parse", "--verify", "--quiet", name + "@{upstream}^{commit}"});
  // A missing upstream makes rev-parse fail, which here only selects HEAD as the container.
  const bool upstream = upstream_read.has_value();
  std::string container = upstream ? name + "@{upstream}" : std::string("HEAD");
  // merge-base --is-ancestor exits non-zero when the commit is not contained; that, or any other
  // failure of the read, counts as unmerged.
  auto ancestry = co_await read(runner, {"merge-base", "--is-ancestor", target.oid, container});
  const bool contained = ancestry.has_value();
  // With a worktree and no upstream, containment in the runner's HEAD is not enough; the listing's
  // merged flag must agree too.
  if (!contained || (w && !upstream && !listed->merged)) review.losses.push_back(model::ForceLoss::unmerged_commits);

  // The status check is skipped only for a prunable linked worktree whose folder is already
  // missing, since there is nothing left to inspect.
  if (w && target.remove_worktree && !(w->prunable && !w->is_main && path_is_missing(w->path))) {
    if (auto ok = co_await worktree_removal::ensure_removable_worktree(w->path); !ok)
      co_return std::unexpected(ok.error());
    // Any status output at all, ignored files included through --ignored=matching, counts as files
    // the removal would lose.
    auto status = co_await read(
        w->path, {"status", "--porcelain=v1", "-z", "--untracked-files=all", "--ignored=matching"});
    if (!status) co_return std::unexpected(status.error());
    if (!status->empty()) review.losses.push_back(model::ForceLoss::worktree_files);
  }
  co_return review;
}

Task<std::vector<model::BranchDeletePreview>> preview_branch_deletion(fs::path path,
                                                                      std::vector<model::BranchDeleteTarget> targets) {
  // Duplicates are dropped and targets validated before the runner is chosen; merged-cleanup
  // targets are refused with their own message.
  targets = distinct_targets(std::move(targets));
  if (auto ok = check_delete_targets(targets); !ok) co_return std::unexpected(ok.error());
  if (std::any_of(targets.begin(), targets.end(), [](const auto& t) { return t.merged_into.has_value(); }))
    co_return std::unexpected(GitError::failed("Merged-branch cleanup has its own preview."));
  auto runner = co_await deletion_runner(path, targets);
  if (!runner) co_return std::unexpected(runner.error());
  auto listing = co_await refs::branches(*runner);
  if (!listing) co_return std::unexpected(listing.error());

  std::vector<awaitable<model::BranchDeletePreview>> reviews;
  reviews.reserve(targets.size());
  // The listing is shared by reference across the concurrent reviews; it lives until all of them
  // end, because they are awaited before this returns.
  for (auto& target : targets) reviews.push_back(preview_one(*runner, std::move(target), *listing));
  co_return co_await all(std::move(reviews));
}

Task<std::vector<model::BranchDeleteResult>> delete_branches(fs::path path,
                                                             std::vector<model::BranchDeleteTarget> targets,
                                                             merged_branches::Timings timings) {
  targets = distinct_targets(std::move(targets));
  if (auto ok = check_delete_targets(targets); !ok) co_return std::unexpected(ok.error());
  // The write lock is held through the whole loop, so the targets are deleted one after another
  // against a listing read under that lock.
  const WriteGuard guard = co_await write_lock_repo(path);
  auto runner_path = co_await deletion_runner(path, targets);
  if (!runner_path) co_return std::unexpected(runner_path.error());
  const fs::path runner = *runner_path;
  auto listing = co_await refs::branches(runner);
  if (!listing) co_return std::unexpected(listing.error());

  std::vector<model::BranchDeleteResult> results;
  std::set<std::pair<std::optional<std::string>, std::string>> handled;
  for (const auto& target : targets) {
    // handled skips a second target with the same remote and name, so no branch is worked on
    // twice.
    if (!handled.emplace(target.remote, target.name).second) continue;
    if (target.merged_into) {
      // A merged-cleanup target is validated again with the given timings; a refusal becomes that
      // target's error and the other targets go on.
      if (auto ok = co_await merged_branches::validate(runner, target, timings); !ok) {
        model::BranchDeleteResult refused = record_of(target);
        refused.error = ok.error().message();
        results.push_back(std::move(refused));
        continue;
      }
    }
    if (target.remote) {
      auto record = co_await delete_remote_branch_locked(runner, target, *listing);
      results.push_back(std::move(record));
    } else {
      auto record = co_await delete_local_branch_locked(runner, target, *listing);
      results.push_back(std::move(record));
    }
  }
  co_return results;
}

awaitable<GitError> restore_branch_after_failed_delete(GitError error, fs::path worktree,
                                                       model::BranchDeleteTarget target) {
  const std::string ref = "refs/heads/" + target.name;
  auto attached = co_await read(worktree, {"symbolic-ref", "-q", "HEAD"});
  // Still attached to the branch means the failure left the worktree as it was, so the error
  // passes on unchanged.
  if (attached && trimmed_text(*attached) == ref) co_return error;

  auto head = co_await read(worktree, {"rev-parse", "--verify", "HEAD"});
  auto tip = co_await read(worktree, {"rev-parse", "--verify", ref});
  // Put back only when HEAD is detached and still sits on the branch's commit.
  if (!attached && head && tip && *head == *tip) {
    (void)co_await write_locked(worktree, {"switch", "--no-guess", target.name});
    // The switch result is ignored; reading HEAD again decides whether the restore worked.
    auto again = co_await read(worktree, {"symbolic-ref", "-q", "HEAD"});
    if (again && trimmed_text(*again) == ref) co_return error;
  }
  // Reached when HEAD moved off the branch's commit, sits on another ref, or the switch did not
  // reattach it.
  co_return GitError::failed(
      error.message() + "\nThe worktree checkout could not be restored. Review the worktree before continuing.");
}

}  // namespace git::branch_deletion
