#pragma once

// One command call of a remote browser, as one text frame carries it:
//   {"id": 7, "command": "get_status", "args": {"path": "/r"}}   or   [7, "get_status", {"path": "/r"}]
// "id" (an unsigned 64-bit integer) and "command" (a string) are required, "args" may be left out
// (null); no other key and no key twice. Anything else is malformed, and a malformed call ends its
// session without an answer: the reader's message is never sent.
//
// What a call runs, and how a thread subscription ends, live above this library (the remote
// router, the chat engine): the assembly hands them in as functions.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "remote/mod/connection.hpp"
#include "shell/invoke.hpp"

namespace remote {

struct Call {
  std::uint64_t id = 0;
  std::string command;
  boost::json::value args;
};

std::optional<Call> read_call(std::string_view text);

// Runs one call for the browser of `connection` and answers it (the remote router's dispatch).
using RouteCall = std::function<boost::asio::awaitable<shell::Answer>(boost::json::value args, Connection connection,
                                                                     std::string command)>;

}  // namespace remote
