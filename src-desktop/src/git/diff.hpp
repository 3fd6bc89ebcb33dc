#pragma once

// One file's change: its patch, the patch of a file git does not track yet, the two sides of a file
// (at a commit or in the worktree), the base commit a worktree is compared with, and the diff
// attributes that decide whether an untracked file counts as text.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "git/error.hpp"
#include "git/runner.hpp"
#include "model/history.hpp"
#include "model/repository.hpp"

namespace git::diff {

// ---- Patches and sides ----

// The patch as text; binary when one of its lines begins "Binary files " and ends " differ".
model::FileDiff from_patch(std::string_view patch);

// The patch that shows an untracked file whole as added (a binary notice when it holds a NUL).
model::FileDiff added_file_patch(std::string_view path, std::string_view bytes);

// The binary notice of an added file: its header and "Binary files /dev/null and b/{path} differ".
model::FileDiff added_binary_patch(std::string_view path);

// Largest side shown, in bytes.
inline constexpr std::size_t side_limit = 4194304;

// The two sides of a file as texts: both absent when a side is too large (truncated) or holds a NUL
// (binary); the size test comes first.
model::FileContents pair(const std::optional<std::string>& old_side, const std::optional<std::string>& new_side);

// ---- Untracked files ----

// (path, value of the "diff" attribute) from "check-attr -z --stdin diff" output, in order.
std::vector<std::pair<std::string, std::string>> parse_diff_attributes(std::string_view output);

// The paths of a (possibly cut) "ls-files --others -z" listing worth looking at: the record cut by the
// byte limit dropped, paths that fail check_path or lie inside a ".git" folder (any letter case)
// skipped, invalid UTF-8 replaced.
std::vector<std::string> untracked_listing_paths(std::string_view listing);

// Binary (true) or text (false) as the diff attributes decide, per path; no entry: no override.
using BinaryOverrides = std::map<std::string, bool, std::less<>>;

struct LineCandidate {
  std::string path;          // relative to the worktree
  bool forced_text = false;  // the attributes say text: count lines without the binary probe
};

// The untracked paths whose lines are counted, in order: those the attributes make binary are left
// out.
std::vector<LineCandidate> line_candidates(const std::vector<std::string>& paths, const BinaryOverrides& overrides);

// ---- Comparison bases ----

struct BranchBase {
  std::string short_name;  // "main", "origin/main"
  std::string full_ref;    // "refs/heads/main", "refs/remotes/origin/main"
  std::string merge_base;  // commit id

  bool operator==(const BranchBase&) const = default;
};

// The commit `base` names (4 to 64 hexadecimal digits; abbreviations expanded, tags peeled), or
// without it the merge base of HEAD with the default branch.
Task<std::string> base_commit(std::filesystem::path path, std::optional<std::string> base);

// The merge base of HEAD with `reference` (under refs/heads/ or refs/remotes/), or with the default
// branch when absent.
Task<BranchBase> branch_base(std::filesystem::path path, std::optional<std::string> reference);

// No bound on a side's size.
inline constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

// The file as `commit` holds it (an empty `commit`: as the index holds it), at most `limit` bytes of
// it; absent when the commit does not have it (never one in a ".git" folder).
Task<std::optional<std::string>> show_side(std::filesystem::path path, std::string commit, std::string file,
                                           std::size_t limit = unbounded);

// The file as it lies in the worktree (a symbolic link's target text for a link), at most `limit`
// bytes of it; absent when it is missing, cannot be read or lies in a ".git" folder (git's own
// files are never worktree files, whatever their letter case).
Task<std::optional<std::string>> worktree_side(std::filesystem::path path, std::string file,
                                               std::size_t limit = unbounded);

// The refusal of a worktree entry that is there but is not a file to show: neither a regular file
// nor a symbolic link (a folder, a FIFO, a device), reached through a symbolic link that leads out
// of the worktree, or in a ".git" folder.
inline constexpr std::string_view not_shown_text = "This path is not a file that can be shown.";

// The same read as worktree_side, telling a missing entry (absent) from one that is refused
// (Failed not_shown_text) and from one that cannot be read (Io with the system's text).
Task<std::optional<std::string>> worktree_file(std::filesystem::path path, std::string file,
                                               std::size_t limit = unbounded);

}  // namespace git::diff
