#pragma once

// Opening an open repository's folder in an external editor through Core's launcher, on the
// blocking pool of the application's runtime. It waits only for the launcher's judgement of the
// start (see workspace/editors.hpp), never for the editor, and takes no git lock.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/router.hpp"
#include "model/workspace.hpp"

namespace shell {
class App;
}

namespace commands {

struct Core;

// Opens the open repository or worktree at `path` in `editor`.
boost::asio::awaitable<std::expected<void, std::string>> open_in_external_editor(const Core& core,
                                                                                 const shell::App& app,
                                                                                 std::string path,
                                                                                 model::ExternalEditor editor);

void register_repository_external_editor(Router& router);

}  // namespace commands
