#pragma once

// The session loop of one open remote WebSocket: the only writer to its socket. It sends
// {"protocol":1,"type":"ready"} first, then reads the browser's frames, and ends (with one close
// frame without code or reason) when the browser closes or errs, sends a binary frame, or when the
// gate's generation changes and the session key is no longer valid: so a rotation, a stop or the
// session's logout closes the socket.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace remote {

struct Server;
struct Socket;  // socket.hpp

// Returns when the session has ended and the socket is closed.
boost::asio::awaitable<void> serve_socket(Server server, std::string key, std::unique_ptr<Socket> socket);

}  // namespace remote
