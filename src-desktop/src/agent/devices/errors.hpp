#pragma once

// The failures of device control. The window tells them apart by their code ("device_closed",
// "device_capacity", ...) and words each one itself, so an error here is a kind and its code, never
// a sentence. The texts agents read when they drive a device are sentences of their own and are made
// where agents are answered.

#include <cstdint>
#include <string_view>

namespace agent::devices {

enum class DeviceError : std::uint8_t {
  unavailable,      // previews are off, the device or host is refused, shutting down, a tool failed
  closed,           // the device is not booted or not there; the view is gone or another thread's
  capacity,         // two device views are already open
  runtime_missing,  // the login shell finds no Node.js (or, to install, no Bun)
  install_failed,   // a tool package could not be installed
  start_failed,     // the preview hub or a stream helper did not start or become ready in time
  settings_failed,  // "settings.json", "installs.json" or the agent-device launcher could not be written
  stream_failed,    // a device stream request failed
  stream_invalid,   // a device stream is not the expected MJPEG stream
  boot_failed,      // the simulator did not boot
  shutdown_failed,  // the simulator did not shut down
  capture_failed,   // the screenshot for the window is missing or no PNG
  action_invalid,   // a device action or its argument is refused
  helper_missing,   // the settings helper (or the stream helper a permission needs) is not installed
  action_failed,    // a step of a device action failed
  capture_not_saved,  // the screenshot could not be written to its file (the captures' shared code)
};

// The code the window receives: "device_unavailable", ..., and "browser_capture_failed" for
// capture_not_saved, whose code is the one every capture of the application shares.
std::string_view code(DeviceError error);

}  // namespace agent::devices
