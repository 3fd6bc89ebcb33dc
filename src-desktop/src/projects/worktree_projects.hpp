#pragma once

// The worktree history: for every repository (keyed by its common git folder as text), each
// worktree git has ever listed for it, with the branch it had then (none when detached). Git
// forgets a removed worktree; the history does not, so a chat whose worktree was removed is still
// found in its project and the worktree can be restored on its branch. Entries are never removed.
//
// Kept in "worktree-projects.json" in the application data folder and in one process-wide copy in
// memory, read from the file once and guarded by one mutex that is held across a whole save. The
// operations block on file input and output; asynchronous callers run them on the blocking pool.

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

// The history the file holds; a missing file is an empty history.
History load(const std::filesystem::path& data_dir);

// The remembered branch of a worktree; none when unknown or detached.
std::optional<std::string> branch(const std::filesystem::path& data_dir, const std::filesystem::path& repository,
                                  std::string_view worktree);

// Every worktree remembered for the repository (its common git folder), in key order.
std::vector<std::string> worktrees(const std::filesystem::path& data_dir, const std::filesystem::path& repository);

// Records the listed worktrees of a repository; writes the file only when something changed. A
// failed save drops the copy in memory (the next operation reads the file again) and answers the
// error's text, which no caller shows.
std::expected<void, std::string> remember(const std::filesystem::path& data_dir,
                                          const std::filesystem::path& repository,
                                          const std::vector<Listed>& listed);

}  // namespace projects::worktree_projects
