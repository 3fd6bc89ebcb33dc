#pragma once

// The outside-link hosts the user chose to trust always, kept in "trusted-link-hosts.json" of the
// data folder as {"hosts": [...]}, indented, the list sorted and without repeats.
//
// Every list read is normalised: entries trimmed, ASCII letters lowered, empty ones dropped, sorted
// in byte order, repeats removed. A missing, unreadable or damaged file reads as no host and is
// replaced by the next write. One process-wide lock serialises every read-modify-write and every
// read through `list`; `load` and `save` expect it held and are public for the tests only. Nothing is
// cached between calls.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace host::trusted_links {

inline constexpr std::string_view file_name = "trusted-link-hosts.json";

// The one failure: the file could not be written (the old one stays as it was).
struct SaveError {
  std::string message() const { return "The site could not be saved."; }
};

// The normalised list of the file; never fails. Expects the lock held.
std::vector<std::string> load(const std::filesystem::path& data_dir);
// Replaces the file with the list, in its order. Expects the lock held.
std::expected<void, SaveError> save(const std::filesystem::path& data_dir, const std::vector<std::string>& hosts);

// Adds a host (given in lower case) unless an entry equals it; nothing is written then.
std::expected<void, SaveError> add(const std::filesystem::path& data_dir, std::string_view host);
std::vector<std::string> list(const std::filesystem::path& data_dir);
// Whether an entry equals `host` byte for byte (entries are lower case).
bool contains(const std::filesystem::path& data_dir, std::string_view host);
// Drops every entry equal to `host` without regard to ASCII case and answers what is left; when
// nothing was dropped, the list as read and no write.
std::expected<std::vector<std::string>, SaveError> remove(const std::filesystem::path& data_dir,
                                                          std::string_view host);

}  // namespace host::trusted_links
