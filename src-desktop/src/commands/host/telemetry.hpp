#pragma once

// The telemetry commands of the front end: it reports its usage and script errors
// (`capture_telemetry`), shows the state of telemetry (`get_telemetry_status`) and switches it
// (`set_telemetry_enabled`, which writes the choice on the blocking pool and tells every window
// with "telemetry-status"). Each finds the telemetry service in the application's managed state.

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "commands/router.hpp"
#include "model/telemetry.hpp"

namespace shell {
class App;
}

namespace commands {

inline constexpr std::string_view telemetry_status_event = "telemetry-status";
// The failure of `set_telemetry_enabled` when its blocking task did not return a status.
inline constexpr std::string_view telemetry_settings_error = "telemetry_settings";

// Records the report; answers null whether or not it led to an event.
void capture_telemetry(const shell::App& app, model::TelemetryEvent event);
std::expected<model::TelemetryStatus, std::string> get_telemetry_status(const shell::App& app);
boost::asio::awaitable<std::expected<model::TelemetryStatus, std::string>> set_telemetry_enabled(
    const shell::App& app, bool enabled);

void register_host_telemetry(Router& router);

}  // namespace commands
