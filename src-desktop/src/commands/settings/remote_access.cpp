/*
 * Each command fetches the application's RemoteAccess state and forwards the call to it. When the
 * application holds none, start and rotation fail with the controller's fixed texts, stop does
 * nothing, and status answers a default RemoteStatus.
 */
#include "commands/settings/remote_access.hpp"

#include "commands/declare.hpp"
#include "remote/mod/controller.hpp"
#include "shell/app.hpp"

namespace commands {
namespace {

// Managed at assembly, stopped; an application assembled without it has remote access stopped.
std::shared_ptr<remote::RemoteAccess> controller(const shell::App& app) { return app.try_state<remote::RemoteAccess>(); }

}  // namespace

std::expected<model::RemoteStarted, std::string> start_remote_access(const shell::App& app, model::RemoteConfig config) {
  const auto remote = controller(app);
  if (!remote) return std::unexpected(std::string(remote::start_text));
  return remote->start(app, std::move(config));
}

void stop_remote_access(const shell::App& app) {
  // Stopping without a controller is not an error, because such an application has remote access
  // stopped already.
  if (const auto remote = controller(app)) remote->stop();
}

std::expected<model::RemoteStarted, std::string> rotate_remote_token(const shell::App& app) {
  const auto remote = controller(app);
  if (!remote) return std::unexpected(std::string(remote::stopped_text));
  return remote->rotate();
}

model::RemoteStatus remote_status(const shell::App& app) {
  const auto remote = controller(app);
  if (!remote) return model::RemoteStatus{};
  return remote->status();
}

// All four names are sync in the command table, which matches these plain, non-coroutine
// functions.
void register_settings_remote(Router& router) {
  declare<&start_remote_access>(router, "start_remote_access", "config");
  declare<&stop_remote_access>(router, "stop_remote_access");
  declare<&rotate_remote_token>(router, "rotate_remote_token");
  declare<&remote_status>(router, "remote_status");
}

}  // namespace commands
