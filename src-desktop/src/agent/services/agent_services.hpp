#pragma once

// The agent services, opened together once at start-up: the instance registry, the helper
// processes, the session launcher and the one-shot drafts. Each is a shared handle (copies share
// one state); whoever needs only one of them is handed that one.
//
// The exit (`stop_all_blocking`) shuts the device previews down first, then stops the helper
// processes, which also refuses every later launch, catalogue read and draft.

#include <filesystem>
#include <string>

#include "agent/devices/previews.hpp"
#include "agent/services/drafts.hpp"
#include "agent/services/helper_processes.hpp"
#include "agent/services/instance_registry.hpp"
#include "agent/services/options.hpp"
#include "agent/services/session_launcher.hpp"

namespace runtime {
class Runtime;
}

namespace agent::services {

struct AgentServices {
  // Opens the services on the application data folder; never fails. Removes the stale browser
  // tools folder, loads the instances (an unreadable file is moved aside, see instances_file.hpp)
  // and empties the links token folder and the private session folder.
  static AgentServices open(std::filesystem::path data_dir, std::string app_version, runtime::Runtime& runtime,
                            AgentServicesOptions options = {});

  // At quit: the device previews first (views, sessions, the hub and its helpers), then the helper
  // processes. Blocks until they are gone.
  void stop_all_blocking() const;

  std::filesystem::path data_dir;
  std::string app_version;
  // The one device previews manager: simulators, device views and the agents' device sessions.
  devices::DevicePreviews devices;
  HelperProcesses helpers;
  InstanceRegistry registry;
  SessionLauncher launcher;
  Drafts drafts;
};

}  // namespace agent::services
