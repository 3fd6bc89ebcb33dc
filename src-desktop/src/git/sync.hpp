#pragma once

// Pulls that never rebase, stash or leave a half-done merge behind, finding and locking the worktree
// that has a branch checked out, and planning where a branch is pushed.

#include <filesystem>
#include <optional>
#include <string>

#include "git/locks.hpp"
#include "git/runner.hpp"
#include "model/branches.hpp"

namespace git::sync {

// Pulls into the worktree at `path` (fast-forward only when asked). The caller holds a write guard
// covering `path`. A pull that fails and leaves a merge behind is aborted: "{git's message}\n\nThe
// merge was aborted.". Failed "Finish the existing merge before pulling." when one is in progress.
Task<std::string> pull_locked(std::filesystem::path path, bool ff_only);

// The first worktree of the repository whose HEAD is on `branch`; empty when none is.
Task<std::optional<model::Worktree>> branch_checkout(std::filesystem::path path, std::string branch);

// The write guard of the worktree that has `branch` checked out (of `path` when none has), checked
// again under the lock. Failed "The branch's worktree changed. Try again." when it moved meanwhile.
Task<WriteGuard> lock_branch_checkout(std::filesystem::path path, std::string branch);

struct PushPlan {
  std::string remote;
  std::string target;  // "refs/heads/<name>" on the remote
  bool set_upstream = false;

  bool operator==(const PushPlan&) const = default;
};

// Where the local `branch` is pushed: its configured upstream, or (without one) "origin" or the only
// remote, with the upstream to be set.
Task<PushPlan> push_plan(std::filesystem::path path, std::string branch);

}  // namespace git::sync
