#include "lib/agents_start.hpp"

#include <utility>

#include "agent/engine/host/runtime_sessions.hpp"
#include "agent/engine/host/services_chat_agents.hpp"
#include "agent/engine/host/services_launcher.hpp"
#include "agent/links_server/server.hpp"
#include "agent/processes/markers.hpp"
#include "agent/services/agent_services.hpp"
#include "agent/engine/contract/provider_session.hpp"
#include "host/telemetry/telemetry.hpp"
#include "os/log.hpp"
#include "storage/database.hpp"

namespace run {

namespace {

namespace host = agent::engine::host;

// Closes with the application's states, after the runtime's threads have stopped and before the
// runtime goes: it waits until the engine's storage thread has run every job it was given. A job
// still running at exit hands its reply to the runtime's executor, which must still exist then; the
// reply waits there, unrun, and goes with the runtime.
class EngineStorageDrain {
 public:
  explicit EngineStorageDrain(storage::Database database) : database_(std::move(database)) {}
  EngineStorageDrain(const EngineStorageDrain&) = delete;
  EngineStorageDrain& operator=(const EngineStorageDrain&) = delete;
  ~EngineStorageDrain() {
    (void)database_.call_blocking([](storage::Connection&) -> std::expected<void, storage::StorageError> { return {}; });
  }

 private:
  storage::Database database_;
};

// The engine's faults and finished turns, reported through the telemetry service that setup has
// installed by now (a no-op before that).
agent::engine::dispatch::EngineReports telemetry_reports() {
  return {
      .fault =
          [](std::string_view kind, std::string_view) {
            if (const auto known = ::host::telemetry::fault_kind_named(kind)) ::host::telemetry::fault(*known);
          },
      .agent_turn =
          [](std::string_view driver, agent::engine::contract::ProviderTurnStatus status,
             std::optional<std::uint64_t> duration_ms) {
            ::host::telemetry::agent_turn(driver, agent::engine::contract::to_json_value(status).as_string(),
                                          duration_ms);
          },
  };
}

// The chat engine behind the data folder's lock, with the provider runtime as its executor and
// the agent services as its launcher. Unfinished work of an earlier run is repaired here, before any
// window exists; the usage-limit task starts only after a repair that succeeded. A facade that did
// not open gives the text every chat command then answers; the application still starts.
std::expected<host::Chat, std::string> open_engine(shell::App& app, const std::filesystem::path& data_dir,
                                                   const agent::services::AgentServices& agents) {
  const auto log = os::logger("run::setup");
  auto launcher = std::make_shared<host::ServicesLauncher>(agents.registry, agents.launcher);
  auto sessions = host::RuntimeSessions::create(std::move(launcher), data_dir, app.runtime());
  auto chat_agents = std::make_shared<host::ServicesChatAgents>(agents.registry, agents.launcher, agents.drafts);
  auto chat = host::Chat::open(data_dir, std::move(chat_agents), std::move(sessions), app.runtime(),
                               {.reports = telemetry_reports()});
  if (!chat) {
    log->warn("agent engine: not started: {}", chat.error().message());
    ::host::telemetry::fault(::host::telemetry::FaultKind::agent_startup);
    return std::unexpected(chat.error().message());
  }
  app.manage(std::make_shared<EngineStorageDrain>(chat->engine().database()));
  auto recovered = app.runtime().block_on(chat->recover());
  if (recovered) {
    chat->start_limit_recovery();
  } else {
    log->error("agent engine: recovery failed: {}", recovered.error().message());
    ::host::telemetry::fault(::host::telemetry::FaultKind::agent_recovery);
  }
  return std::move(*chat);
}

}  // namespace

StartedAgents start_agents(shell::App& app, const std::filesystem::path& data_dir,
                           std::shared_ptr<const http::Client> http, forge::Settings forges) {
  // What an earlier run that died left running of its agents (their markers name them) is ended
  // before anything could start a new one or show the old runs as interrupted; then the agent
  // services: instances (an unreadable instances file is set aside), helper processes, session
  // launches.
  (void)agent::processes::sweep_markers(agent::services::process_marker_dir(data_dir));
  // The links server starts with the first session launch; its routes work over these services and
  // reach the forges with the shared client.
  agent::links_server::LinksServer links(app.runtime());
  agent::services::AgentServicesOptions options;
  links.plug_into(options);
  auto agents = std::make_shared<const agent::services::AgentServices>(
      agent::services::AgentServices::open(data_dir, app.package_info().version, app.runtime(), std::move(options)));
  links.attach(agents, std::move(http), std::move(forges));
  // The engine, repaired before any window exists; then the usage-limit task.
  auto chat = open_engine(app, data_dir, *agents);
  return {std::move(agents), std::move(chat)};
}

}  // namespace run
