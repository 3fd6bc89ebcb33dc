#pragma once

// The iOS project of an open worktree, as the run settings show it: which app a run would build
// and launch, found from the worktree's files on the blocking pool. Detection reads only files of
// the worktree, never follows a link to one and never blocks on a FIFO (see
// workspace/ios_project.hpp); it takes no git lock.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/router.hpp"
#include "model/workspace.hpp"

namespace runtime {
class Runtime;
}

namespace commands {
struct Core;
}

namespace commands::workspace {

// The iOS project of the open repository or worktree at `path`; none when it holds none.
boost::asio::awaitable<std::expected<std::optional<model::IosProject>, std::string>> detect_ios_project(
    const Core& core, runtime::Runtime& runtime, std::filesystem::path path);

void register_ios(Router& router);

}  // namespace commands::workspace
