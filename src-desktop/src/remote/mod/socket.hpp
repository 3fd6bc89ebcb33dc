#pragma once

// The open WebSocket of one remote browser, as the session loop owns it. Its executor is a strand
// of the async runtime: every operation on the stream runs there. Only the upgrade and the session
// loop include this header.

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace remote {

struct Socket {
  boost::beast::websocket::stream<boost::beast::tcp_stream> stream;
};

}  // namespace remote
