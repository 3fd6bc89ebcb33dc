#pragma once

// Checkpoints: snapshots of a whole worktree (tracked files and untracked files that are not
// ignored, as they lie on disk) written as git trees into a private object store. The store borrows
// the repository's objects through the environment and never writes into the repository, its index
// or its references. A checkpoint is named by its tree id.
//
// Store layout: "objects" (the store's object database), and while a capture or restore runs a
// temporary index "index-<uuid>" with git's "index-<uuid>.lock". The owner may keep files of its
// own beside them (a discard store's "after.json").
//
// No operation here takes a git write lock or a read permit: callers that need exclusion hold the
// locks themselves. An abandoned operation kills the git it was running, waits until it has gone and
// then deletes its temporary index, so no index or lock file is left in the store.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "git/command.hpp"
#include "git/error.hpp"
#include "git/runner.hpp"
#include "model/repository.hpp"

namespace git::checkpoint {

namespace fs = std::filesystem;

// 4 to 64 characters, each a digit or a letter a to f in either case.
bool is_tree_id(std::string_view text);
// Parse "not a tree id: {}" (quoted) unless `text` is a tree id.
std::expected<void, GitError> check_tree_id(std::string_view text);

// A read command in `worktree` whose new objects go to `store`/objects, which finds the
// repository's objects through `alternates`, uses `index` instead of the worktree's index when
// given, and runs no hook, file-system monitor, split index, automatic gc or maintenance and never
// fetches lazily. Unlike other read commands it is killed when dropped.
os::Command store_command(const fs::path& worktree, const fs::path& store, const fs::path& alternates,
                          const std::optional<fs::path>& index, const Args& args);

// Output of "config -z --name-only --get-regexp ^filter\..+\.(clean|process)$": the names of the
// drivers, sorted byte-wise, each once.
std::vector<std::string> filter_drivers(std::string_view output);

// Output of "ls-files -v -z": whether an entry is marked skip-worktree ("S") or assume-unchanged
// (a lower-case tag).
bool has_hidden_entries(std::string_view output);

// The "-c" pairs that switch off the clean and process commands of `drivers` (and make them
// optional). Failed "Checkpoints are not available with this filter driver." for a name with "=".
std::expected<Args, GitError> override_args(const std::vector<std::string>& drivers);

// Owns a temporary index path: destroying it deletes the file, then the same path with ".lock",
// ignoring every error.
class TempIndex {
 public:
  explicit TempIndex(fs::path path) : path_(std::move(path)) {}
  TempIndex(TempIndex&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempIndex& operator=(TempIndex&&) = delete;
  TempIndex(const TempIndex&) = delete;
  TempIndex& operator=(const TempIndex&) = delete;
  ~TempIndex();

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A fresh version-4 UUID, lower-case and hyphenated.
std::expected<std::string, GitError> fresh_uuid();

// `store`/index-<fresh uuid>.
std::expected<fs::path, GitError> temp_index_path(const fs::path& store);

// The repository's object folder and the worktree's index file.
struct RepoPaths {
  fs::path objects;
  fs::path index;
};

// Output of "rev-parse --path-format=absolute --git-common-dir --git-path index": the first line
// joined with "objects" and the second line. Parse "Could not read the repository paths." when
// there are fewer than two lines.
std::expected<RepoPaths, GitError> parse_repo_paths(std::string_view output);

// Copies the index file `source` to `target` and gives the copy the source's modification time.
// False when there is no source (a repository without an index).
std::expected<bool, GitError> copy_index(const fs::path& source, const fs::path& target);

// Runs a prepared command (whose working folder is `folder`) to its end: its standard output when it
// succeeds, Failed with its trimmed standard error (or "git exited with status {}") when it fails,
// the start failure mapped with spawn_failure. Abandoning it kills the child and waits until it has
// gone.
Task<std::string> run(fs::path folder, os::Command command);

// The repository paths of `worktree`.
Task<RepoPaths> repo(fs::path worktree);

// The override arguments for every filter driver configured for `worktree`.
Task<Args> filter_overrides(fs::path worktree);

// Snapshots `worktree` (its root folder) into `store` (created as needed) and answers the tree id.
// Failed "Checkpoints are not available in a sparse checkout." for a sparse checkout. A FIFO,
// socket or device, tracked or not, is left out of the snapshot.
Task<std::string> capture(fs::path worktree, fs::path store);

// The files changed between two trees of `store`, each with its kind, former path and line counts,
// in git's order.
Task<std::vector<model::CommitFile>> changes(fs::path worktree, fs::path store, std::string from, std::string to);

inline constexpr std::string_view no_store_text = "The checkpoint store is unavailable.";

// The patch of one file (and its former path, for a rename) between two trees of `store`. Failed
// `no_store_text` when the store has no object folder.
Task<model::FileDiff> file_patch(fs::path worktree, fs::path store, std::string from, std::string to,
                                 std::string path, std::optional<std::string> former_path);

// Puts `paths` of `worktree` (its canonical root) back to what `tree` recorded: paths the tree
// holds get its content, the others are deleted (a folder is left alone; a path reached through a
// symbolic-link folder is refused). The caller holds the worktree's write lock.
Task<void> restore(fs::path worktree, fs::path store, std::string tree, std::vector<std::string> paths);

}  // namespace git::checkpoint
