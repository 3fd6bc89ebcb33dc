#pragma once

// Where new worktrees go: managed (under "~/.vantrel/worktrees"), beside the repository, inside it,
// or under a folder the user chose; kept in "worktree-location.json" in the application data folder.
//
// Nothing is held in memory: every operation reads the file again. One process-wide lock is held
// across every read, change and save of the file and across the creation of a parent folder, so a
// change of the setting never interleaves with another change or with a folder being made. A
// damaged or unreadable file is never reported: it reads as the managed default and is replaced by
// the next save. The operations block on file input and output.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "model/project.hpp"

namespace projects::worktree_location {

inline constexpr std::string_view file_name = "worktree-location.json";

inline constexpr std::string_view choose_folder_first = "Choose a folder first.";
inline constexpr std::string_view not_absolute_folder = "Choose an absolute folder that is not the root of the disk.";
inline constexpr std::string_view path_is_file = "This path is a file. Choose a folder.";
inline constexpr std::string_view not_saved = "The worktree location could not be saved.";

// What the file holds.
struct Stored {
  model::WorktreeLocationMode mode = model::WorktreeLocationMode::managed;
  std::optional<std::string> custom_path;  // absolute, no trailing "/"

  bool operator==(const Stored&) const = default;
};

// "worktrees" inside ".vantrel" in the home folder.
std::filesystem::path managed_root(const std::filesystem::path& home);

// The stored location; never fails (a missing or unreadable file is the managed default). Takes no
// lock: callers that change the file hold it.
Stored load(const std::filesystem::path& data_dir);

// The answer of the location commands; a stored "custom" without a folder is "managed".
model::WorktreeLocation describe(const Stored& stored, const std::filesystem::path& home);

// The location in force, read under the lock.
model::WorktreeLocation get(const std::filesystem::path& data_dir, const std::filesystem::path& home);

// Changes the mode and, when one is given, the custom folder (stored whatever the mode, trailing "/"
// removed), and answers the new location. Without a folder the stored one is kept; "custom" needs
// one given or stored. A refused folder or a failed save leaves the file as it was.
std::expected<model::WorktreeLocation, std::string> set(const std::filesystem::path& data_dir,
                                                        const std::filesystem::path& home,
                                                        model::WorktreeLocationMode mode,
                                                        const std::optional<std::string>& custom_path);

// Creates the parent folder of a new worktree (with any missing parents) when it is the managed
// folder, the stored custom folder (whatever the mode), or a folder directly inside one of them;
// anything else, an empty or relative parent and an existing folder are left alone. Fails only with
// the error of creating the folder.
std::expected<void, std::string> prepare_parent(const std::filesystem::path& data_dir,
                                                const std::filesystem::path& home,
                                                const std::filesystem::path& parent);

}  // namespace projects::worktree_location
