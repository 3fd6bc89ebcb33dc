#pragma once

// The state behind every copy of a SessionLauncher handle. Private to the services' own units.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/browser/browser.hpp"
#include "agent/browser/thread_browsers.hpp"
#include "agent/browser/views.hpp"
#include "agent/devices/previews.hpp"
#include "agent/services/session_launcher.hpp"

namespace agent::services {

// A thread's links session: the token its links tool presents and the worktree it acts in. Only
// the newest session of a thread is accepted.
struct LinksEntry {
  std::string token;
  std::filesystem::path worktree;
};

struct SessionLauncher::State {
  State(InstanceRegistry registry, HelperProcesses helpers, devices::DevicePreviews devices,
        browser::Browser app_browser, thread_browsers::ThreadBrowsers thread_browsers,
        browser_view::BrowserViews views, std::filesystem::path data_dir, std::string app_version, runtime::Runtime& runtime,
        AgentServicesOptions options)
      : registry(std::move(registry)),
        helpers(std::move(helpers)),
        devices(std::move(devices)),
        app_browser(std::move(app_browser)),
        thread_browsers(std::move(thread_browsers)),
        views(std::move(views)),
        data_dir(std::move(data_dir)),
        app_version(std::move(app_version)),
        runtime(runtime),
        options(std::move(options)) {}

  InstanceRegistry registry;
  HelperProcesses helpers;
  devices::DevicePreviews devices;
  browser::Browser app_browser;  // its settings decide whether sessions get a chat browser
  thread_browsers::ThreadBrowsers thread_browsers;
  browser_view::BrowserViews views;  // the live page views of the thread browsers
  std::filesystem::path data_dir;
  std::string app_version;
  runtime::Runtime& runtime;
  AgentServicesOptions options;

  // The last model list read per instance.
  std::mutex model_cache_mutex;
  std::map<std::string, std::vector<model::ModelDescriptor>, std::less<>> model_cache;

  // The links server: the store of thread links it serves, and its sessions by thread id.
  std::mutex links_mutex;
  std::shared_ptr<links::ThreadLinks> thread_links;
  std::map<std::string, LinksEntry, std::less<>> links_sessions;
};

// The folder of links tokens: "agent/links" in the data folder (0700, emptied at opening).
std::filesystem::path links_token_dir(const std::filesystem::path& data_dir);

// The private (0700) folder where sessions keep files that must not reach an argument list, such
// as Claude's MCP configuration.
std::filesystem::path private_session_dir(const std::filesystem::path& data_dir);

}  // namespace agent::services
