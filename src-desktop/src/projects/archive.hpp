#pragma once

// Archived branches: per repository, the branches the user set apart, kept in
// "archived-branches.json" in the application data folder. The repository key is the path text
// exactly as the caller passes it (the commands pass the open repository's own path); each list
// holds a name once, in the order the branches were archived, the most recent last. Names are
// stored as given: callers check them.
//
// Nothing is held in memory: every operation reads the file again. Changes hold one process-wide
// lock from before the read until the file is replaced (whole, through a rename), since the branch
// commands change it from the runtime's threads while the window changes it from the main thread.
// A file that cannot be read, or does not hold an object of lists of names, is an error for every
// operation (the file system's text, or the JSON reader's message with its position) and is never
// overwritten, so a damaged file costs no marks. The operations block on
// file input and output.

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace projects::archive {

inline constexpr std::string_view file_name = "archived-branches.json";

// Repository key to its archived branch names; keys in byte order.
using ArchiveMap = std::map<std::string, std::vector<std::string>>;

// Every repository's marks; a missing file gives none.
std::expected<ArchiveMap, std::string> load(const std::filesystem::path& data_dir);

// Replaces the file with the whole map (creating the data folder). Takes no lock.
std::expected<void, std::string> save(const std::filesystem::path& data_dir, const ArchiveMap& archive);

// Sets or clears one mark: the branch leaves the repository's list and, when archived, goes back at
// its end; a list left empty drops its key. The file is written also when nothing changed.
std::expected<void, std::string> set(const std::filesystem::path& data_dir, const std::string& repository,
                                     const std::string& branch, bool archived);

// Carries a mark over to a branch's new name: both names leave the list and the new one is appended
// when the old one was there. A repository with no key writes nothing; an emptied list stays.
std::expected<void, std::string> rename(const std::filesystem::path& data_dir, const std::string& repository,
                                        const std::string& old_name, const std::string& new_name);

}  // namespace projects::archive
