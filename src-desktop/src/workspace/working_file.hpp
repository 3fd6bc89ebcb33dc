#pragma once

// The file-system side of the working-file editor: reading, saving and creating text files of a
// worktree, making folders, renaming and moving entries to the Trash.
//
// Every path is relative to the worktree root and is reached through open folder handles, one
// component at a time, never through a symbolic link: a path that would leave the worktree, enter
// a ".git" folder or pass a link is refused before anything is touched, and every later call works
// on names relative to the folder handle found, so a folder swapped for a link meanwhile cannot
// redirect it.
//
// Saves and creations write a complete temporary sibling, flush it, and make it visible in one
// step (a rename over the old file, or a hard link under the new name), then flush the folder. A
// revision token taken from the file's status, together with its content, detects changes that
// other programs (agents, terminals, outside editors) made while the user edited: a save whose
// base no longer matches the file is a conflict and writes nothing.
//
// All calls block. Callers run them on a blocking pool and, for everything but `read`, hold the
// worktree's git write lock, which is what keeps the application's own writers apart; nothing here
// takes a lock.

#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "model/repository.hpp"
#include "os/fd.hpp"

namespace workspace::working_file {

using Error = model::WorkingFileError;

// The largest file read and the largest content written, in bytes.
inline constexpr std::size_t max_bytes = 1048576;
// Temporary siblings are named this, then the process id, "-" and a process-wide counter.
inline constexpr std::string_view temp_prefix = ".torva-edit-";

inline constexpr std::string_view not_allowed_text = "This path is not allowed.";
inline constexpr std::string_view parent_unavailable_text = "The parent folder is not available.";
inline constexpr std::string_view exists_text = "This path already exists.";
inline constexpr std::string_view missing_text = "This path does not exist.";
inline constexpr std::string_view folder_failed_text = "Could not create the folder.";
inline constexpr std::string_view rename_failed_text = "Could not rename this path.";
inline constexpr std::string_view changed_text = "This path changed while deleting.";
inline constexpr std::string_view trash_failed_text = "Could not move this path to the Trash.";

// The folder that holds a path's last component, open, and that component.
struct Parent {
  os::Fd folder;
  std::string leaf;
};

// Resolves `relative` below `root`. Components are split at "/"; an empty one (so an empty path and
// a leading, trailing or doubled "/"), ".", "..", ".git" in any letter case, or one holding a NUL
// character is `unsupported`, before anything is opened. The root and every folder on the way are
// opened as folders without following a symbolic link; any failure there (missing, not a folder, a
// link, no permission) is `io`.
std::expected<Parent, Error> parent(const std::filesystem::path& root, std::string_view relative);

// A guard failure as the text of the operations that answer with messages.
std::string guard_message(Error kind);

// Eight decimal numbers joined by ":": device (unsigned), inode, size, modification seconds and
// nanoseconds, status-change seconds and nanoseconds, mode. The access time is not part of it.
std::string revision(const struct ::stat& status);

// An editable text file: a regular file with one link and at least one write-permission bit, at
// most `max_bytes`, valid UTF-8 without NUL. `unsupported` for anything else, `tooLarge` above the
// limit, `io` for a missing file, a link or a failed call, `conflict` when it changed while read.
// The answer's path is `relative` as given.
std::expected<model::WorkingFile, Error> read(const std::filesystem::path& root, std::string_view relative);

// Replaces the file that `original` was read from with `content`, keeping its permission bits
// (without set-id and sticky bits). `conflict` unless the file still has the revision and content of
// `original`, before and again after the new content is written and flushed, and its folder is
// still the one first found. Content equal to the file's writes nothing and answers the file as it
// is. A failure leaves the file untouched and no temporary file behind.
std::expected<model::WorkingFile, Error> save(const std::filesystem::path& root, const model::WorkingFile& original,
                                              std::string_view content);

// Makes a new file with `content` (permission bits 0600, less the creation mask). A name that
// exists in any form (file, folder, link) is `conflict` and is never replaced. The answer is the new
// file as `read` gives it; when that read-back fails, the file stays and its failure is the answer.
std::expected<model::WorkingFile, Error> create(const std::filesystem::path& root, std::string_view relative,
                                                std::string_view content);

// Makes the folder `relative` (0755, less the creation mask); its parent must exist.
std::expected<void, std::string> create_directory(const std::filesystem::path& root, std::string_view relative);

// Moves the entry `from` (a file, a folder with its contents, or a link itself) to `to`, which must
// not exist; a name made at `to` after the check is never replaced either.
std::expected<void, std::string> rename(const std::filesystem::path& root, std::string_view from,
                                        std::string_view to);

// Moves the entry to the user's Trash (trash.hpp), a folder with its contents. Nothing is deleted
// outright; the entry is moved from the folder handle the safe resolution found, after checking that
// the plain path (which the Trash records as the entry's origin) names the same entry.
std::expected<void, std::string> delete_path(const std::filesystem::path& root, std::string_view relative);

}  // namespace workspace::working_file
