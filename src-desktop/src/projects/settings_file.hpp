#pragma once

// What the settings files of the projects area share: reading one as text and the failure texts
// of the file system as the user sees them. Each file's process-wide lock is a base::Guarded<>,
// which remembers a holder that failed.
//
// Reading: a file whose metadata cannot be read (it does not exist, a folder on its way is missing)
// reads as absent, so the caller starts from its empty value; a file that exists but cannot be read,
// or whose bytes are not UTF-8 text, is an error, which callers report without writing, so that a
// file they cannot read is never replaced by one that lost its contents.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "os/files.hpp"

namespace projects {

// An error of the file system as text: for a failed system call its description followed by
// " (os error N)", otherwise the error's own sentence.
std::string io_text(const os::FileError& error);
std::string io_text(int code);

// The file's text; empty when its metadata cannot be read; the error's text when it cannot be read
// or is not UTF-8.
std::expected<std::optional<std::string>, std::string> read_settings_text(const std::filesystem::path& path);

}  // namespace projects
