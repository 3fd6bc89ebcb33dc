#pragma once

// The remote command routing: a remote browser's call (its arguments, its connection and the
// command name) run as the desktop runs that command, answered with the desktop's answer value.
//
//   auto answering = remote::commands::dispatch(std::move(call.args), connection, std::move(call.command));
//   shell::Answer answer = co_await std::move(answering);
//   // success: "data"; failure: "error" (a message string, or a typed error's JSON value)
//
// One routed call: arguments that are neither an object nor null are refused ("Arguments must be
// an object.") before the name is looked at; a name that is not routed, compared byte for byte, is
// refused ("This command is not available through remote access."); otherwise the command's own
// declaration reads the arguments in the remote form (the first that cannot be read answers
// "Invalid argument: " and its key, and nothing runs) and runs its body. The routing keeps nothing
// between calls and never waits itself: a synchronous command runs on the blocking pool, an
// asynchronous one in the awaiting task.
//
// The routed commands share the desktop's handlers, built from the same declarations; the routing
// answers three itself: remote_probe ({"protocol":1}), close_repository (null, closing nothing: a
// browser never closes a repository for the desktop) and take_launch_repositories (the paths of
// the repositories open now; the desktop's launch paths stay for the desktop).

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "agent/engine/policy/caller.hpp"
#include "remote/mod/connection.hpp"
#include "shell/invoke.hpp"

namespace remote::commands {

inline constexpr std::string_view arguments_not_object_text = "Arguments must be an object.";
inline constexpr std::string_view not_available_text = "This command is not available through remote access.";

// The call as `caller` sent it (tests route as other callers; the session uses dispatch).
boost::asio::awaitable<shell::Answer> route(boost::json::value args, Connection connection, std::string command,
                                            agent::engine::policy::Caller caller);

// A remote browser's call: route() with the remote caller.
boost::asio::awaitable<shell::Answer> dispatch(boost::json::value args, Connection connection, std::string command);

// Whether a handler answers `command` remotely.
bool routed(std::string_view command);

// The release a Connection is made with: ends the subscription in the chat engine of the
// application's state (nothing while none is managed).
void release_subscription(const shell::App& app, const std::string& thread_id, std::uint64_t subscription);

}  // namespace remote::commands
