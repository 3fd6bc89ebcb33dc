#pragma once

// Saving a captured picture (a browser page's or a simulator's): always a new file, readable by its
// owner only, never written through a link or over an existing file; a write that fails takes its
// half-written file away again.

#include <expected>
#include <filesystem>
#include <string_view>

#include "agent/browser/views.hpp"

namespace agent::browser_view {

// Creates the folders above `path` and writes `bytes` to the new file `path` (mode 0600). Any
// failure, a file already there included, is "browser_capture_failed".
std::expected<void, ViewError> save_capture(const std::filesystem::path& path, std::string_view bytes);

}  // namespace agent::browser_view
