// The agent browsers as the agent services report them: the status of the application's browser
// with the chat browsers taken into account, and the port behind a page of a thread's browser.

#include <boost/json/parse.hpp>

#include <chrono>

#include "agent/error/error.hpp"
#include "agent/services/agent_services.hpp"
#include "agent/services/launcher_state.hpp"
#include "agent/services/page_views.hpp"
#include "agent/services/session_launcher.hpp"
#include "http/client.hpp"
#include "runtime/runtime.hpp"

namespace agent::services {

using boost::asio::awaitable;

namespace {

constexpr std::string_view page_closed = "browser_page_closed";
constexpr std::string_view view_unavailable = "browser_view_unavailable";
constexpr auto page_list_timeout = std::chrono::seconds(3);

// The ids of the browser's web pages (type "page", an http or https address); nothing when the
// list cannot be read.
std::optional<std::vector<std::string>> page_ids(std::uint16_t port) {
  http::Request request{.url = "http://127.0.0.1:" + std::to_string(port) + "/json/list",
                        .timeout = page_list_timeout};
  auto answer = http::Client().send(request);
  if (!answer || answer->status < 200 || answer->status > 299) return std::nullopt;
  boost::system::error_code ec;
  const auto list = boost::json::parse(answer->body, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> ids;
  if (!list.is_array()) return ids;
  for (const auto& element : list.as_array()) {
    const auto* object = element.if_object();
    if (!object) continue;
    const auto* type = object->if_contains("type");
    const auto* id = object->if_contains("id");
    const auto* url = object->if_contains("url");
    if (!type || !id || !url || !type->is_string() || !id->is_string() || !url->is_string()) continue;
    const std::string_view address = url->as_string();
    if (type->as_string() != "page" || !(address.starts_with("http://") || address.starts_with("https://"))) continue;
    ids.emplace_back(id->as_string());
  }
  return ids;
}

}  // namespace

awaitable<std::expected<std::uint16_t, AgentError>> SessionLauncher::page_port(std::string thread_id,
                                                                               std::string page_id) const {
  auto browser = state_->thread_browsers.get(thread_id);
  const auto port = browser ? browser->port() : std::nullopt;
  if (!port) co_return agent::fail(AgentError::code(page_closed));
  auto job = [port = *port] { return page_ids(port); };
  auto op = state_->runtime.spawn_blocking(std::move(job));
  auto listed = co_await std::move(op);
  if (!listed || !*listed) co_return agent::fail(AgentError::code(view_unavailable));
  for (const auto& id : **listed)
    if (id == page_id) co_return *port;
  co_return agent::fail(AgentError::code(page_closed));
}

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
  close_all_page_views();
  co_await thread_browsers.stop_all();
  co_await browser.stop();
  auto status = co_await browser.status();
  co_return status;
}

}  // namespace agent::services
