#pragma once

// A connection a handler took out of the HTTP server (a WebSocket upgrade): its socket and the
// request that was read on it. Included only by the code that goes on speaking on the socket.

#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "http/server/server.hpp"

namespace http::server {

struct Detached {
  boost::asio::ip::tcp::socket socket;
  Request request;
  std::string unread;  // bytes that arrived after the request head
};

}  // namespace http::server
