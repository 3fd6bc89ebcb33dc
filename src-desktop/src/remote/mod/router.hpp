#pragma once

// The route table of the remote server, behind the request guard:
//
//   GET, POST, DELETE "/api/session"   the session routes (auth/routes.hpp)
//   GET "/api/ws"                      the WebSocket upgrade (upgrade.hpp)
//   GET "/api/render/{thread}/{page}"  `render`
//   any other path                     `assets` (the fallback)
//
// Paths match exactly and case-sensitively; a listed path asked with a method it does not list is
// answered 405 with an Allow header. The guard runs first for every request, the 405 answers and
// the fallback included; only the login reads a body, at most 4096 bytes.

#include <cstddef>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/server/server.hpp"
#include "remote/mod/headers.hpp"
#include "remote/mod/reply.hpp"

namespace remote {

struct Server;

inline constexpr std::size_t body_limit = 4096;

// The browser pages' handlers. `path` is the request's path (the target without its query).
boost::asio::awaitable<Reply> render(const Server& server, const Headers& headers, std::string_view path);
Reply assets(const Server& server, std::string_view path);

// The request handler of one running server.
http::server::Handler router(const Server& server);

// The request's headers as the handlers see them.
Headers headers_of(const http::server::Request& request);

}  // namespace remote
