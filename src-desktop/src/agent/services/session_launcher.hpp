#pragma once

// The agent sessions the services start: a chat thread's session for the provider runtime (with
// its tool servers and folders), a session that reads an instance's model catalogue, and what goes
// with them: finding an instance's program, the links server's part in a launch, the pull request
// target block of a turn, and the stop of what the services run in a worktree.
//
// `SessionLauncher` is a shared handle: copies share one state, opened once at start-up. It works
// over the instance registry (instances and their remembered program paths) and the helper
// processes (login shells register as helpers, catalogue reads under their probe keys; launches and
// reads are refused once the application is closing). Its own locks, the links sessions and the
// last model lists, are each held alone and never across a wait.
//
// A chat thread's session gets its own agent browser (the registry of thread browsers) as the tool
// server "browser" while the agent browser is enabled; a browser that cannot start leaves the
// session without it (with a warning). The page renderer and the links server belong to other
// services that plug in through the options; until they are present `ensure_links_server` fails,
// so sessions start without the links tools (with a warning). The device previews decide whether
// the links tools include the device tools, and a thread's device views and device session end
// where its browser stops.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/adapter/launch.hpp"
#include "agent/browser/browser.hpp"
#include "agent/browser/mcp_server.hpp"
#include "agent/browser/thread_browsers.hpp"
#include "agent/browser/views.hpp"
#include "agent/error/error.hpp"
#include "agent/jsonrpc/connection.hpp"
#include "agent/model/instance.hpp"
#include "agent/model/models.hpp"
#include "agent/model/vocabulary.hpp"
#include "agent/services/helper_processes.hpp"
#include "agent/services/instance_registry.hpp"
#include "agent/services/options.hpp"

namespace runtime {
class Runtime;
}

namespace agent::links {
class ThreadLinks;
}

namespace agent::devices {
class DevicePreviews;
}

namespace agent::services {

// The folder of the owner markers of the agent processes that run (agent/processes/markers.hpp):
// "agent/processes" in the data folder. The start-up sweeps it before any agent starts.
std::filesystem::path process_marker_dir(const std::filesystem::path& data_dir);

// What `start` is given: unlike a launch, the instance is already resolved and the tool servers
// and folders are chosen by the caller.
struct StartRequest {
  model::AgentInstance instance;  // after resolved_instance
  std::filesystem::path worktree;
  // Called once with the agent process's kill handle, right after the spawn and before the first
  // request; it must not wait.
  std::function<void(jsonrpc::KillHandle)> on_kill_handle;
  model::ModelSelection selection;
  std::vector<browser::McpServerSpec> tool_servers;  // in the order declared to the agent
  std::optional<model::ResumeCursor> resume;
  model::RuntimeMode mode = model::RuntimeMode::approval_required;
  std::optional<std::filesystem::path> screenshot_dir;
  std::optional<std::filesystem::path> attachment_dir;
};

class SessionLauncher {
 public:
  SessionLauncher(InstanceRegistry registry, HelperProcesses helpers, devices::DevicePreviews devices,
                  browser::Browser app_browser, thread_browsers::ThreadBrowsers thread_browsers,
                  browser_view::BrowserViews views, std::filesystem::path data_dir,
                  std::string app_version, runtime::Runtime& runtime, AgentServicesOptions options);

  // The instance with its program's path filled in when one could be found (remembered per
  // instance by the registry); `on_spawn` is told each login shell started to look it up.
  boost::asio::awaitable<model::AgentInstance> resolved_instance(model::AgentInstance instance,
                                                                 SpawnCallback on_spawn) const;
  // Starts one agent session with its opening exchange done.
  boost::asio::awaitable<std::expected<adapter::Launched, AgentError>> start(StartRequest request) const;
  // A chat thread's session: the instance resolved, its tool servers (chat browser, links server)
  // and folders (screenshots, attachments) provided, then `start`.
  boost::asio::awaitable<std::expected<adapter::Launched, AgentError>> launch(adapter::LaunchRequest request) const;

  // The model list of the instance, read by starting its program in `worktree` (asked once whether
  // that repository is still open); the last list read per instance is kept (`last_models`).
  boost::asio::awaitable<std::expected<std::vector<model::ModelDescriptor>, AgentError>> instance_models(
      std::string instance_id, std::filesystem::path worktree, std::function<bool()> still_open) const;
  // The model list the last catalogue read of the instance gave; nothing before one succeeded.
  std::optional<std::vector<model::ModelDescriptor>> last_models(std::string_view instance_id) const;

  // The links tool server of a thread's session; nothing when the links server, the tool runtime
  // or the links script is unavailable (each logged as a warning).
  boost::asio::awaitable<std::optional<browser::McpServerSpec>> links_server(std::string thread_id,
                                                                             std::filesystem::path worktree) const;
  // Starts the links server once and answers its port.
  boost::asio::awaitable<std::expected<std::uint16_t, AgentError>> ensure_links_server() const;
  // The store of threads' pull-request links that the links server acts on; the chat facade fills it.
  void set_thread_links(std::shared_ptr<links::ThreadLinks> links) const;
  // The links session a bearer token belongs to (the newest launch of its thread), for the links
  // server; nothing for any other token.
  struct LinksSession {
    std::string thread_id;
    std::filesystem::path worktree;
  };
  std::optional<LinksSession> links_session(std::string_view token) const;

  // Ends what the services run in this worktree: its chat browsers and its catalogue reads.
  boost::asio::awaitable<void> stop_worktree(std::filesystem::path worktree) const;
  // Stops the thread's agent browser, if one runs, and ends its device views and device session.
  boost::asio::awaitable<void> stop_thread_browser(std::string thread_id) const;
  // The debugging port of the thread's browser while it shows the page; "browser_page_closed" when
  // the thread has no running browser or the page is not among its pages, "browser_view_unavailable"
  // when the page list cannot be read.
  boost::asio::awaitable<std::expected<std::uint16_t, AgentError>> page_port(std::string thread_id,
                                                                             std::string page_id) const;
  // The pages of the thread's browser that a window may watch, without those on a local server that
  // no longer accepts connections; "running" false and no pages when the thread's browser does not
  // run. The page list's failure is its code.
  boost::asio::awaitable<std::expected<model::BrowserPages, AgentError>> browser_pages(std::string thread_id) const;
  // A live view of a page of the thread's browser (see BrowserViews::open): its id.
  boost::asio::awaitable<std::expected<std::string, AgentError>> open_browser_view(std::string thread_id,
                                                                                  std::string page_id,
                                                                                  bool expanded) const;
  // The view's newest frame for its thread (see BrowserViews::read); "browser_view_closed" otherwise.
  std::expected<model::BrowserViewFrame, AgentError> read_browser_view(std::string_view thread_id,
                                                                       std::string_view view_id,
                                                                       std::uint64_t after) const;
  // Ends the thread's view; nothing for a view that is not there or another thread's.
  void close_browser_view(std::string_view thread_id, std::string_view view_id) const;
  // A full-page PNG of a page of the thread's browser saved in the thread's artifacts folder.
  boost::asio::awaitable<std::expected<model::BrowserCapture, AgentError>> capture_browser_page(
      std::string thread_id, std::string page_id) const;

  // The application browser's status, running (with that port) while any chat browser answers.
  boost::asio::awaitable<model::AgentBrowserStatus> browser_status() const;
  // The pull request target block for a turn in this worktree (the fixed fallback on any failure).
  boost::asio::awaitable<std::string> request_target_context(std::filesystem::path worktree) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace agent::services
