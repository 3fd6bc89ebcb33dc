/*
 * Maps each DeviceError to the fixed code string the window matches on. The switch names every
 * enumerator, so compilers can warn when one is added without a code.
 */
#include "agent/devices/errors.hpp"

namespace agent::devices {

std::string_view code(DeviceError error) {
  switch (error) {
    case DeviceError::unavailable: return "device_unavailable";
    case DeviceError::closed: return "device_closed";
    case DeviceError::capacity: return "device_capacity";
    case DeviceError::runtime_missing: return "device_runtime_missing";
    case DeviceError::install_failed: return "device_install_failed";
    case DeviceError::start_failed: return "device_start_failed";
    case DeviceError::settings_failed: return "device_settings_failed";
    case DeviceError::stream_failed: return "device_stream_failed";
    case DeviceError::stream_invalid: return "device_stream_invalid";
    case DeviceError::boot_failed: return "device_boot_failed";
    case DeviceError::shutdown_failed: return "device_shutdown_failed";
    case DeviceError::capture_failed: return "device_capture_failed";
    case DeviceError::action_invalid: return "device_action_invalid";
    case DeviceError::helper_missing: return "device_helper_missing";
    case DeviceError::action_failed: return "device_action_failed";
    case DeviceError::capture_not_saved: return "browser_capture_failed";
  }
  // Reached only for a value outside the enumerators, such as one cast from an arbitrary integer;
  // it then reads as the general unavailable code.
  return "device_unavailable";
}

}  // namespace agent::devices
