#pragma once

// The render store: the pages an agent rendered, kept so that the chat can show them later (in the
// window's render frames and in remote browsers) by thread and page id. Layout: <root>/renders/<thread
// folder>/<page id>.html, where the root is the agent data folder, the thread folder is the thread id
// made safe as a file name, and the page id is 32 lower-case hexadecimal digits. A page file is written
// once, in one step, and never changed.
//
// Reading serves requests from outside, so it trusts nothing below the renders folder: no link in the
// thread folder or the page file, regular files only, opened without blocking, at most 16 MiB.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/files.hpp"

namespace agent::html_render {

// <root>/renders/<thread id with every character but ASCII letters, digits and "-" made "_">.
std::filesystem::path render_dir(const std::filesystem::path& root, std::string_view thread_id);

// Whether `id` names a page: exactly 32 characters of 0-9 and a-f.
bool is_page_id(std::string_view id);

// Creates `folder` (and its parents) and replaces `file` with `page` in one step: a reader sees the
// whole page or none.
std::expected<void, os::FileError> write_page(const std::filesystem::path& folder, const std::filesystem::path& file,
                                              std::string_view page);

// The stored page's bytes, or nothing for whatever reason: a bad page id, a missing folder or file, a
// link in the thread folder or the file's place, a file that is not regular or is larger than 16 MiB,
// a read error. Blocks: asynchronous callers run it on the blocking pool.
std::optional<std::vector<std::uint8_t>> read_page(const std::filesystem::path& root, std::string_view thread_id,
                                                   std::string_view page_id);

}  // namespace agent::html_render
