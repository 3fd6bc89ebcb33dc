#pragma once

// The recent-projects list: "recent-repositories.json" in the application data folder, newest
// first. Opening a repository records it at the front; pinned entries stay however many projects
// are opened, and of the others only the 20 most recent survive a recording or a restore.
//
// Every operation reads the file again, unless a change is still on its way to the file: the list
// as changed is then read from memory. Each change (record, pin, forget, restore) holds WRITE_LOCK
// from before the read until the changed list is handed to the writer, so no update is lost between
// read and save; readers take no lock, since the file is only ever replaced whole by a rename. A
// file that exists but cannot be read, or is not a valid list, fails every operation and is never
// overwritten. The operations block on file input and output.
//
// The file is written by one writer thread of the process, each data folder's list in the order of
// its changes: a write takes the latest list, so the changes made while one is written are written
// together, and none of them overwrites a later one. A write replaces the file atomically (a
// flushed ".tmp" sibling renamed over it), so a crash leaves the old list or the new one. The
// changes below wait for the write that holds them and answer its failure; record_in_background
// does not (the opening of a repository need not wait for the disk), and a failure of its write is
// logged. After a failed write the list is read from the file again.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/guarded.hpp"
#include "model/history.hpp"
#include "model/project.hpp"
#include "projects/settings_file.hpp"

namespace projects::recents {

inline constexpr std::string_view file_name = "recent-repositories.json";

inline constexpr std::string_view unreadable = "Could not read recent projects.";
inline constexpr std::string_view unavailable = "Recent projects are unavailable.";
inline constexpr std::string_view invalid_entry = "Invalid recent project.";

// Unpinned entries kept by a recording or a restore.
inline constexpr std::size_t unpinned_cap = 20;

// Held across every read, change and save of the file.
extern base::Guarded<> WRITE_LOCK;

// The entries in file order (a missing file is an empty list), or the error's text.
std::expected<std::vector<model::RecentRepository>, std::string> list(const std::filesystem::path& data_dir);

// Replaces the file with these entries (creating the data folder), or leaves it untouched and
// answers the error's text. Takes no lock: the changes below hold WRITE_LOCK around it.
std::expected<void, std::string> save(const std::filesystem::path& data_dir,
                                      const std::vector<model::RecentRepository>& entries);

// Records the opening of a repository at the front under its main working tree's path, keeping the
// pin of an earlier entry of that path; `clock` gives its time.
std::expected<void, std::string> record(const std::filesystem::path& data_dir, const model::RepositoryInfo& info,
                                        const base::Clock& clock = base::SystemClock::instance());
// The same, answered once the list is changed (the next read sees the entry) and its write queued.
// A list that cannot be read is still refused here.
std::expected<void, std::string> record_in_background(const std::filesystem::path& data_dir,
                                                      const model::RepositoryInfo& info,
                                                      const base::Clock& clock = base::SystemClock::instance());

// Waits until every list changed so far is written (or its write has failed): the exit sequence
// calls it, so that quitting right after an opening still leaves the opening in the file.
void flush();

// Sets the pin of the first entry with this path; the list is saved also when none matches.
std::expected<void, std::string> pin(const std::filesystem::path& data_dir, const std::string& path, bool pinned);

// Removes every entry with this path; the list is saved also when none matches.
std::expected<void, std::string> forget(const std::filesystem::path& data_dir, const std::string& path);

// Puts back an entry as the list delivered it (an undone forget): placed by its time among the
// others. A path already listed changes nothing; a path that is empty, relative or holds a NUL is
// refused.
std::expected<void, std::string> restore(const std::filesystem::path& data_dir, const model::RecentRepository& entry);

}  // namespace projects::recents
