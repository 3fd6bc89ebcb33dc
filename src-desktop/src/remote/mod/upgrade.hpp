#pragma once

// GET "/api/ws": the opening of a remote WebSocket, checked in this order: a valid opening handshake
// (else a 4xx with a short text), a session cookie (else 401), a live session (else 401), a free
// socket permit taken without waiting (else 429). Then the connection leaves the HTTP server, the
// 101 goes out with the guard's headers, and the session loop (session.hpp) owns the socket, with
// the permit, until it ends. Messages and frames are limited to 16 MiB; no subprotocol is chosen.

#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "http/server/server.hpp"
#include "remote/mod/headers.hpp"
#include "remote/mod/reply.hpp"

namespace remote {

struct Server;

inline constexpr std::size_t message_limit = 16 * 1024 * 1024;

boost::asio::awaitable<Reply> upgrade(const Server& server, const Headers& headers, http::server::Exchange& exchange);

}  // namespace remote
