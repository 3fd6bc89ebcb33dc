#pragma once

// What the chat facade needs of the agent services: the configured agent instances (to know an
// instance's harness), a one-shot naming request for a title or a branch name, stopping a thread's
// agent browser, and the slot in which the engine leaves its pull-request links for the links
// server. The application gives the facade the agent services behind this interface
// (services_chat_agents.hpp); tests give a stand-in.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/model/instance.hpp"
#include "agent/names/rules.hpp"

namespace agent::links {
class ThreadLinks;
}

namespace agent::engine::host {

class ChatAgents {
 public:
  virtual ~ChatAgents() = default;

  // Every configured instance, read fresh on each call.
  virtual std::vector<model::AgentInstance> instances() const = 0;

  // A name of the kind for the user's message, written by an agent: the services choose the agent
  // instance and the models to try (one at a time, none once they are shutting down) and answer the
  // first cleaned name read from an answer; nothing when no model gave one.
  virtual boost::asio::awaitable<std::optional<std::string>> name(names::Kind kind, std::string message) const = 0;

  // Stops the thread's agent browser if one runs; never fails.
  virtual boost::asio::awaitable<void> stop_thread_browser(std::string thread_id) const = 0;

  // Offers the links server its way to the threads' pull-request links. The slot is set once per
  // process: a later offer is dropped and the first stays.
  virtual void offer_thread_links(std::shared_ptr<links::ThreadLinks> links) const = 0;
};

}  // namespace agent::engine::host
