/*
 * Handles the front end's browser commands. Each body takes the shared agent services handle from
 * Core, calls the launcher or the services, and answers the browser's status, turning any failure
 * into its message text. declare binds each body to its command name and argument names.
 */
#include "commands/agents/browser.hpp"

#include <memory>
#include <utility>

#include "agent/services/agent_services.hpp"
#include "commands/agents/instances.hpp"
#include "commands/core.hpp"
#include "commands/declare.hpp"

namespace commands {

namespace asio = boost::asio;
using agent::model::AgentBrowserStatus;
using Answer = std::expected<AgentBrowserStatus, std::string>;

namespace {

// The services' handle, which the body keeps across its waits.
std::expected<std::shared_ptr<const agent::services::AgentServices>, std::string> take_agents(const Core& core) {
  if (!core.agents) return std::unexpected(std::string(agents_not_started_text));
  // The shared pointer itself is returned, so the services stay alive in the caller's frame across
  // its waits.
  return core.agents;
}

}  // namespace

asio::awaitable<Answer> get_agent_browser(const Core& core) {
  auto agents = take_agents(core);
  if (!agents) co_return std::unexpected(std::move(agents.error()));
  auto status = co_await (*agents)->launcher.browser_status();
  co_return status;
}

asio::awaitable<Answer> save_agent_browser(const Core& core, agent::model::AgentBrowserSettings settings) {
  auto agents = take_agents(core);
  if (!agents) co_return std::unexpected(std::move(agents.error()));
  // A save that fails answers its message, and the status is not read. After a successful save,
  // the status is read afresh from the launcher.
  if (auto saved = (*agents)->save_browser(std::move(settings)); !saved)
    co_return std::unexpected(saved.error().message());
  auto status = co_await (*agents)->launcher.browser_status();
  co_return status;
}

asio::awaitable<Answer> start_agent_browser(const Core& core) {
  auto agents = take_agents(core);
  if (!agents) co_return std::unexpected(std::move(agents.error()));
  auto started = co_await (*agents)->start_browser();
  if (!started) co_return std::unexpected(started.error().message());
  co_return std::move(*started);
}

asio::awaitable<Answer> stop_agent_browser(const Core& core) {
  auto agents = take_agents(core);
  if (!agents) co_return std::unexpected(std::move(agents.error()));
  // Stopping answers the status and has no failure of its own.
  auto status = co_await (*agents)->stop_browser();
  co_return status;
}

void register_agents_browser(Router& router) {
  declare<&get_agent_browser>(router, "get_agent_browser");
  // "settings" names the argument that fills the settings parameter.
  declare<&save_agent_browser>(router, "save_agent_browser", "settings");
  declare<&start_agent_browser>(router, "start_agent_browser");
  declare<&stop_agent_browser>(router, "stop_agent_browser");
}

}  // namespace commands
