#pragma once

// The agent services: the one handle through which the rest of the core reaches the agent side.
// It keeps the configured agent instances, starts agent sessions (for a chat, or to read a model
// catalogue), runs one-shot requests (titles, branch names, commit and pull request texts), and
// knows every process it starts outside a chat's own session so that a stop of a worktree or the
// application's exit can end it.
//
// `Agents` is a shared handle: copies share one state, opened once at start-up and never closed.
// `stop_all_blocking` (exit, update installation) sets the closing flag once; from then on every
// helper process that registers is killed as it registers, and catalogue reads and launches are
// refused.
//
// Stops that arrive while a process starts. Every process the services start hands over its
// process group or kill handle before its first request: one-shot requests and login-shell look-ups
// register as helpers, catalogue reads record their process under a probe key (`while_starting`),
// and a chat's session gives its kill handle to the provider runtime. Whichever of the stop and
// the registration runs second kills the process, because both run under the same locks.
//
// Locks: `probes` before `stop_requests`; `helpers` alone, or inside both at exit; the others
// alone. No lock is held across a wait.
//
// The agent browser, the device previews, the page renderer and the links server belong to other
// services that plug in here; until they are present their slots are empty: the browser counts as
// disabled, device tools are never offered, and `ensure_links_server` fails, so sessions start
// without the links tools (with a warning).

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/error/error.hpp"
#include "agent/adapter/harness.hpp"
#include "agent/adapter/launch.hpp"
#include "agent/adapter/output.hpp"
#include "agent/browser/mcp_server.hpp"
#include "agent/jsonrpc/connection.hpp"
#include "agent/model/instance.hpp"
#include "agent/model/models.hpp"
#include "agent/model/vocabulary.hpp"
#include "agent/names/call.hpp"
#include "agent/updates/updates.hpp"

namespace runtime {
class Clock;
class Runtime;
}  // namespace runtime

namespace agent::links {
class ThreadLinks;
}

namespace agent::services {

// One entry of the table of model-catalogue reads: registered with no process yet, the look-up's
// login shell, the agent process's connection, or the started session whose catalogue is read.
namespace probe {
struct Starting {};
struct Process {
  std::uint32_t group = 0;  // 0: unknown, never signalled
};
struct Connection {
  jsonrpc::KillHandle handle;
};
struct Session {
  adapter::Harness harness;
};
}  // namespace probe

struct Probe : std::variant<probe::Starting, probe::Process, probe::Connection, probe::Session> {
  using variant::variant;
  using Starting = probe::Starting;
  using Process = probe::Process;
  using Connection = probe::Connection;
  using Session = probe::Session;
};

// "probe:<instance id>:<worktree as displayed>".
std::string probe_key(std::string_view instance_id, const std::filesystem::path& worktree);

// The folder of the owner markers of the agent processes that run (agent/processes/markers.hpp):
// "agent/processes" in the data folder. The start-up sweeps it before any agent starts.
std::filesystem::path process_marker_dir(const std::filesystem::path& data_dir);

// Told the process-group id of each helper process spawned on a caller's behalf (0 when unknown).
using SpawnCallback = std::function<void(std::uint32_t)>;

// What `start_harness` is given.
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

// The pieces that other services plug in. Each is optional; the defaults are what a build without
// that service does.
struct AgentsOptions {
  // Wall time for new instance ids and the name of an instances file moved aside. The system clock
  // when null.
  const runtime::Clock* clock = nullptr;
  // The absolute path the user's login shell finds for a program; nothing when it finds none.
  // Unset: the login shell's `command -v`.
  std::function<boost::asio::awaitable<std::optional<std::string>>(std::string program, SpawnCallback on_spawn)>
      resolve_executable;
  // Starts the loopback links server once (for the thread links of the slot) and answers its port.
  // Unset: the links server is not part of this build.
  std::function<boost::asio::awaitable<std::expected<std::uint16_t, AgentError>>(
      std::shared_ptr<links::ThreadLinks> links)>
      start_links_server;
  // The JavaScript runtime that runs the links script. Unset: the browser tools are missing.
  std::function<std::expected<std::filesystem::path, AgentError>()> tool_runtime;
  // Writes the links MCP script into the data folder (unless it holds the same bytes) and answers
  // its path. Unset: the links script is missing.
  std::function<std::expected<std::filesystem::path, AgentError>(const std::filesystem::path& data_dir)>
      write_links_script;
  // The connection timings of every agent process started here.
  jsonrpc::ConnectionTimings timings;
  // Where probes and program updates look for the latest versions, and their time limits. The
  // probes tell the Codex app server the application's version whatever is set here.
  updates::UpdatesOptions updates;
};

class Agents {
 public:
  // Opens the services on the application data folder; never fails. Removes the stale browser
  // tools folder, loads the instances (an unreadable file is moved aside, see instances_file.hpp)
  // and empties the links token folder.
  static Agents open(std::filesystem::path data_dir, std::string app_version, runtime::Runtime& runtime,
                     AgentsOptions options = {});

  const std::filesystem::path& data_dir() const;
  const std::string& app_version() const;
  bool closing() const;

  // --- Instances ----------------------------------------------------------------------------------

  // Copies of every configured instance: the built-ins first, then the user's.
  std::vector<model::AgentInstance> instances() const;
  // The first instance with exactly this id, or "Unknown agent instance.".
  std::expected<model::AgentInstance, AgentError> instance(std::string_view id) const;
  // Validates and normalises a whole instance from the front end, stores it (replacing the one of
  // its id, else appended), writes the file and answers the record as stored.
  std::expected<model::AgentInstance, AgentError> save_instance(model::AgentInstance instance) const;
  // Removes a user-made instance and writes the file.
  std::expected<void, AgentError> remove_instance(std::string_view id) const;

  // --- Probes and program updates -----------------------------------------------------------------

  // The instance's status with its update advisory (which the update works from later), or
  // "Unknown agent instance.".
  boost::asio::awaitable<std::expected<model::AgentInstanceStatus, AgentError>> probe_instance(
      std::string id) const;
  // Updates the program of the instance as its last probe found it installed; "installation_changed"
  // for an id that names no instance. Every attempt that names an instance, whatever its outcome,
  // forgets the remembered program paths of all instances: the next start looks them up again.
  boost::asio::awaitable<std::expected<model::AgentUpdateResult, model::AgentUpdateError>> update_instance(
      std::string id) const;

  // --- Helper processes ---------------------------------------------------------------------------

  // Records an auxiliary process group to kill at exit; after stop_all_blocking it is killed at
  // once. 0 is recorded but never signalled.
  void register_helper(std::uint32_t group) const;
  void finish_helper(std::uint32_t group) const;

  // --- Catalogue reads in progress ----------------------------------------------------------------

  // Records the process of a starting read (a Process or a Connection, or Starting again once a
  // process is gone); kills it at once when a stop of the key was asked. A key that is absent or
  // holds a session keeps what it holds.
  void while_starting(const std::string& key, Probe probe) const;
  // Whether a stop was asked during the start; if so the entry is dropped.
  bool take_stop_while_starting(const std::string& key) const;
  // Ends the key's registration; whether a stop had been asked.
  bool clear_probe(const std::string& key) const;
  // Whether a catalogue read is registered in this worktree (compared as paths).
  bool has_live_worktree(const std::filesystem::path& worktree) const;

  // The model list of the instance, read by starting its program in `worktree` (asked once whether
  // that repository is still open); the last list read per instance is kept for the naming requests.
  boost::asio::awaitable<std::expected<std::vector<model::ModelDescriptor>, AgentError>> instance_models(
      std::string instance_id, std::filesystem::path worktree, std::function<bool()> still_open) const;

  // --- Sessions -----------------------------------------------------------------------------------

  // The instance with its program's path filled in when one could be found (cached per instance);
  // `on_spawn` is told each login shell started to look it up.
  boost::asio::awaitable<model::AgentInstance> resolved_instance(model::AgentInstance instance,
                                                                 SpawnCallback on_spawn) const;
  // Starts one agent session with its opening exchange done.
  boost::asio::awaitable<std::expected<adapter::Launched, AgentError>> start_harness(StartRequest request) const;

  // A chat thread's session: the instance resolved, its tool servers (chat browser, links server)
  // and folders (screenshots, attachments) provided, then start_harness.
  boost::asio::awaitable<std::expected<adapter::Launched, AgentError>> launch_for_engine(
      adapter::LaunchRequest request) const;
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
  // Stops the thread's agent browser, if one runs.
  boost::asio::awaitable<void> stop_thread_browser(std::string thread_id) const;
  // The pull request target block for a turn in this worktree (the fixed fallback on any failure).
  boost::asio::awaitable<std::string> request_target_context(std::filesystem::path worktree) const;

  // --- One-shot requests --------------------------------------------------------------------------

  struct Namer {
    model::AgentInstance instance;  // its executable resolved when a path was found
    std::vector<std::optional<std::string>> candidates;  // models to try in order; none: the default
  };
  // The helper instance for a one-shot request and the models to try.
  boost::asio::awaitable<std::optional<Namer>> namer(std::optional<std::string> instance_id,
                                                     std::optional<std::string> model) const;
  // One run of `call` with the helper instance, registered as a helper process while it runs.
  boost::asio::awaitable<std::optional<boost::json::object>> run_call(model::AgentInstance helper,
                                                                      std::optional<std::string> model,
                                                                      names::Call call) const;
  // Tries the namer's candidates in turn until `reader` makes a value of an answer; nothing when
  // none does or the application is closing.
  template <class T>
  boost::asio::awaitable<std::optional<T>> draft(
      names::Call call, std::optional<std::string> instance_id, std::optional<std::string> model,
      std::function<std::optional<T>(const boost::json::object&)> reader) const;

  // --- Exit ---------------------------------------------------------------------------------------

  // Sets the closing flag and kills every catalogue read and helper process without waiting.
  void stop_all_blocking() const;

  struct Inner;

 private:
  explicit Agents(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  // draft without its reader's type: `accept` keeps a value and answers whether it made one.
  boost::asio::awaitable<void> draft_with(names::Call call, std::optional<std::string> instance_id,
                                          std::optional<std::string> model,
                                          std::function<bool(const boost::json::object&)> accept) const;

  std::shared_ptr<Inner> inner_;
};

template <class T>
boost::asio::awaitable<std::optional<T>> Agents::draft(
    names::Call call, std::optional<std::string> instance_id, std::optional<std::string> model,
    std::function<std::optional<T>(const boost::json::object&)> reader) const {
  std::optional<T> value;
  std::function<bool(const boost::json::object&)> accept = [&value, &reader](const boost::json::object& answer) {
    value = reader(answer);
    return value.has_value();
  };
  co_await draft_with(std::move(call), std::move(instance_id), std::move(model), std::move(accept));
  co_return value;
}

}  // namespace agent::services
