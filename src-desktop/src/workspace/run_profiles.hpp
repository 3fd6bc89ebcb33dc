#pragma once

// The run profiles of all repositories: each repository's own command for running its app, kept in
// "run-profiles.json" in the application data folder. A profile is keyed by the repository's common
// git folder, so every worktree of one repository shares it.
//
// The file is one JSON object, key to profile, written pretty-printed in ascending byte order of
// the keys. Every call reads the file again; nothing is held in memory. One process-wide lock is
// held from the read through the change to the save, so a reader never sees half a write and two
// writers never lose each other's change. The save is atomic (os::write_atomic, mode 0600): a
// failed save, a command refused, or a file that cannot be read leaves the file as it was. A file
// that cannot be read or parsed blocks both reads and changes, so that it is never replaced by one
// that lost its contents. A holder of the lock that failed while holding it breaks the lock for
// good: every later call answers that the profiles are unavailable.
//
// All calls block on the file system; callers run them on the blocking pool.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "model/workspace.hpp"

namespace workspace::runs {

inline constexpr std::string_view profiles_file = "run-profiles.json";
// The longest command stored, in bytes after trimming.
inline constexpr std::size_t max_command_bytes = 4000;

inline constexpr std::string_view unreadable_text = "The saved run profiles could not be read.";
inline constexpr std::string_view unavailable_text = "The run profiles are unavailable.";
inline constexpr std::string_view too_long_text = "The run command is too long.";
inline constexpr std::string_view not_saved_text = "The run command could not be saved.";

// Profile key to profile, in byte order of the keys.
using Profiles = std::map<std::string, model::RunProfile>;

// The profile key of a key path: its bytes with each invalid UTF-8 sequence made U+FFFD.
std::string profile_key(const std::filesystem::path& key_path);

// The stored profiles; none without a file. Reads without the lock.
std::expected<Profiles, std::string> load(const std::filesystem::path& data_dir);

// The key's profile, or one without a command.
std::expected<model::RunProfile, std::string> get(const std::filesystem::path& data_dir,
                                                  const std::filesystem::path& key_path);

// Stores `command` trimmed of Unicode white space as the key's profile; no command, or one that is
// empty once trimmed, removes it. The file is rewritten even when nothing changed. Answers the
// profile as stored.
std::expected<model::RunProfile, std::string> set(const std::filesystem::path& data_dir,
                                                  const std::filesystem::path& key_path,
                                                  std::optional<std::string> command);

}  // namespace workspace::runs
