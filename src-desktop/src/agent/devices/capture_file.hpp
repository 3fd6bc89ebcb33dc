#pragma once

// Saving a captured picture: always a new file, readable by its owner only, never written through a
// link or over an existing file; a write that fails takes its half-written file away again.

#include <filesystem>
#include <string_view>

namespace agent::devices {

// Creates the folders above `path` and writes `bytes` to the new file `path` (mode 0600). False on
// any failure, a file already there included.
bool save_capture(const std::filesystem::path& path, std::string_view bytes);

}  // namespace agent::devices
