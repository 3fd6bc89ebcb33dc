#pragma once

// The agent services, opened together once at start-up: the instance registry, the helper
// processes, the session launcher and the one-shot drafts. Each is a shared handle (copies share
// one state); whoever needs only one of them is handed that one.
//
// The exit stops the helper processes (`helpers.stop_all_blocking`), which also refuses every later
// launch, catalogue read and draft.

#include <filesystem>
#include <string>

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

  std::filesystem::path data_dir;
  std::string app_version;
  HelperProcesses helpers;
  InstanceRegistry registry;
  SessionLauncher launcher;
  Drafts drafts;
};

}  // namespace agent::services
