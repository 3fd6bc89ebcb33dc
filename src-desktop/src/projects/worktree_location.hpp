#pragma once

// Where new worktrees go: managed (under "~/.vantrel/worktrees"), beside the repository, inside it,
// or under a folder the user chose; kept in "worktree-location.json" in the application data folder
// under one process-wide lock held across read, change and save.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "model/project.hpp"

namespace projects::worktree_location {

inline constexpr std::string_view file_name = "worktree-location.json";

// What the file holds.
struct Stored {
  model::WorktreeLocationMode mode = model::WorktreeLocationMode::managed;
  std::optional<std::string> custom_path;

  bool operator==(const Stored&) const = default;
};

// "worktrees" inside ".vantrel" in the home folder.
std::filesystem::path managed_root(const std::filesystem::path& home);

// The stored location; never fails (a missing or unreadable file is the managed default).
Stored load(const std::filesystem::path& data_dir);

// The answer of the location commands; a stored "custom" without a folder is "managed".
model::WorktreeLocation describe(const Stored& stored, const std::filesystem::path& home);

// Creates the parent folder of a new worktree where the location rules allow it.
std::expected<void, std::string> prepare_parent(const std::filesystem::path& data_dir,
                                                const std::filesystem::path& home,
                                                const std::filesystem::path& parent);

}  // namespace projects::worktree_location
