#pragma once

// Two path questions device control asks everywhere: a path as text for a command line or an
// answer, and whether a path leads (through links) to a regular file.

#include <filesystem>
#include <string>
#include <system_error>

#include "base/text.hpp"

namespace agent::devices {

// The path as UTF-8 text, invalid bytes replaced.
inline std::string path_text(const std::filesystem::path& path) { return base::lossy_utf8(path.native()); }

// A regular file, links followed; false on any error.
inline bool is_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

}  // namespace agent::devices
