#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>

#include <spdlog/logger.h>

#include "os/files.hpp"

namespace os {

// Logging of the whole process.
//
// Records go to standard error (never standard output: the main window's bridge owns it) and, once
// init_logging has run, also to a rotating file "vantrel.log" in the logs folder. The level is Info;
// a module that must be quieter sets its own logger's level. Each record carries the time, the level
// and the logger's name, which is the module path of the code that writes it.
//
// Never log command-line arguments, environment values, tokens, passwords or file contents: records
// reach files that users attach to bug reports. Log the program name, the exit status and our own
// error texts.

// Adds the log file in `logs_folder` (created if missing). Calling it again moves the file to the new
// folder. On failure logging goes on to standard error only.
std::expected<void, FileError> init_logging(const std::filesystem::path& logs_folder);

// The logger named `module_path` (e.g. "storage::database"), made on first use and shared afterwards.
// Safe to call from any thread, and before init_logging (records then go to standard error only; the
// same logger also reaches the file once it is set up). Callers on a hot path keep the pointer.
std::shared_ptr<spdlog::logger> logger(std::string_view module_path);

}  // namespace os
