#pragma once

// The editors a folder can be opened in, as the workspace lists them: looked up afresh on this
// process's PATH on every call, on the blocking pool of the application's runtime.

#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/router.hpp"
#include "model/workspace.hpp"

namespace shell {
class App;
}

namespace commands {

// The installed editors, "file-manager" last.
boost::asio::awaitable<std::expected<std::vector<model::ExternalEditor>, std::string>> list_external_editors(
    const shell::App& app);

void register_workspace_external_editors(Router& router);

}  // namespace commands
