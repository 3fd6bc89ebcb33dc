#pragma once

// The worktree history: for every repository (keyed by its common git folder as text), each
// worktree git has ever listed for it, with the branch it had then (none when detached). Git
// forgets a removed worktree; the history does not, so a chat whose worktree was removed is still
// found in its project and the worktree can be restored on its branch. Entries are never removed.
//
// Kept in "worktree-projects.json" in the application data folder and in one copy in memory per
// data folder, read from the file once and guarded by one process-wide mutex that is held across a
// whole save. The operations block on file input and output; they are short (a small file, written
// only when a worktree is new or changed its branch).
//
// Only a missing file is an empty history. A file that exists but cannot be read or parsed also
// reads as empty, but it is never overwritten: before the first save replaces it, it is moved aside
// to "worktree-projects.json.bad-<ms>" (an exclusive rename that replaces nothing) and the move is
// logged; when that move fails, the recording fails and the file stays as it is.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace projects::worktree_projects {

inline constexpr std::string_view file_name = "worktree-projects.json";

// Repository key -> worktree path -> branch (none when detached); keys in byte order.
using History = std::map<std::string, std::map<std::string, std::optional<std::string>>>;

// One listed worktree: its path as git printed it and its branch.
using Listed = std::pair<std::string, std::optional<std::string>>;

// The key of a repository: its common git folder as text, invalid UTF-8 replaced by U+FFFD.
std::string repository_key(const std::filesystem::path& common_dir);

// The history the file holds. A missing file, and one that cannot be read or is not a history (not
// JSON, not an object of objects of strings or null), give an empty history; a key given twice
// keeps its later value. Touches neither the copy in memory nor the lock.
History load(const std::filesystem::path& data_dir);

// Writes the whole history to the file (indented JSON, keys in order), replacing it in one step;
// the data folder is made when missing. Does not take the lock: callers that share the file hold
// it. The failing step's text on failure; the file is then as it was.
std::expected<void, std::string> save(const std::filesystem::path& data_dir, const History& history);

// The remembered branch of a worktree; none when unknown or detached.
std::optional<std::string> branch(const std::filesystem::path& data_dir, const std::filesystem::path& repository,
                                  std::string_view worktree);

// Every worktree remembered for the repository (its common git folder), in key order.
std::vector<std::string> worktrees(const std::filesystem::path& data_dir, const std::filesystem::path& repository);

// Records the listed worktrees of a repository; writes the file only when something changed. A
// failed save (or a failed move of an unusable file out of the way) drops the copy in memory, so
// the next operation reads the file again, and answers the error's text, which no caller shows.
std::expected<void, std::string> remember(const std::filesystem::path& data_dir,
                                          const std::filesystem::path& repository,
                                          const std::vector<Listed>& listed);

}  // namespace projects::worktree_projects
