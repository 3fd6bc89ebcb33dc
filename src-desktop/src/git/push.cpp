/*
 * Pushes to a remote in three ways: the worktree's current branch, a local branch to a named
 * remote branch, and a local branch to its planned upstream. Every caller-chosen name is checked
 * before any lock or git command runs. A push that fails with a rejection runs a fetch whose
 * result is ignored, then returns one sentence from push_rejection in place of git's report.
 * Writes that record an upstream hold the repository-wide lock, because all worktrees share those
 * settings; other writes hold a narrower lock.
 */
#include "git/push.hpp"

#include <fmt/format.h>

#include "git/args.hpp"
#include "git/locks.hpp"
#include "git/remotes.hpp"
#include "git/sync.hpp"

namespace git::sync {

namespace fs = std::filesystem;

namespace {

// A branch name as one side of a "<local>:<remote>" refspec: a valid name that neither forces the
// push ("+") nor splits the refspec (":").
std::expected<void, GitError> check_refspec_side(const std::string& name) {
  // check_name runs first, so its own error comes back unchanged for a name that is invalid
  // anyway.
  if (auto valid = args::check_name(name); !valid) return valid;
  if (name.starts_with('+') || name.find(':') != std::string::npos)
    return std::unexpected(GitError::failed(quoted(name) + " is not a valid name."));
  return {};
}

}  // namespace

// Only a Failed error is tested, and only against git's own rejection texts; any other failure is
// passed on as it is.
bool push_rejected(const GitError& error) {
  if (error.kind() != GitError::Kind::Failed) return false;
  const std::string& text = error.detail();
  return text.find("non-fast-forward") != std::string::npos || text.find("fetch first") != std::string::npos;
}

// Example: remote "origin" and reference "refs/heads/main" give "origin/main has commits…". A
// reference without the prefix is used whole, and if either argument is missing the subject is
// "The upstream".
GitError push_rejection(std::optional<std::string> remote, std::optional<std::string> reference) {
  std::string subject = "The upstream";
  if (remote && reference) {
    std::string_view branch = *reference;
    if (branch.size() >= 11 && branch.starts_with("refs/heads/")) branch.remove_prefix(11);
    subject = *remote + "/" + std::string(branch);
  }
  return GitError::failed(fmt::format("{} has commits this branch does not have. Pull them, then push again.", subject));
}

Task<std::string> push(fs::path path, std::optional<std::string> set_upstream) {
  if (set_upstream) {
    auto known = co_await remotes::check_configured(path, *set_upstream);
    if (!known) co_return std::unexpected(std::move(known.error()));
  }
  // Setting the upstream writes the repository's settings, which all its worktrees share.
  Args push_args{"push"};
  // "-u <remote> HEAD" pushes the current branch to that remote and records it as the upstream.
  if (set_upstream) push_args.insert(push_args.end(), {"-u", *set_upstream, "HEAD"});
  auto pushed = set_upstream ? write_repo(path, std::move(push_args)) : write(path, std::move(push_args));
  auto result = co_await std::move(pushed);
  // A success, or any failure that is not a rejection, is returned untouched.
  if (result || !push_rejected(result.error())) co_return result;

  // The push's lock is gone; the fetch takes the worktree's anew. Its outcome does not matter.
  Args refresh{"fetch", "--no-tags", "--no-write-fetch-head"};
  if (set_upstream) refresh.insert(refresh.end(), {"--", *set_upstream});
  (void)co_await write(path, std::move(refresh));
  // Without a set_upstream, this code does not know the remote branch's name, so the sentence
  // names no branch.
  co_return std::unexpected(push_rejection(std::nullopt, std::nullopt));
}

Task<std::string> push_branch(fs::path path, std::string remote, std::string local, std::string remote_branch) {
  if (auto valid = args::check_name(remote); !valid) co_return std::unexpected(std::move(valid.error()));
  if (auto valid = check_refspec_side(local); !valid) co_return std::unexpected(std::move(valid.error()));
  if (auto valid = check_refspec_side(remote_branch); !valid) co_return std::unexpected(std::move(valid.error()));
  auto known = co_await remotes::check_configured(path, remote);
  if (!known) co_return std::unexpected(std::move(known.error()));

  // The guard is kept until the function returns, so the push and the follow-up fetch both run
  // under the same lock.
  auto guard = co_await lock_branch_checkout(path, local);
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  // The refspec has no leading "+", so git refuses anything but a fast-forward on the remote.
  auto pushed = co_await write_locked(path, {"push", remote, local + ":" + remote_branch});
  if (pushed || !push_rejected(pushed.error())) co_return pushed;
  (void)co_await write_locked(path, {"fetch", "--no-tags", "--no-write-fetch-head", "--", remote, remote_branch});
  // remote_branch is a bare name, so it appears in the message unchanged, for example
  // "origin/feature".
  co_return std::unexpected(push_rejection(std::move(remote), std::move(remote_branch)));
}

Task<std::string> push_local_branch(fs::path path, std::string name) {
  if (auto valid = args::check_name(name); !valid) co_return std::unexpected(std::move(valid.error()));
  auto guard = co_await lock_branch_checkout(path, name);
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  // The plan supplies the remote, the target branch and whether an upstream must be recorded.
  auto plan = co_await push_plan(path, name);
  if (!plan) co_return std::unexpected(std::move(plan.error()));

  if (plan->set_upstream) {
    // Recording the upstream changes the repository's settings, which every worktree shares: give
    // up the checkout's lock first (never hold both), then plan again under the repository's.
    *guard = WriteGuard();
    WriteGuard whole = co_await write_lock_repo(path);
    *guard = std::move(whole);
    // The settings may have changed while no lock was held, so the first plan cannot be trusted
    // under the new lock.
    plan = co_await push_plan(path, name);
    if (!plan) co_return std::unexpected(std::move(plan.error()));
  }

  Args push_args{"push"};
  if (plan->set_upstream) push_args.emplace_back("--set-upstream");
  // The local side is the full "refs/heads/" name, so the push names the local branch exactly;
  // "--" keeps a remote name that starts with "-" from being read as an option.
  push_args.insert(push_args.end(), {"--", plan->remote, "refs/heads/" + name + ":" + plan->target});
  auto pushed = co_await write_locked(path, std::move(push_args));
  if (pushed || !push_rejected(pushed.error())) co_return pushed;
  (void)co_await write_locked(path, {"fetch", "--no-tags", "--no-write-fetch-head", "--", plan->remote, plan->target});
  co_return std::unexpected(push_rejection(plan->remote, plan->target));
}

}  // namespace git::sync
