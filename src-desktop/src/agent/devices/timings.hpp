#pragma once

// Every time limit and pause of device control, with the real values as defaults; tests shrink
// them.

#include <chrono>

namespace agent::devices {

struct DeviceTimings {
  // One simulator-tool question: the list, "boot", "shutdown", a screenshot, a settings read, and
  // "xcode-select -p".
  std::chrono::milliseconds simctl{std::chrono::seconds(8)};
  // "bootstatus", which returns once the simulator has finished booting.
  std::chrono::milliseconds boot_status{std::chrono::seconds(180)};
  // One step of a device action.
  std::chrono::milliseconds action_step{std::chrono::seconds(30)};
  // The package manager's whole run when a tool package is installed.
  std::chrono::milliseconds install{std::chrono::seconds(300)};
  // The agent-device daemon's stop, awaited when previews or agent access go off.
  std::chrono::milliseconds daemon_stop{std::chrono::seconds(10)};
  // An agent session's "close", awaited when the agent closes its device.
  std::chrono::milliseconds session_close{std::chrono::seconds(15)};
  // The preview hub: becoming ready, one readiness request, the pause between two.
  std::chrono::milliseconds hub_ready{std::chrono::seconds(20)};
  std::chrono::milliseconds ready_request{std::chrono::seconds(1)};
  std::chrono::milliseconds ready_pause{std::chrono::milliseconds(100)};
  // A stream helper becoming ready.
  std::chrono::milliseconds helper_ready{std::chrono::seconds(30)};
  // The loopback connection to the hub, and the stream's response head.
  std::chrono::milliseconds connect{std::chrono::seconds(3)};
  std::chrono::milliseconds stream_head{std::chrono::seconds(10)};
  // A view's picture is published at most once a period.
  std::chrono::milliseconds publish_period{std::chrono::milliseconds(125)};
  // A view nobody read for this long is disconnected and may be evicted; a stream that brought no
  // picture within it after its response is ended.
  std::chrono::milliseconds idle{std::chrono::seconds(15)};
};

}  // namespace agent::devices
