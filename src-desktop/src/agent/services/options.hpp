#pragma once

// What the agent services are opened with: their clock, their timings, and the pieces that other
// services plug in. Each piece is optional; the defaults are what a build without that service
// does.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/browser/browser.hpp"
#include "agent/browser/views.hpp"
#include "agent/devices/options.hpp"
#include "agent/error/error.hpp"
#include "agent/jsonrpc/connection.hpp"
#include "agent/services/helper_processes.hpp"
#include "agent/updates/updates.hpp"
#include "base/clock.hpp"

namespace agent::links {
class ThreadLinks;
}

namespace agent::services {

struct AgentServicesOptions {
  // Wall time for new instance ids, the name of an instances file moved aside, and what an agent
  // session reports without a time of its own. It must outlive the services.
  const base::Clock& clock = base::SystemClock::instance();
  // The absolute path the user's login shell finds for a program; nothing when it finds none.
  // Unset: the login shell's `command -v`.
  std::function<boost::asio::awaitable<std::optional<std::string>>(std::string program, SpawnCallback on_spawn)>
      resolve_executable;
  // Starts the loopback links server once (for the thread links of the slot) and answers its port.
  // Unset: the links server is not part of this build.
  std::function<boost::asio::awaitable<std::expected<std::uint16_t, AgentError>>(
      std::shared_ptr<links::ThreadLinks> links)>
      start_links_server;
  // The JavaScript runtime that runs the links script. Unset: the agent browser's tool runtime.
  std::function<std::expected<std::filesystem::path, AgentError>()> tool_runtime;
  // Writes the links MCP script into the data folder (unless it holds the same bytes) and answers
  // its path. Unset: the links script is missing.
  std::function<std::expected<std::filesystem::path, AgentError>(const std::filesystem::path& data_dir)>
      write_links_script;
  // Where the agent browsers find their tool runtime and tools, their timings and extra arguments.
  browser::BrowserOptions browser;
  // The live page views' timings (their idleness is measured with `clock`).
  browser_view::ViewTimings views;
  // How the device previews find Xcode and the tool packages' lockfiles, and their timings.
  devices::DeviceOptions devices;
  // The connection timings of every agent process started here.
  jsonrpc::ConnectionTimings timings;
  // Where probes and program updates look for the latest versions, and their time limits. The
  // probes tell the Codex app server the application's version whatever is set here.
  updates::UpdatesOptions updates;
};

}  // namespace agent::services
