#pragma once

// Reading files of a worktree for comparisons and line counts. Blocking calls: run them on the
// blocking pool (blocking.hpp).
//
// Every path is taken beneath the worktree folder (a symbolic link among its parent folders may not
// lead out of it), the final component is never followed when it is a symbolic link, and only
// regular files are read, opened without blocking: a FIFO or a device placed in a worktree cannot
// hang a thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace git::worktree_files {

struct Entry {
  enum class Kind { symlink, regular, directory, other };
  Kind kind = Kind::other;
  std::uint64_t size = 0;  // regular files
  bool owner_execute = false;
};

// The metadata of `relative` below `root`, not following a final symbolic link.
std::expected<Entry, std::error_code> inspect(const std::filesystem::path& root, std::string_view relative);

// The target of the symbolic link `relative` below `root`, as bytes.
std::expected<std::string, std::error_code> read_link(const std::filesystem::path& root, std::string_view relative);

// At most `limit` bytes of the regular file `relative` below `root`. Anything but a regular file
// (a symbolic link, a folder, a FIFO, a device) fails.
std::expected<std::string, std::error_code> read_regular(const std::filesystem::path& root, std::string_view relative,
                                                         std::uint64_t limit);

}  // namespace git::worktree_files
