/*
 * Bridges the front end's telemetry commands to the telemetry service kept in the application's
 * managed state. Every command looks the service up first; when it is absent, a report is dropped
 * without an error, while the status read and the switch fail with the not-running text. Switching
 * runs on the blocking pool and, on success, broadcasts the new status before answering it.
 */
#include "commands/host/telemetry.hpp"

#include "commands/declare.hpp"
#include "host/telemetry/telemetry.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"

namespace commands {

namespace {

using host::telemetry::Telemetry;

constexpr std::string_view not_running = "Telemetry is not running.";

}  // namespace

void capture_telemetry(const shell::App& app, model::TelemetryEvent event) {
  if (const auto service = app.try_state<Telemetry>()) service->frontend(event);
}

std::expected<model::TelemetryStatus, std::string> get_telemetry_status(const shell::App& app) {
  const auto service = app.try_state<Telemetry>();
  if (!service) return std::unexpected(std::string(not_running));
  return service->status();
}

boost::asio::awaitable<std::expected<model::TelemetryStatus, std::string>> set_telemetry_enabled(
    const shell::App& app, bool enabled) {
  const auto service = app.try_state<Telemetry>();
  if (!service) co_return std::unexpected(std::string(not_running));
  // The service handle is captured by value, so it stays alive for the blocking task.
  auto setting = app.runtime().spawn_blocking([service, enabled] { return service->set_enabled(enabled); });
  auto status = co_await std::move(setting);
  // Any failed write becomes the same fixed settings code, whatever its cause.
  if (!status) co_return std::unexpected(std::string(telemetry_settings_error));
  (void)app.emit(telemetry_status_event, model::to_json_value(*status));
  co_return *status;
}

void register_host_telemetry(Router& router) {
  declare<&capture_telemetry>(router, "capture_telemetry", "event");
  declare<&get_telemetry_status, RecordAnswer>(router, "get_telemetry_status");
  declare<&set_telemetry_enabled, RecordAnswer>(router, "set_telemetry_enabled", "enabled");
}

}  // namespace commands
