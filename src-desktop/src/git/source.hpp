#pragma once

// File listings of a repository, cut at 16 MiB of git output: every file of a commit (the source
// browser) and the worktree's tracked and not-ignored untracked files (the working-file browser);
// and one file of a commit, cut at 1 MiB. Reads of a commit never fetch missing objects of a
// partial clone.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "git/error.hpp"
#include "git/runner.hpp"
#include "model/forge.hpp"

namespace git::source {

inline constexpr std::size_t listing_limit = 16777216;
inline constexpr std::size_t max_paths = 100000;
inline constexpr std::size_t file_limit = 1048576;

// A full commit id: exactly 40 or 64 hexadecimal digits of either case (an abbreviated id could name
// another object tomorrow). Parse "The commit id is not valid.".
std::expected<void, GitError> check_commit(std::string_view commit);

// Output of "ls-tree -r -z --full-tree" (possibly cut at the limit when `truncated`): the blobs'
// paths in listing order, at most 100000. A name that is not UTF-8 is left out (logged): it could
// not be asked for again as the same bytes. Parse "The Git file tree is incomplete.", "The Git file
// tree is not valid." or check_path's error.
std::expected<model::ForgeFileTree, GitError> parse_tree(std::string_view output, std::string commit, bool truncated);

struct WorkingPaths {
  std::vector<std::string> paths;  // sorted byte-wise, no duplicates
  bool truncated = false;          // the listing was cut, or held too many paths

  bool operator==(const WorkingPaths&) const = default;
};

// Output of "ls-files --cached --others --exclude-standard -z" (possibly cut). Paths inside a ".git"
// folder (any letter case) and names that are not UTF-8 (logged) are left out. Parse "The working
// file list is incomplete." or check_path's error.
std::expected<WorkingPaths, GitError> parse_working_tree(std::string_view output, bool truncated);

// Every file of the commit `commit` (check_commit).
Task<model::ForgeFileTree> tree(std::filesystem::path path, std::string commit);

// What the bytes read of a file show: binary when they hold a NUL byte, or, read whole, when they
// are not UTF-8 (a cut read may end inside a character); the text only when neither binary nor cut.
model::ForgeFileContent file_content(std::string file_path, std::string commit, Bounded read);

// The file `file_path` (check_path) of the commit `commit` (check_commit), both checked before git
// runs. Failed "The source is unavailable at this commit." when git cannot give it (no such path or
// commit, a missing object).
Task<model::ForgeFileContent> file(std::filesystem::path path, std::string commit, std::string file_path);

// The worktree's files that exist on disk as something other than a folder. Failed with git's own
// text when git cannot list them (a damaged index).
Task<WorkingPaths> working_tree(std::filesystem::path path);

}  // namespace git::source
