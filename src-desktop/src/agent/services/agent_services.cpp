/*
 * Builds the whole set of agent services in one step at start-up and stops them in a fixed order
 * at quit. `open` never fails: folder errors are ignored or logged. The registry is opened first,
 * because the launcher and the drafts are built from it together with the helper processes,
 * devices, browsers and views. The handles stored in the returned struct are the same objects
 * whose copies the launcher and the drafts hold. `options` is read for its clock and for the
 * devices, browser, views and updates settings before it is moved into the launcher.
 */
#include "agent/services/agent_services.hpp"

#include <system_error>
#include <utility>

#include "agent/services/launcher_state.hpp"
#include "os/files.hpp"
#include "os/log.hpp"

namespace agent::services {

namespace fs = std::filesystem;

namespace {

// Removes each entry inside the folder but keeps the folder itself. The walk stops at the first
// error from the iterator, and a failed removal is skipped.
void empty_folder(const fs::path& folder) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

}  // namespace

AgentServices AgentServices::open(fs::path data_dir, std::string app_version, runtime::Runtime& runtime,
                                  AgentServicesOptions options) {
  std::error_code ignored;
  // The error is ignored, so a folder that does not exist is fine.
  fs::remove_all(data_dir / "agent" / "browser" / "tools", ignored);

  // Set before the registry opens, because the registry receives `options.updates`.
  options.updates.probe.app_version = app_version;
  HelperProcesses helpers;
  auto registry = InstanceRegistry::open(data_dir, runtime, options.clock, options.updates);

  // Tokens and session files of an earlier run are worthless and must not lie around.
  for (const fs::path& folder : {links_token_dir(data_dir), private_session_dir(data_dir)}) {
    // The folder is emptied only after it has been made private. If that fails, a warning is
    // logged and its contents are left as they are.
    if (auto made = os::create_private_dir(folder); made)
      empty_folder(folder);
    else
      os::logger("agent::services")->warn("A private folder of the agent services could not be prepared: {}",
                                          made.error().message());
  }

  devices::DevicePreviews devices(data_dir, runtime, options.devices);
  auto app_browser = browser::Browser::open(data_dir, runtime, options.browser);
  thread_browsers::ThreadBrowsers thread_browsers(app_browser);
  browser_view::BrowserViews views(runtime, options.clock, options.views);
  // `options` is moved here, after every earlier read of its clock and its sub-options.
  SessionLauncher launcher(registry, helpers, devices, app_browser, thread_browsers, views, data_dir, app_version,
                           runtime, std::move(options));
  Drafts drafts(registry, helpers, launcher);
  auto renders = html_render::Renders::open(data_dir / "agent", runtime);
  return AgentServices{.data_dir = std::move(data_dir),
                       .app_version = std::move(app_version),
                       .devices = std::move(devices),
                       .browser = std::move(app_browser),
                       .thread_browsers = std::move(thread_browsers),
                       .views = std::move(views),
                       .helpers = std::move(helpers),
                       .registry = std::move(registry),
                       .launcher = std::move(launcher),
                       .drafts = std::move(drafts),
                       .renders = std::move(renders)};
}

// Follows the order documented in the header: devices first, then helper processes (blocking),
// then the application browser and the views, and finally the thread browsers.
void AgentServices::stop_all_blocking() const {
  devices.shutdown();
  helpers.stop_all_blocking();
  browser.stop_blocking();
  views.close_all();
  thread_browsers.stop_blocking();
}

}  // namespace agent::services
