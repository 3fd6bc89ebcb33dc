// The pages of a chat thread's own agent browser as the window sees them: the page list, the port
// behind a page, live views and captures. Each works only on the browser of the thread named and
// never starts one.

#include <utility>

#include "agent/attachments/attachments.hpp"
#include "agent/browser/views.hpp"
#include "agent/error/error.hpp"
#include "agent/services/launcher_state.hpp"
#include "agent/services/session_launcher.hpp"

namespace agent::services {

using boost::asio::awaitable;
using browser_view::ViewError;

namespace {

// How long a page's local server gets to accept a connection, per address.
constexpr auto probe_patience = std::chrono::milliseconds(300);

// Connection failures keep their text as the message; every other kind is reported as an error
// code built from the text.
std::unexpected<AgentError> failed(const ViewError& error) {
  if (error.kind == ViewError::Kind::connection) return agent::fail(error.text);
  return agent::fail(AgentError::code(error.text));
}

}  // namespace

awaitable<std::expected<model::BrowserPages, AgentError>> SessionLauncher::browser_pages(std::string thread_id) const {
  const auto browser = state_->thread_browsers.get(thread_id);
  const auto port = browser ? browser->port() : std::nullopt;
  // No registered browser, or one without a port, is not an error: the answer keeps its default
  // "not running" state and has no pages.
  if (!port) co_return model::BrowserPages{};
  auto listing = browser_view::pages(state_->runtime, *port);
  auto listed = co_await std::move(listing);
  if (!listed) co_return failed(listed.error());
  model::BrowserPages answer{.running = true};
  // One probe after another: a page whose local server is gone is left out.
  for (auto& page : *listed) {
    // A page with no local-server addresses is kept without probing.
    auto addresses = browser_view::local_server(page.url);
    bool served = addresses.empty();
    if (!served) {
      // Each probe may wait up to 300 ms per address and pages are probed in turn, so the total
      // wait grows with the number of pages and addresses.
      auto probing = browser_view::accepts_connections(std::move(addresses), probe_patience);
      served = co_await std::move(probing);
    }
    if (served) answer.pages.push_back(std::move(page));
  }
  co_return answer;
}

awaitable<std::expected<std::uint16_t, AgentError>> SessionLauncher::page_port(std::string thread_id,
                                                                               std::string page_id) const {
  const auto browser = state_->thread_browsers.get(thread_id);
  const auto port = browser ? browser->port() : std::nullopt;
  if (!port) co_return failed(ViewError::of(ViewError::Kind::page_closed));
  // The page list is read afresh on every call, so a page closed since the last listing is
  // reported as closed.
  auto listing = browser_view::pages(state_->runtime, *port);
  auto listed = co_await std::move(listing);
  if (!listed) co_return failed(listed.error());
  for (const auto& page : *listed)
    if (page.id == page_id) co_return *port;
  co_return failed(ViewError::of(ViewError::Kind::page_closed));
}

awaitable<std::expected<std::string, AgentError>> SessionLauncher::open_browser_view(std::string thread_id,
                                                                                    std::string page_id,
                                                                                    bool expanded) const {
  // The page must still be listed before a view is opened on its browser's port.
  auto finding = page_port(thread_id, page_id);
  auto port = co_await std::move(finding);
  if (!port) co_return std::unexpected(std::move(port.error()));
  // The thread id is passed to the views registry along with the view, as reads and closes also
  // name the thread.
  auto opened = state_->views.open(std::move(thread_id), *port, std::move(page_id), expanded);
  if (!opened) co_return failed(opened.error());
  co_return std::move(*opened);
}

std::expected<model::BrowserViewFrame, AgentError> SessionLauncher::read_browser_view(std::string_view thread_id,
                                                                                      std::string_view view_id,
                                                                                      std::uint64_t after) const {
  // Reading and closing go straight to the views registry, without checking that the thread's
  // browser still runs.
  auto frame = state_->views.read(thread_id, view_id, after);
  if (!frame) return failed(frame.error());
  return std::move(*frame);
}

void SessionLauncher::close_browser_view(std::string_view thread_id, std::string_view view_id) const {
  state_->views.close(thread_id, view_id);
}

awaitable<std::expected<model::BrowserCapture, AgentError>> SessionLauncher::capture_browser_page(
    std::string thread_id, std::string page_id) const {
  auto finding = page_port(thread_id, page_id);
  auto port = co_await std::move(finding);
  if (!port) co_return std::unexpected(std::move(port.error()));
  // Captures go into the thread's artifacts folder under "agent" in the data folder; when that
  // folder cannot be had, the error is the capture-failed kind.
  const auto folder = attachments::artifact_dir(state_->data_dir / "agent", thread_id);
  if (!folder) co_return failed(ViewError::of(ViewError::Kind::capture_failed));
  auto capturing = browser_view::capture_page(*port, std::move(page_id), *folder);
  auto captured = co_await std::move(capturing);
  if (!captured) co_return failed(captured.error());
  co_return std::move(*captured);
}

}  // namespace agent::services
