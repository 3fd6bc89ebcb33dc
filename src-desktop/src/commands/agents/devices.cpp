/*
 * Serves the front end's device preview commands by handing each call to the agent services'
 * device previews manager. Each body first takes its own copy of the manager's handle through
 * take_devices, so a state built without the agent services answers the not-started text before
 * anything else is asked. Opening a view and capturing also resolve the thread as a live chat's
 * through devices_for_thread before the manager is called. Manager failures become their
 * lower-case codes through coded; the status read passes the manager's answer on without it.
 * register_agents_devices binds each body to its command name and argument keys.
 */
#include "commands/agents/devices.hpp"

#include <utility>

#include "agent/devices/previews.hpp"
#include "agent/services/agent_services.hpp"
#include "commands/agents/instances.hpp"
#include "commands/chat/frame.hpp"
#include "commands/core.hpp"
#include "commands/declare.hpp"

namespace commands {

namespace asio = boost::asio;
using agent::devices::DeviceError;
using agent::devices::DevicePreviews;
using agent::model::DevicePreviewStatus;
using agent::model::DeviceSettings;

namespace {

// A copy of the manager's handle, which the body keeps across its waits.
std::expected<DevicePreviews, std::string> take_devices(const Core& core) {
  // The handle is returned by value, so a body keeps its own across its co_awaits rather than a
  // reference into core.
  if (!core.agents) return std::unexpected(std::string(agents_not_started_text));
  return core.agents->devices;
}

// The manager's failure as the code the front end tells apart.
template <class T>
std::expected<T, std::string> coded(std::expected<T, DeviceError> outcome) {
  // Only the error's code crosses to the front end, for example "device_closed", which the front
  // end words itself.
  if (!outcome) return std::unexpected(std::string(agent::devices::code(outcome.error())));
  // A void outcome answers an empty success; any other moves its value out.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*outcome);
  }
}

// The manager, once the thread is known to be a live chat's: nothing is started or saved for a
// thread that is not.
asio::awaitable<std::expected<DevicePreviews, std::string>> devices_for_thread(const Core& core,
                                                                             std::string thread_id) {
  // The handle is checked before the thread, so a state without the agent services answers the
  // not-started text even for a thread that would not resolve.
  auto devices = take_devices(core);
  if (!devices) co_return devices;
  // The resolved place is awaited only as a check and then dropped; only its failure text reaches
  // the caller.
  auto resolving = chat_thread(core, std::move(thread_id));
  auto place = co_await std::move(resolving);
  if (!place) co_return std::unexpected(std::move(place.error()));
  co_return devices;
}

}  // namespace

// The only body that does not pass its result through coded: the manager's status answer is
// returned as it comes.
asio::awaitable<std::expected<DevicePreviewStatus, std::string>> device_preview_status(const Core& core) {
  auto devices = take_devices(core);
  if (!devices) co_return std::unexpected(std::move(devices.error()));
  auto status = co_await devices->status();
  co_return status;
}

asio::awaitable<std::expected<DevicePreviewStatus, std::string>> setup_device_previews(const Core& core) {
  auto devices = take_devices(core);
  if (!devices) co_return std::unexpected(std::move(devices.error()));
  // This and the other bodies that do not touch a thread differ only in the manager call they
  // await; each maps its failure through coded.
  auto status = co_await devices->setup();
  co_return coded(std::move(status));
}

asio::awaitable<std::expected<DevicePreviewStatus, std::string>> disable_device_previews(const Core& core) {
  auto devices = take_devices(core);
  if (!devices) co_return std::unexpected(std::move(devices.error()));
  auto status = co_await devices->disable();
  co_return coded(std::move(status));
}

asio::awaitable<std::expected<DevicePreviewStatus, std::string>> set_agent_device_access(const Core& core,
                                                                                         bool enabled) {
  auto devices = take_devices(core);
  if (!devices) co_return std::unexpected(std::move(devices.error()));
  auto status = co_await devices->set_agent_access(enabled);
  co_return coded(std::move(status));
}

asio::awaitable<std::expected<DevicePreviewStatus, std::string>> boot_device(const Core& core, std::string host_id,
                                                                             std::string device_id) {
  auto devices = take_devices(core);
  if (!devices) co_return std::unexpected(std::move(devices.error()));
  // Host and device ids go to the manager unchecked here; a device that does not exist is the
  // manager's failure to report.
  auto status = co_await devices->boot(std::move(host_id), std::move(device_id));
  co_return coded(std::move(status));
}

asio::awaitable<std::expected<DevicePreviewStatus, std::string>> shutdown_device(const Core& core,
                                                                                 std::string host_id,
                                                                                 std::string device_id) {
  auto devices = take_devices(core);
  if (!devices) co_return std::unexpected(std::move(devices.error()));
  auto status = co_await devices->power_off(std::move(host_id), std::move(device_id));
  co_return coded(std::move(status));
}

asio::awaitable<std::expected<std::string, std::string>> open_device_view(const Core& core, std::string thread_id,
                                                                          std::string host_id,
                                                                          std::string device_id) {
  // thread_id is passed as a copy, not moved, because devices->open needs it afterwards; moving it
  // here would leave open with an empty id.
  auto finding = devices_for_thread(core, thread_id);
  auto devices = co_await std::move(finding);
  if (!devices) co_return std::unexpected(std::move(devices.error()));
  auto view = co_await devices->open(std::move(thread_id), std::move(host_id), std::move(device_id));
  co_return coded(std::move(view));
}

// A plain function, not a coroutine: it neither resolves the thread nor waits, so it answers at
// once; only the manager sees the thread id alongside the view id.
std::expected<agent::model::BrowserViewFrame, std::string> read_device_view(const Core& core, std::string thread_id,
                                                                            std::string view_id,
                                                                            std::uint64_t after) {
  auto devices = take_devices(core);
  if (!devices) return std::unexpected(std::move(devices.error()));
  // `after` is the frame sequence the front end already holds; the manager decides from it whether
  // the picture is included.
  return coded(devices->read(thread_id, view_id, after));
}

void close_device_view(const Core& core, std::string thread_id, std::string view_id) {
  // Without the agent services this does nothing, and no failure is answered either way.
  if (core.agents) core.agents->devices.close(thread_id, view_id);
}

asio::awaitable<std::expected<agent::model::BrowserCapture, std::string>> capture_device(const Core& core,
                                                                                        std::string thread_id,
                                                                                        std::string host_id,
                                                                                        std::string device_id) {
  // As in open_device_view, thread_id is copied into the check so the capture can still use it.
  auto finding = devices_for_thread(core, thread_id);
  auto devices = co_await std::move(finding);
  if (!devices) co_return std::unexpected(std::move(devices.error()));
  auto capture = co_await devices->capture(std::move(thread_id), std::move(host_id), std::move(device_id));
  co_return coded(std::move(capture));
}

asio::awaitable<std::expected<DeviceSettings, std::string>> run_device_action(const Core& core, std::string host_id,
                                                                              std::string device_id,
                                                                              agent::model::DeviceAction action) {
  // Actions and settings name only a host and a device, so no thread is resolved before the
  // manager is asked.
  auto devices = take_devices(core);
  if (!devices) co_return std::unexpected(std::move(devices.error()));
  auto settings = co_await devices->run_action(std::move(host_id), std::move(device_id), std::move(action));
  co_return coded(std::move(settings));
}

asio::awaitable<std::expected<DeviceSettings, std::string>> device_settings(const Core& core, std::string host_id,
                                                                            std::string device_id) {
  auto devices = take_devices(core);
  if (!devices) co_return std::unexpected(std::move(devices.error()));
  auto settings = co_await devices->settings(std::move(host_id), std::move(device_id));
  co_return coded(std::move(settings));
}

// Each key string names the front end's argument for the body's parameters after core, in order;
// for example "hostId" fills host_id and "deviceId" fills device_id.
void register_agents_devices(Router& router) {
  declare<&device_preview_status>(router, "device_preview_status");
  declare<&setup_device_previews>(router, "setup_device_previews");
  declare<&disable_device_previews>(router, "disable_device_previews");
  declare<&set_agent_device_access>(router, "set_agent_device_access", "enabled");
  declare<&boot_device>(router, "boot_device", "hostId", "deviceId");
  declare<&shutdown_device>(router, "shutdown_device", "hostId", "deviceId");
  declare<&open_device_view>(router, "open_device_view", "threadId", "hostId", "deviceId");
  declare<&read_device_view>(router, "read_device_view", "threadId", "viewId", "after");
  declare<&close_device_view>(router, "close_device_view", "threadId", "viewId");
  declare<&capture_device>(router, "capture_device", "threadId", "hostId", "deviceId");
  declare<&run_device_action>(router, "run_device_action", "hostId", "deviceId", "action");
  declare<&device_settings>(router, "device_settings", "hostId", "deviceId");
}

}  // namespace commands
