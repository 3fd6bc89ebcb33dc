#pragma once

// The checks of a pull-request target and the current branch of a worktree, plus the reader of the
// commit messages that a pull-request draft is made from.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/runner.hpp"

namespace git::request {

// The checked-out branch's short name; absent on a detached HEAD.
Task<std::optional<std::string>> current_branch(std::filesystem::path path);

// `branch` is a name git accepts for a local branch.
Task<void> check_branch(std::filesystem::path path, std::string branch);

// `branch` exists as a remote-tracking branch of `remote`. Failed "The request target was not found
// on the forge remote. Fetch or choose another target.".
Task<void> check_base(std::filesystem::path path, std::string remote, std::string branch);

// The reference `base` resolves to: "refs/remotes/<remote>/<base>" when that names a commit, else
// "refs/heads/<base>". Failed "The base branch {} was not found. Fetch, then try again.".
Task<std::string> base_ref(std::filesystem::path path, std::string remote, std::string base);

// The commit messages of a log made with "--format=%x1e%s%n%n%b": one text per commit, trimmed.
std::vector<std::string> parse_log(std::string_view output);

}  // namespace git::request
