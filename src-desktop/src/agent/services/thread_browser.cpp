// The agent browsers as the agent services report them: the status of the application's browser
// with the chat browsers taken into account, and starting and stopping the application's browser.

#include "agent/error/error.hpp"
#include "agent/services/agent_services.hpp"
#include "agent/services/launcher_state.hpp"
#include "agent/services/session_launcher.hpp"

namespace agent::services {

using boost::asio::awaitable;

awaitable<model::AgentBrowserStatus> SessionLauncher::browser_status() const {
  auto status = co_await state_->app_browser.status();
  auto chat_port = co_await state_->thread_browsers.any_port();
  if (chat_port) {
    status.phase = model::AgentBrowserPhase::running;
    status.port = chat_port;
  }
  co_return status;
}

std::expected<void, AgentError> AgentServices::save_browser(model::AgentBrowserSettings settings) const {
  auto saved = browser.save(std::move(settings));
  if (!saved) return agent::fail(saved.error().message());
  return {};
}

awaitable<std::expected<model::AgentBrowserStatus, AgentError>> AgentServices::start_browser() const {
  auto started = co_await browser.ensure();
  if (!started) co_return agent::fail(started.error().message());
  auto status = co_await browser.status();
  co_return status;
}

awaitable<model::AgentBrowserStatus> AgentServices::stop_browser() const {
  views.close_all();
  co_await thread_browsers.stop_all();
  co_await browser.stop();
  auto status = co_await browser.status();
  co_return status;
}

}  // namespace agent::services
