#pragma once

// Workspace commands: the editors a folder can be opened in, opening an open repository's folder in
// one of them, and the run profile that a repository's worktrees share.
//
// Each body resolves the open repository first and then does its file-system or process work on
// the blocking pool of the runtime it is given; a task that fails there is answered with its text.
// Opening a folder waits only for the launcher's judgement of the start (see
// workspace/editors.hpp), never for the editor, and takes no git lock. Run profiles are keyed by
// the repository's common git folder, so every worktree of a repository reads and writes one
// profile; the store serialises them itself.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

// The installed editors, "file-manager" last, looked up on this process's PATH.
boost::asio::awaitable<std::expected<std::vector<model::ExternalEditor>, std::string>> list_external_editors(
    runtime::Runtime& runtime);

// Opens the open repository or worktree at `path` in `editor` through Core's launcher.
boost::asio::awaitable<std::expected<void, std::string>> open_in_external_editor(const Core& core,
                                                                                 runtime::Runtime& runtime,
                                                                                 std::filesystem::path path,
                                                                                 model::ExternalEditor editor);

boost::asio::awaitable<std::expected<model::RunProfile, std::string>> get_run_profile(const Core& core,
                                                                                      runtime::Runtime& runtime,
                                                                                      std::filesystem::path path);

// Stores `run` (trimmed) as the repository's run command; none, or white space alone, removes it.
boost::asio::awaitable<std::expected<model::RunProfile, std::string>> set_run_profile(const Core& core,
                                                                                      runtime::Runtime& runtime,
                                                                                      std::filesystem::path path,
                                                                                      std::optional<std::string> run);

void register_workspace(Router& router);

}  // namespace commands::workspace
