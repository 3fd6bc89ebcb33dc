#pragma once

// The front end's agent browser commands: its status, its settings, and starting and stopping it.
// Each answers the browser's status; only saving (a relative path) and starting (no browser
// program, missing tools, a start that failed) can fail, with the browser's own text.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent/model/browser.hpp"
#include "commands/router.hpp"

namespace commands {

struct Core;

// The application browser's status, running while any chat browser answers.
boost::asio::awaitable<std::expected<agent::model::AgentBrowserStatus, std::string>> get_agent_browser(
    const Core& core);
// Stores the settings, then the status as above; no browser starts or stops.
boost::asio::awaitable<std::expected<agent::model::AgentBrowserStatus, std::string>> save_agent_browser(
    const Core& core, agent::model::AgentBrowserSettings settings);
// Starts the application's browser unless it answers, and answers its status.
boost::asio::awaitable<std::expected<agent::model::AgentBrowserStatus, std::string>> start_agent_browser(
    const Core& core);
// Ends every page view and chat browser, then the application's browser; answers its status.
boost::asio::awaitable<std::expected<agent::model::AgentBrowserStatus, std::string>> stop_agent_browser(
    const Core& core);

void register_agents_browser(Router& router);

}  // namespace commands
