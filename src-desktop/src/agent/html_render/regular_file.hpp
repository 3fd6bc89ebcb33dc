#pragma once

// Reading files whose path comes from an agent: only regular files, opened so that a FIFO or a device
// cannot hold the thread, and never more than a cap, however the file grows while it is read.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace agent::html_render {

// The size of the file behind `fd` when it is a regular file; nothing otherwise.
std::optional<std::uint64_t> regular_file_size(int fd);

// At most `cap` bytes from `fd`, to its end; nothing on a read error. A file that hands over `cap`
// bytes may hold more.
std::optional<std::string> read_at_most(int fd, std::size_t cap);

}  // namespace agent::html_render
