#pragma once

// Reading the small files of the forge area (account files, the avatar store and its pictures,
// the network settings) so that no file can stall or swamp the reader: only a regular file is
// read (a FIFO would block the opening thread for ever, and account listing runs on the main
// loop), never more than a bound (a link to an endless device would fill memory), and, where the
// file is private, never through a symbolic link.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace forge {

enum class Links { refuse, follow };

// The whole file; nothing when it does not exist. Refused: a symbolic link when `links` refuses
// them (ELOOP), anything but a regular file (EINVAL), a file of more than `max_bytes` (EFBIG), and
// every failed system call (its errno).
std::expected<std::optional<std::string>, std::error_code> read_bounded_file(const std::filesystem::path& file,
                                                                            std::size_t max_bytes, Links links);

}  // namespace forge
