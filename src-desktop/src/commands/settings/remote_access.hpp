#pragma once

// The four desktop commands of remote access, over the application's one `remote::RemoteAccess`:
// `start_remote_access` (its checks and messages are the controller's), `stop_remote_access`,
// `rotate_remote_token` and `remote_status`. They serve the desktop window only; the answers of
// start and rotation are the only place the access token is ever shown.

#include <expected>
#include <string>

#include "model/host_service.hpp"

namespace shell {
class App;
}

namespace commands {

class Router;

std::expected<model::RemoteStarted, std::string> start_remote_access(const shell::App& app, model::RemoteConfig config);
void stop_remote_access(const shell::App& app);
std::expected<model::RemoteStarted, std::string> rotate_remote_token(const shell::App& app);
model::RemoteStatus remote_status(const shell::App& app);

void register_settings_remote(Router& router);

}  // namespace commands
