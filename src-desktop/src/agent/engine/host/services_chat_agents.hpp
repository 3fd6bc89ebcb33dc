#pragma once

// The agent services as the chat facade sees them. Naming asks the drafts with the naming request
// of the kind, trying their models in turn, and reads the cleaned name from the first answer that
// has one.
//
// The links slot of the session launcher takes whatever it is given; this adapter passes on only
// the first offer, so that the engine that opened first keeps serving the links server.

#include <atomic>

#include "agent/engine/host/chat_agents.hpp"
#include "agent/services/drafts.hpp"
#include "agent/services/instance_registry.hpp"
#include "agent/services/session_launcher.hpp"

namespace agent::engine::host {

class ServicesChatAgents final : public ChatAgents {
 public:
  ServicesChatAgents(services::InstanceRegistry registry, services::SessionLauncher launcher, services::Drafts drafts)
      : registry_(std::move(registry)), launcher_(std::move(launcher)), drafts_(std::move(drafts)) {}

  std::vector<model::AgentInstance> instances() const override;
  boost::asio::awaitable<std::optional<std::string>> name(names::Kind kind, std::string message) const override;
  boost::asio::awaitable<void> stop_thread_browser(std::string thread_id) const override;
  void offer_thread_links(std::shared_ptr<links::ThreadLinks> links) const override;

 private:
  services::InstanceRegistry registry_;
  services::SessionLauncher launcher_;
  services::Drafts drafts_;
  mutable std::atomic<bool> links_set_{false};
};

}  // namespace agent::engine::host
