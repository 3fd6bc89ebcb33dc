/*
 * Serves the facade's agent needs from the agent services: the instance list from the registry,
 * names from the drafts, and the thread browser and links from the session launcher.
 */
#include "agent/engine/host/services_chat_agents.hpp"

#include <boost/json/value.hpp>

#include <functional>
#include <utility>

#include "agent/names/call.hpp"

namespace agent::engine::host {

std::vector<model::AgentInstance> ServicesChatAgents::instances() const { return registry_.instances(); }

boost::asio::awaitable<std::optional<std::string>> ServicesChatAgents::name(names::Kind kind, std::string message) const {
  // The drafts hand back a JSON object; it is wrapped as a value because names::read_answer takes
  // one.
  std::function<std::optional<std::string>(const boost::json::object&)> reader =
      [kind](const boost::json::object& answer) { return names::read_answer(kind, boost::json::value(answer)); };
  auto drafting = drafts_.draft<std::string>(names::call(kind, message), std::nullopt, std::nullopt, std::move(reader));
  std::optional<std::string> name = co_await std::move(drafting);
  co_return name;
}

boost::asio::awaitable<void> ServicesChatAgents::stop_thread_browser(std::string thread_id) const {
  auto stopping = launcher_.stop_thread_browser(std::move(thread_id));
  co_await std::move(stopping);
}

void ServicesChatAgents::offer_thread_links(std::shared_ptr<links::ThreadLinks> links) const {
  // exchange sets the flag and returns its old value in one step, so even two offers racing let
  // only one reach the launcher.
  if (links_set_.exchange(true)) return;
  launcher_.set_thread_links(std::move(links));
}

}  // namespace agent::engine::host
