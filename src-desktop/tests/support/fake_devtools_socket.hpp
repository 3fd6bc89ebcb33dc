#pragma once

// The insides of the fake DevTools peer's connections, shared by its server (fake_devtools.cpp),
// its handshake (fake_devtools_accept.cpp) and its socket loops (fake_devtools_socket.cpp), which
// are compiled apart to keep each unit's Beast operations few.

#include <cstddef>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/error_code.hpp>

#include "support/fake_devtools.hpp"

namespace test_support::devtools {

struct Outgoing {
  DevtoolsOut out;
  std::shared_ptr<std::promise<void>> written;  // set once this one is out (the last of a send)
};

using Outbox = boost::asio::experimental::channel<void(boost::system::error_code, Outgoing)>;

struct Session {
  explicit Session(boost::asio::ip::tcp::socket socket)
      : ws(std::move(socket)), outbox(ws.get_executor(), std::numeric_limits<std::size_t>::max()) {}
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket, false> ws;
  Outbox outbox;
};

// Reads the opening request and answers it: with `refuse_status` when that is not 0, else by
// accepting the WebSocket. True when the connection is open.
boost::asio::awaitable<bool> accept_websocket(Session& session, unsigned refuse_status);

// Reads messages until the connection ends, handing each text over; then says whether the end
// was a close message from the client, and closes the outbox.
boost::asio::awaitable<void> read_texts(std::shared_ptr<Session> session, std::function<void(std::string)> on_text,
                                        std::function<void(bool close_received)> on_end);

// Sends what the outbox holds, in order, until it is closed or a send fails.
boost::asio::awaitable<void> write_outbox(std::shared_ptr<Session> session);

}  // namespace test_support::devtools
