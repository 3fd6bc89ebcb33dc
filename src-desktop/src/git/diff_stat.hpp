#pragma once

// How far a worktree has moved from a target branch: the line and file counts of its commits since
// the merge base, its staged and unstaged changes and the files git does not track yet, whose lines
// are counted by reading them within a byte budget.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "git/diff.hpp"
#include "git/runner.hpp"
#include "model/history.hpp"
#include "model/repository.hpp"

namespace git::diff {

// Bytes of "ls-files --others" output read at most.
inline constexpr std::size_t untracked_list_limit = 16777216;
// Untracked files examined per call, in git's order.
inline constexpr std::size_t untracked_examined = 2000;
// File content read per call for counting and comparing.
inline constexpr std::uint64_t content_budget = 33554432;
// Bytes looked at for a NUL that marks a file binary.
inline constexpr std::size_t binary_probe = 8000;

struct UntrackedPaths {
  std::vector<std::string> paths;  // in git's order
  bool truncated = false;          // the listing was cut at its size bound
};

// The untracked files that no ignore rule excludes (see untracked_listing_paths for what is left
// out).
Task<UntrackedPaths> untracked_paths(std::filesystem::path path);

// What the "diff" attributes say about `paths`: "set" text, "unset" binary, a driver its
// diff.<driver>.binary setting; no entry where they say nothing. Failed "Could not read the diff
// attributes.", "Could not read the diff driver configuration.".
Task<BinaryOverrides> diff_binary_overrides(std::filesystem::path path, std::vector<std::string> paths);

// A path of the untracked list after its metadata was read without following links.
struct Untracked {
  enum class Kind { link, file, other };
  Kind kind = Kind::other;
  std::uint64_t size = 0;  // files
};

struct UntrackedLines {
  std::uint64_t lines = 0;
  bool truncated = false;  // a file did not fit the budget, could not be read or grew meanwhile
  std::uint64_t remaining_budget = content_budget;
};

// The lines `paths` would add once tracked: a text file's lines, nothing for a binary file, one for
// a symbolic link. Reads at most `content_budget` bytes.
Task<UntrackedLines> untracked_lines(std::filesystem::path path, std::vector<std::string> paths);

// The numstat entries of the untracked `file` against its version at `merge_base` (none when they
// are the same), or empty ("unknown") when the budget does not cover the comparison. Spends from
// `budget`, which the caller keeps alive until the comparison ends.
Task<std::optional<std::vector<model::CommitFileStat>>> overlapping_stat(std::filesystem::path path,
                                                                         std::string merge_base, std::string file,
                                                                         std::uint64_t& budget);

// Lines added and deleted and files changed in the worktree at `path` against the branch `branch`
// (the remote-tracking branch of `remote` when there is one, else the local one).
Task<model::TargetDiffStat> target_stat(std::filesystem::path path, std::string remote, std::string branch);

}  // namespace git::diff
