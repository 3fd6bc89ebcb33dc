#pragma once

// The agent services, opened together once at start-up: the instance registry, the helper
// processes, the session launcher and the one-shot drafts. Each is a shared handle (copies share
// one state); whoever needs only one of them is handed that one.
//
// The exit (`stop_all_blocking`) shuts the device previews down first, then stops the helper
// processes, which also refuses every later launch, catalogue read and draft, then the agent
// browsers.

#include <expected>
#include <filesystem>
#include <string>

#include "agent/browser/browser.hpp"
#include "agent/browser/thread_browsers.hpp"
#include "agent/browser/views.hpp"
#include "agent/devices/previews.hpp"
#include "agent/error/error.hpp"
#include "agent/html_render/renders.hpp"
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
  // processes (blocking until they are gone), then the agent browsers (SIGTERM, not awaited).
  void stop_all_blocking() const;

  // The agent browser settings command: stores the settings; starts or stops nothing.
  std::expected<void, AgentError> save_browser(model::AgentBrowserSettings settings) const;
  // Starts the application's browser (the declaration of its tools is not needed) and answers its
  // status, or why it did not start.
  boost::asio::awaitable<std::expected<model::AgentBrowserStatus, AgentError>> start_browser() const;
  // Ends every page view, every chat browser (one after another) and then the application's
  // browser, and answers its status.
  boost::asio::awaitable<model::AgentBrowserStatus> stop_browser() const;

  std::filesystem::path data_dir;
  std::string app_version;
  // The one device previews manager: simulators, device views and the agents' device sessions.
  devices::DevicePreviews devices;
  // The application's agent browser (its settings, status and the browser the settings start) and
  // the chat threads' own browsers.
  browser::Browser browser;
  thread_browsers::ThreadBrowsers thread_browsers;
  // The live views of the chat browsers' pages; they end with their thread's browser and at quit.
  browser_view::BrowserViews views;
  HelperProcesses helpers;
  InstanceRegistry registry;
  SessionLauncher launcher;
  Drafts drafts;
  // Previews and stored pages of the HTML tools, on the agent data folder.
  html_render::Renders renders;
};

}  // namespace agent::services
