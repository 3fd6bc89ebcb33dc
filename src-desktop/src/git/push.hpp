#pragma once

// Publishing commits: the current branch of a worktree, a local branch to a named branch of a
// named remote, and a local branch to its upstream (recording one when it has none). A push that
// the remote refuses because its branch has commits the pushed one lacks fetches that branch, so
// that the repository view shows them, and answers one sentence instead of git's report.

#include <filesystem>
#include <optional>
#include <string>

#include "git/runner.hpp"

namespace git::sync {

// Whether the remote refused the push because its branch has commits the pushed one lacks.
bool push_rejected(const GitError& error);

// Failed "{} has commits this branch does not have. Pull them, then push again.", {} being
// "<remote>/<branch>" (the branch without "refs/heads/") when both are given, else "The upstream".
GitError push_rejection(std::optional<std::string> remote, std::optional<std::string> reference);

// The current branch of the worktree at `path` to its upstream, or, with `set_upstream`, to that
// remote, recording it as the upstream.
Task<std::string> push(std::filesystem::path path, std::optional<std::string> set_upstream);

// The local branch `local` to the branch `remote_branch` of `remote`, never forced. A `local` or
// `remote_branch` that would turn the refspec into a forced push or another refspec (a leading "+",
// a ":") is refused like any invalid name.
Task<std::string> push_branch(std::filesystem::path path, std::string remote, std::string local,
                              std::string remote_branch);

// The local branch `name` to its upstream; without one, to "origin" or the only remote, recording
// that as its upstream.
Task<std::string> push_local_branch(std::filesystem::path path, std::string name);

}  // namespace git::sync
