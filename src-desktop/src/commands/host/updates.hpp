#pragma once

// The six update commands. Each answers the status or fails with the bare code of an update error
// ("disabled", "busy", "missing", "settings"); failures inside a check, download or installation
// are no command failures but the status's "error". Check, download, install and the channel
// change take the busy lock without waiting (a second request is refused, never queued); the
// launch flag and the status read take none. Desktop window only.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "model/host_service.hpp"

namespace shell {
class App;
}

namespace commands {

class Router;

using UpdateOutcome = std::expected<model::UpdateStatus, model::UpdateError>;

// "disabled" only while no update service runs in the process.
UpdateOutcome get_update_status(const shell::App& app);
boost::asio::awaitable<UpdateOutcome> check_app_update(const shell::App& app);
boost::asio::awaitable<UpdateOutcome> download_app_update(const shell::App& app);
boost::asio::awaitable<UpdateOutcome> install_app_update(const shell::App& app);
boost::asio::awaitable<UpdateOutcome> set_update_channel(const shell::App& app, model::UpdateChannel channel);
boost::asio::awaitable<UpdateOutcome> set_install_at_launch(const shell::App& app, bool enabled);

void register_host_updates(Router& router);

}  // namespace commands
