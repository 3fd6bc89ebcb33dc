#pragma once

// The window-state file: a JSON object keyed by window label, each entry the window's outer size
// and position in physical pixels and its maximised state:
//   {"main":{"width":2560,"height":1640,"x":160,"y":80,"maximized":false}}

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>

#include "os/files.hpp"

namespace shell {

struct SavedWindow {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool maximized = false;
  bool operator==(const SavedWindow&) const = default;
};

// The readable entries of the file; a missing or unreadable file, or an entry that does not read,
// gives nothing for it.
std::map<std::string, SavedWindow, std::less<>> read_window_states(const std::filesystem::path& file);

// Sets the entries of `windows` in the file, keeping the other labels' entries; creates the folder.
std::expected<void, os::FileError> save_window_states(const std::filesystem::path& file,
                                                      const std::map<std::string, SavedWindow, std::less<>>& windows);

}  // namespace shell
