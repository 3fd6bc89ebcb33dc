#pragma once

// Checks of the names, commit ids and paths that come from outside (front end, remote callers,
// agents, stored settings) before they become arguments of a git command, so that no input is taken
// for an option or leaves the repository. Each answers nothing on success and the error the caller
// returns unchanged. All look at the text exactly as passed; nothing is trimmed.

#include <expected>
#include <set>
#include <string>
#include <string_view>

#include "git/error.hpp"

namespace git::args {

// A branch, tag or remote name: not empty, no leading "-", no white space or control character, and
// not "HEAD" (git can hold a branch of that name, made by a fetch or update-ref, but every command
// that takes it reads the current commit instead: a worktree "on" it is detached). It must also be
// a reference name by git's rules (no "..", no "~^:?*[\", no piece that is empty, starts with "."
// or ends with ".lock", no final "."), and nothing git expands where a branch is meant: "@" alone
// and any "@{" ("@{-1}" names the branch checked out before, "main@{1}" a reflog entry).
// The one check of every name from outside that reaches git as a branch, tag or remote.
// Failed "{} is not a valid name.".
std::expected<void, GitError> check_name(std::string_view name);

// 4 to 64 hexadecimal digits. Parse "not a commit hash: {}".
std::expected<void, GitError> check_oid(std::string_view oid);

}  // namespace git::args

namespace git::diff {

// A worktree-relative path: not empty, no NUL, not absolute, no "." first component and no ".."
// component (doubled and trailing "/" and inner "." components pass).
// Failed "{} is not a path in the repository.".
std::expected<void, GitError> check_path(std::string_view path);

}  // namespace git::diff

namespace git::commit {

// A file the user selected for staging: the rules of diff::check_path, Failed
// "Select a file in this repository.".
std::expected<void, GitError> check_path(std::string_view path);

}  // namespace git::commit

namespace git::source {

// A path inside a commit's tree, split at every "/": no empty, "." or ".." piece, not absolute, no
// NUL. Parse "The file path is not valid.".
std::expected<void, GitError> check_path(std::string_view path);

}  // namespace git::source

namespace git::ignore {

// The paths of "check-ignore -z --stdin" output.
std::set<std::string> ignored(std::string_view output);

}  // namespace git::ignore
