/*
 * Handles the front end's commands for a chat's browser pages and views. The async bodies first
 * confirm through chat_thread that the thread belongs to a live chat. They then call the launcher
 * on the services handle and turn its AgentError into message text. Reading and closing a view are
 * synchronous and go to the launcher without that check. declare binds each body to its command
 * name and argument names.
 */
#include "commands/agents/browser_views.hpp"

#include <memory>
#include <utility>

#include "agent/services/agent_services.hpp"
#include "commands/agents/instances.hpp"
#include "commands/chat/frame.hpp"
#include "commands/core.hpp"
#include "commands/declare.hpp"

namespace commands {

namespace asio = boost::asio;
using agent::services::AgentServices;

namespace {

// The failure as its text: the sentence, or the code itself.
template <class T>
std::expected<T, std::string> texted(std::expected<T, agent::AgentError> outcome) {
  if (!outcome) return std::unexpected(outcome.error().message());
  return std::move(*outcome);
}

// The services' handle, which the body keeps across its waits, once the thread is known to be a
// live chat's.
asio::awaitable<std::expected<std::shared_ptr<const AgentServices>, std::string>> agents_for_thread(
    const Core& core, std::string thread_id) {
  if (!core.agents) co_return std::unexpected(std::string(agents_not_started_text));
  // The handle is copied before the wait, so it belongs to this coroutine while chat_thread
  // resolves.
  std::shared_ptr<const AgentServices> agents = core.agents;
  auto resolving = chat_thread(core, std::move(thread_id));
  auto place = co_await std::move(resolving);
  // Only the resolution's success matters here; the place is discarded and the handle is answered.
  if (!place) co_return std::unexpected(std::move(place.error()));
  co_return agents;
}

}  // namespace

asio::awaitable<std::expected<agent::model::BrowserPages, std::string>> agent_browser_pages(const Core& core,
                                                                                          std::string thread_id) {
  // thread_id is passed as a copy because the launcher call below still needs it.
  auto finding = agents_for_thread(core, thread_id);
  auto agents = co_await std::move(finding);
  if (!agents) co_return std::unexpected(std::move(agents.error()));
  auto listed = co_await (*agents)->launcher.browser_pages(std::move(thread_id));
  co_return texted(std::move(listed));
}

asio::awaitable<std::expected<std::string, std::string>> open_browser_view(const Core& core, std::string thread_id,
                                                                           std::string page_id, bool expanded) {
  auto finding = agents_for_thread(core, thread_id);
  auto agents = co_await std::move(finding);
  if (!agents) co_return std::unexpected(std::move(agents.error()));
  // The launcher answers a string on success, and texted turns its failure into text as well.
  auto opened = co_await (*agents)->launcher.open_browser_view(std::move(thread_id), std::move(page_id), expanded);
  co_return texted(std::move(opened));
}

std::expected<agent::model::BrowserViewFrame, std::string> read_browser_view(const Core& core, std::string thread_id,
                                                                             std::string view_id,
                                                                             std::uint64_t after) {
  // There is no thread check and no wait here. The thread, the view and the "after" value are
  // passed as they are, and the read fails only with the launcher's text or the not-started text.
  if (!core.agents) return std::unexpected(std::string(agents_not_started_text));
  return texted(core.agents->launcher.read_browser_view(thread_id, view_id, after));
}

void close_browser_view(const Core& core, std::string thread_id, std::string view_id) {
  // Closing answers nothing and does nothing when the services have not started.
  if (core.agents) core.agents->launcher.close_browser_view(thread_id, view_id);
}

asio::awaitable<std::expected<agent::model::BrowserCapture, std::string>> capture_browser_page(
    const Core& core, std::string thread_id, std::string page_id) {
  auto finding = agents_for_thread(core, thread_id);
  auto agents = co_await std::move(finding);
  if (!agents) co_return std::unexpected(std::move(agents.error()));
  auto captured = co_await (*agents)->launcher.capture_browser_page(std::move(thread_id), std::move(page_id));
  co_return texted(std::move(captured));
}

void register_agents_browser_views(Router& router) {
  declare<&agent_browser_pages>(router, "agent_browser_pages", "threadId");
  declare<&open_browser_view>(router, "open_browser_view", "threadId", "pageId", "expanded");
  // The names follow the order of the body's parameters after Core: threadId, viewId, after.
  declare<&read_browser_view>(router, "read_browser_view", "threadId", "viewId", "after");
  declare<&close_browser_view>(router, "close_browser_view", "threadId", "viewId");
  declare<&capture_browser_page>(router, "capture_browser_page", "threadId", "pageId");
}

}  // namespace commands
