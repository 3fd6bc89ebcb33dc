#pragma once

// The front end's iOS simulator commands: device previews switched on and off, agent device access,
// booting and shutting down a simulator, the preview status, a chat thread's live device view, the
// window's screenshot of a simulator, device actions and the settings they change. Each body hands
// its call to the agent services' one device previews manager and answers what it gives.
//
// Every failure of the manager is answered as its lower-case code ("device_unavailable",
// "device_closed", ...), which the front end words itself; a thread that does not resolve answers
// the chat's own text, and so does a state built without the agent services. Turning previews on and
// off, the access change, opening a view and the screenshot take the manager's setup lock (one at a
// time, across their waits); the status, boot, shut-down, actions and settings take none, and the
// view reads and closes run at once on the main thread without waiting on anything.

#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent/model/browser.hpp"
#include "agent/model/device.hpp"
#include "commands/router.hpp"

namespace commands {

struct Core;

// --- Previews and agent access ---------------------------------------------------------------------

boost::asio::awaitable<std::expected<agent::model::DevicePreviewStatus, std::string>> device_preview_status(
    const Core& core);
// Installs the preview hub package when missing, starts the hub and saves the switch.
boost::asio::awaitable<std::expected<agent::model::DevicePreviewStatus, std::string>> setup_device_previews(
    const Core& core);
// Saves the switch off, then stops every view, agent session, the hub and the agent-device daemon.
boost::asio::awaitable<std::expected<agent::model::DevicePreviewStatus, std::string>> disable_device_previews(
    const Core& core);
// On: installs agent-device when missing and writes its launcher; off: releases every agent session.
boost::asio::awaitable<std::expected<agent::model::DevicePreviewStatus, std::string>> set_agent_device_access(
    const Core& core, bool enabled);

// --- Simulators -----------------------------------------------------------------------------------

boost::asio::awaitable<std::expected<agent::model::DevicePreviewStatus, std::string>> boot_device(
    const Core& core, std::string host_id, std::string device_id);
// After a shut-down that worked, the simulator's stream helper stops and the agent sessions on it end.
boost::asio::awaitable<std::expected<agent::model::DevicePreviewStatus, std::string>> shutdown_device(
    const Core& core, std::string host_id, std::string device_id);

// --- Device views ---------------------------------------------------------------------------------

// Opens the thread's live view of a booted simulator (starting the hub and the simulator's stream
// helper when needed) and answers its id; the thread's earlier view goes.
boost::asio::awaitable<std::expected<std::string, std::string>> open_device_view(const Core& core,
                                                                                 std::string thread_id,
                                                                                 std::string host_id,
                                                                                 std::string device_id);
// The view's newest frame; its picture only when its sequence is not `after`.
std::expected<agent::model::BrowserViewFrame, std::string> read_device_view(const Core& core, std::string thread_id,
                                                                            std::string view_id, std::uint64_t after);
// Closes the thread's view; nothing for a view that is not there or another thread's.
void close_device_view(const Core& core, std::string thread_id, std::string view_id);

// --- Screenshots, actions, settings ---------------------------------------------------------------

// A screenshot of a booted simulator saved as a new PNG in the thread's artifacts: its path and data.
boost::asio::awaitable<std::expected<agent::model::BrowserCapture, std::string>> capture_device(
    const Core& core, std::string thread_id, std::string host_id, std::string device_id);
// Carries the action out and answers the settings read back after it.
boost::asio::awaitable<std::expected<agent::model::DeviceSettings, std::string>> run_device_action(
    const Core& core, std::string host_id, std::string device_id, agent::model::DeviceAction action);
boost::asio::awaitable<std::expected<agent::model::DeviceSettings, std::string>> device_settings(
    const Core& core, std::string host_id, std::string device_id);

void register_agents_devices(Router& router);

}  // namespace commands
