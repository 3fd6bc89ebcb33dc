#pragma once

// Commands of the worktree family.

#include <expected>
#include <filesystem>
#include <string>

#include "commands/context.hpp"
#include "commands/core.hpp"
#include "commands/router.hpp"

namespace commands::worktrees {

// Whether the folder of an open repository is still on disk: true when its entry can be read,
// false when it does not exist; a path that is not open, or any other failure, gives its text.
std::expected<bool, std::string> repository_folder_exists(const Core& core, const std::filesystem::path& path);

// The command: argument "path" (text), answers true or false.
shell::Answer repository_folder_exists(Context& ctx);

// Registers the worktree commands.
void register_worktrees(Router& router);

}  // namespace commands::worktrees
