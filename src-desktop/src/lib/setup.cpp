#include "lib/setup.hpp"

#include <memory>
#include <utility>

#include <boost/url/parse.hpp>

#include "agent/engine/host/provider_sessions.hpp"
#include "agent/instances/probe.hpp"
#include "agent/quota/quota.hpp"
#include "agent/quota/settings.hpp"
#include "agent/services/agent_services.hpp"
#include "commands/agents/quota.hpp"
#include "commands/core.hpp"
#include "commands/git_report.hpp"
#include "commands/projects/launch_paths.hpp"
#include "forge/settings.hpp"
#include "git/blocking.hpp"
#include "host/updater/launch.hpp"
#include "host/updater/updates.hpp"
#include "host/telemetry/telemetry.hpp"
#include "http/client.hpp"
#include "lib/agents_start.hpp"
#include "lib/context/chunks.hpp"
#include "main/build_config.hpp"
#include "os/files.hpp"
#include "window/main_window.hpp"

namespace run {

bool reads_as_links(const boost::json::value& payload) {
  const auto* links = payload.if_array();
  if (links == nullptr) return false;
  for (const auto& link : *links) {
    const auto* text = link.if_string();
    if (text == nullptr || !boost::urls::parse_absolute_uri(std::string_view(*text))) return false;
  }
  return true;
}

void on_deep_link(const shell::App& app, const boost::json::value& payload) {
  if (reads_as_links(payload)) splash::reveal(app);
}

namespace {

boost::asio::awaitable<void> update_settled(shell::App app) {
  const auto updates = app.try_state<host::updater::Updates>();
  if (!updates) co_return;
  auto settling = updates->startup_settled();
  co_await std::move(settling);
}

// What an installed update leaves to the application before its restart: no terminal, no agent
// process, no open edit session that would hold the exit back.
void after_install(const shell::WeakApp& weak) {
  const auto app = weak.lock();
  if (!app) return;
  if (const auto core = app->try_state<commands::Core>()) {
    core->terminals.close_all();
    if (core->chat) core->chat->sessions().stop_all_blocking();
    if (core->agents) core->agents->stop_all_blocking();
    if (auto session = core->edit_session.lock()) (*session)->reset();
  }
  app->restart();
}

host::updater::UpdatesOptions update_options(const shell::App& app, const Options& options,
                                             const forge::Network& network) {
  host::updater::UpdatesOptions made;
  made.official_identifier = options.updates.official_identifier;
  made.feed = options.updates.feed;
  made.timings = options.updates.timings;
  made.facility.public_key = std::string(app.updater_public_key());
  made.facility.http.extra_ca_file = network.extra_ca_file;
  made.facility.http.connect_to = network.connect_to;
  made.facility.executable = options.updates.executable.empty() ? host::updater::running_executable()
                                                                 : options.updates.executable;
  made.emit = [weak = app.downgrade()](const model::UpdateStatus& status) {
    if (const auto app = weak.lock()) (void)app->emit(host::updater::status_event, model::to_json_value(status));
  };
  made.after_install = [weak = app.downgrade()] { after_install(weak); };
  return made;
}

std::shared_ptr<host::telemetry::Telemetry> open_telemetry(shell::App& app, const std::filesystem::path& data_dir,
                                                           const forge::Network& network) {
  auto telemetry = std::make_shared<host::telemetry::Telemetry>(host::telemetry::Telemetry::open(
      data_dir, app.package_info().version,
      {.endpoint = host::telemetry::endpoint_for(app.context().identifier, build_config::official_identifier,
                                                 build_config::telemetry_endpoint, build_config::telemetry_key),
       .chunks = context::embedded_chunk,
       .extra_ca_file = network.extra_ca_file,
       .connect_to = network.connect_to},
      base::SystemClock::instance()));
  host::telemetry::install(*telemetry);
  telemetry->start(app.runtime());
  app.manage(telemetry);
  return telemetry;
}

// What the change commands report about their git work, handed to the telemetry service.
std::shared_ptr<const commands::TelemetrySink> git_sink(const host::telemetry::Telemetry& telemetry) {
  auto sink = std::make_shared<commands::TelemetrySink>();
  sink->capture = [telemetry](std::string_view event, boost::json::object properties) {
    telemetry.capture(event, properties);
  };
  sink->fault = [](std::string_view kind, std::source_location where) {
    if (const auto known = host::telemetry::fault_kind_named(kind)) host::telemetry::fault(*known, where);
  };
  return sink;
}

}  // namespace

std::expected<void, std::string> setup(shell::App& app, const Options& options) {
  // 1. The data folder, private to the user.
  const auto data_dir = app.folders().data;
  if (data_dir.empty()) return std::unexpected(std::string("the application data folder is not known"));
  if (auto made = os::create_private_dir(data_dir); !made) return std::unexpected(made.error().message());
  // The git layer owns no threads: its file-system work runs on this application's blocking pool
  // from here on. The lease is a state of the application, so it goes after the runtime has stopped
  // and before the runtime itself.
  app.manage(std::make_shared<git::blocking::Lease>(app.runtime()));

  // 2. Telemetry opens here, installs its crash hook once and starts, as a managed state. Its
  //    sender reaches the endpoint as the other clients reach their services (network.json).
  auto network = forge::load_network(app.folders().config);
  auto telemetry = open_telemetry(app, data_dir, network);
  // 3. The shared HTTP client for Core: 20 s a request, redirects never followed; the service
  //    addresses of network.json (normally absent) give its extra certificates and routes.
  auto http_client = std::make_shared<const http::Client>(http::ClientOptions{
      .timeout = std::chrono::seconds(20), .extra_ca_file = network.extra_ca_file, .connect_to = network.connect_to});
  // 4. The update service, a managed state; the splash's hand-over waits for its launch check.
  auto updates = std::make_shared<host::updater::Updates>(
      host::updater::Updates::open(data_dir, app.package_info().version, app.context().identifier, app.runtime(),
                                   update_options(app, options, network)));
  app.manage(updates);
  app.manage(std::make_shared<splash::Launch>(options.timings, update_settled));
  // 5. What an earlier run that died left running of its agents (their markers name them) is ended
  //    before anything could start a new one or show the old runs as interrupted; then the agent
  //    services: instances (an unreadable instances file is set aside), helper processes, session
  //    launches.
  // 6. The engine, repaired before any window exists; then the usage-limit task.
  auto agents = start_agents(app, data_dir, http_client, network.forges);
  // 7. The quota service's own HTTP client, on the same terms as the shared one: 20 s a request,
  //    redirects never followed, network.json's certificates and routes.
  auto quota_client = std::make_shared<const http::Client>(http::ClientOptions{
      .timeout = std::chrono::seconds(20), .extra_ca_file = network.extra_ca_file, .connect_to = network.connect_to});
  // 8. The quota service, its providers where network.json puts them; it asks the agent programs
  //    which account they use with the same probe as the instance commands.
  const std::string version = app.package_info().version;
  auto quota = std::make_shared<const agent::quota::Quota>(agent::quota::Quota::open(
      data_dir, std::move(quota_client), app.runtime(),
      {.probe =
           [version](agent::model::AgentInstance instance) {
             return agent::instances::probe(std::move(instance), {.app_version = version},
                                            base::SystemClock::instance());
           },
       .providers = agent::quota::load_provider_settings(app.folders().config)}));

  // 9. The application state.
  auto core = std::make_shared<commands::Core>(data_dir, commands::launch_paths(options.arguments));
  core->http = std::move(http_client);
  core->forges = std::move(network.forges);
  core->opener = options.opener;
  core->agents = std::move(agents.services);
  core->quota = std::move(quota);
  core->chat = std::move(agents.chat);
  core->telemetry = git_sink(*telemetry);
  app.manage(std::move(core));

  // 10. The main window, hidden until the splash hands over.
  if (auto main = window::build_window(app, options.opener); !main) return std::unexpected(main.error().message());

  // 11. The splash window with its launch timer.
  if (auto shown = splash::build(app); !shown) return std::unexpected(shown.error().message());

  // 12. The update service's launch task.
  host::updater::start(*updates);
  // 13. The quota refresh loop: a pass at once, then 300 s after the end of each; it ends with the
  //     runtime.
  commands::start_quota_refresh_loop(app);

  // 14. Deep links bring the main window forward.
  app.deep_link().listen([app](const boost::json::value& payload) { on_deep_link(app, payload); });
  return {};
}

}  // namespace run
