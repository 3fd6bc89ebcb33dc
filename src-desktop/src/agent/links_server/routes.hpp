#pragma once

// The work of each route of the links server, after the frame has accepted the body and the token
// has named the calling session. Each answers a status and a body; refusals are `failure`s.

#include <boost/asio/awaitable.hpp>

#include "agent/links_server/bodies.hpp"
#include "agent/links_server/reply.hpp"

namespace agent::links_server {

inline constexpr std::string_view no_engine_text = "No chat engine keeps pull requests.";

// Pull-request links of the session's thread (POST "/link", POST "/unlink", GET "/list").
boost::asio::awaitable<Reply> link(const Context& context, Session session, LinkBody body);
boost::asio::awaitable<Reply> unlink(const Context& context, Session session, UnlinkBody body);
boost::asio::awaitable<Reply> list(const Context& context, Session session);

// HTML pages (POST "/html/preview", POST "/html/render").
boost::asio::awaitable<Reply> preview(const Context& context, Session session, PreviewBody body);
boost::asio::awaitable<Reply> render(const Context& context, Session session, RenderBody body);

// Simulators (GET "/device/list", POST "/device/open", "/device/screenshot", "/device/close").
boost::asio::awaitable<Reply> device_list(const Context& context, Session session);
boost::asio::awaitable<Reply> device_open(const Context& context, Session session, DeviceBody body);
boost::asio::awaitable<Reply> device_screenshot(const Context& context, Session session, DeviceBody body);
boost::asio::awaitable<Reply> device_close(const Context& context, Session session, DeviceBody body);

}  // namespace agent::links_server
