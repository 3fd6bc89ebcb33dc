#pragma once

// Moving an entry to the user's Trash in the freedesktop.org layout: a Trash folder holds "files",
// where trashed entries live under a name N, and "info", where "N.trashinfo" records the entry's
// original path and the time it was trashed, so that file managers can list and restore it.
//
// An entry on the file system of the home Trash ($XDG_DATA_HOME/Trash, by default
// ~/.local/share/Trash) goes there; an entry on another file system goes to "$topdir/.Trash-$uid"
// at the top of its own file system (created when missing, and refused unless it is a folder of
// ours that nobody else can write). The entry is only ever renamed, never copied and deleted: a
// move that cannot be a rename fails.
//
// The order keeps the Trash consistent for every reader: "info/N.trashinfo" is created first, with
// O_EXCL, so two trashing programs never pick the same N; the entry is then renamed from the folder
// handle it was found in to "files/N" without replacing anything there (renameat2 with
// RENAME_NOREPLACE), a clash choosing a new N; if the move fails the info file is removed again.
// Blocking calls.

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace workspace::trash {

// Where the entry went.
struct Trashed {
  std::filesystem::path trash;  // the Trash folder (holding "files" and "info")
  std::string name;             // N: "files/N" and "info/N.trashinfo"
};

// The home Trash: "Trash" in $XDG_DATA_HOME when that is an absolute path, else in
// ~/.local/share. Empty when no home folder is known either.
std::expected<std::filesystem::path, std::error_code> home_trash();

// Moves the entry `leaf` of the open folder `folder` to the Trash. `entry` is its status (not
// following a link) and `original` the absolute path it is recorded under.
std::expected<Trashed, std::error_code> move(int folder, std::string_view leaf, const struct ::stat& entry,
                                             const std::filesystem::path& original);

// The "Path=" value of a trash info file: every byte but unreserved ones and "/" percent-encoded.
std::string escape_path(std::string_view path);

}  // namespace workspace::trash
