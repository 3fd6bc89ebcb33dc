#pragma once

// What the device previews manager is opened with: its timings, where Xcode applications are
// looked for, and the lockfiles this build ships for the pinned tool packages.

#include <filesystem>

#include "agent/devices/timings.hpp"

namespace agent::devices {

struct DeviceOptions {
  DeviceTimings timings;
  // Where Xcode applications are looked for when the simulator tool is missing; without it no
  // selection hint is offered.
  std::filesystem::path applications = "/Applications";
  // The lockfiles this build ships for the pinned tool packages; none: no package can be installed.
  std::filesystem::path lockfiles;
};

}  // namespace agent::devices
