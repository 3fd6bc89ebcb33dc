/*
 * Builds a router once that holds only the routed names, then runs each remote call through it.
 * route() checks the type of the arguments, then the name, then fills an invocation from the
 * connection and awaits the handler.
 */
#include "remote/commands/route.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "commands/answer.hpp"
#include "commands/chat/links.hpp"
#include "commands/chat/threads.hpp"
#include "commands/core.hpp"
#include "commands/register.hpp"
#include "commands/router.hpp"
#include "remote/commands/frame.hpp"
#include "remote/commands/names.hpp"

namespace remote::commands {

namespace {

using agent::engine::policy::Caller;

// The routed names' handlers: the routing's own, the remote-only declarations, and for every other
// routed name the handler the desktop's declaration registers.
std::unique_ptr<const ::commands::Router> build_router() {
  ::commands::Router desktop;
  ::commands::register_all(desktop);
  auto remote = std::make_unique<::commands::Router>(remote_only_names);
  register_frame(*remote);
  ::commands::register_chat_remote_links(*remote);
  // Names already registered here keep their remote handler: the routing's own three and any that
  // register_chat_remote_links added. Every other routed name takes the handler of the desktop
  // router.
  for (std::string_view name : routed_names)
    if (!remote->registered(name)) remote->share(desktop, name);
  return remote;
}

const ::commands::Router& router() {
  // As a function-local static it is built on first use, with initialization that C++ makes
  // thread-safe, and it lives for the rest of the program.
  static const std::unique_ptr<const ::commands::Router> built = build_router();
  return *built;
}

}  // namespace

bool routed(std::string_view command) { return router().registered(command); }

boost::asio::awaitable<shell::Answer> route(boost::json::value args, Connection connection, std::string command,
                                            Caller caller) {
  // Null reads as an object without members.
  if (!args.is_null() && !args.is_object()) co_return ::commands::fail(arguments_not_object_text);
  const ::commands::Router& routes = router();
  if (!routes.registered(command)) co_return ::commands::fail(not_available_text);

  shell::Invocation invocation;
  invocation.command = std::move(command);
  invocation.body = std::move(args);
  // No window of this application sent it.
  invocation.window.clear();
  // A channel argument becomes a channel of this connection.
  invocation.channels = connection.channel_sink();
  invocation.channels_open = connection.channel_open();
  auto running = routes.run(connection.app(), invocation, caller, &connection);
  std::optional<shell::Answer> answer = co_await std::move(running);
  // An empty result from run() gets the same refusal as an unknown name.
  if (!answer) co_return ::commands::fail(not_available_text);
  co_return std::move(*answer);
}

boost::asio::awaitable<shell::Answer> dispatch(boost::json::value args, Connection connection, std::string command) {
  auto routing = route(std::move(args), std::move(connection), std::move(command), Caller::Remote);
  shell::Answer answer = co_await std::move(routing);
  co_return answer;
}

void release_subscription(const shell::App& app, const std::string& thread_id, std::uint64_t subscription) {
  if (auto core = app.try_state<::commands::Core>()) ::commands::close_chat_subscription(*core, thread_id, subscription);
}

}  // namespace remote::commands
