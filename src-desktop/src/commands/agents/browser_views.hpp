#pragma once

// The front end's commands on the pages of a chat thread's own agent browser: list them, watch one
// live (open a view, read its newest frame again and again, close it) and capture one as a PNG in
// the thread's artifacts. They work only on the browser of the thread named and never start one.
//
// Failures are one text: the chat's sentence for a thread that does not resolve, a connection's
// sentence, or a lower-case code the front end words itself ("browser_page_closed",
// "browser_view_closed", "browser_view_unavailable", "browser_capture_failed"). Reading and closing
// a view run at once on the main thread and wait on nothing.

#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent/model/browser.hpp"
#include "commands/router.hpp"

namespace commands {

struct Core;

// "running" false and no pages when the thread's browser does not run.
boost::asio::awaitable<std::expected<agent::model::BrowserPages, std::string>> agent_browser_pages(
    const Core& core, std::string thread_id);
// A live view of the page (the larger picture when `expanded`): its id. The thread's earlier view
// goes.
boost::asio::awaitable<std::expected<std::string, std::string>> open_browser_view(const Core& core,
                                                                                  std::string thread_id,
                                                                                  std::string page_id,
                                                                                  bool expanded);
// The view's frame; its picture only when its sequence is not `after`.
std::expected<agent::model::BrowserViewFrame, std::string> read_browser_view(const Core& core, std::string thread_id,
                                                                             std::string view_id,
                                                                             std::uint64_t after);
// Ends the thread's view; nothing for a view that is not there or another thread's.
void close_browser_view(const Core& core, std::string thread_id, std::string view_id);
// A full-page PNG of the page saved in the thread's artifacts: its path and data.
boost::asio::awaitable<std::expected<agent::model::BrowserCapture, std::string>> capture_browser_page(
    const Core& core, std::string thread_id, std::string page_id);

void register_agents_browser_views(Router& router);

}  // namespace commands
