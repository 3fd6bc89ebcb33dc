#pragma once

// The command router: hands each call of the front end to the handler registered under its name.
// Synchronous handlers run at once on the thread that delivered the call (the main thread) and
// answer before the router returns; asynchronous ones run as one task each on the application's
// async runtime and answer when they finish. A handler's outcome is the call's answer; an
// exception that escapes a handler is answered as an error and never ends the process.
//
//   auto router = std::make_shared<commands::Router>();
//   commands::register_all(*router);
//   router->add_sync("launch_ready", [](commands::Context& ctx) { ...; return commands::ok(); });
//   builder.invoke_handler(window::app_pages_only(commands::handler(router)));
//
// Names must be in the command table (commands/table.hpp) with the mode they are registered with;
// anything else is a programming fault and throws std::logic_error at start-up. A table name whose
// handler is not registered is answered like an unknown name: the router reports false and the
// shell answers "Command {} not found".
//
// A second router (remote access) is a Router of its own that takes over the handlers of the
// desktop's for the names it offers (share), registers what only it has (names outside the table
// come in with its constructor), and awaits each call itself (run) instead of answering through
// the shell.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "commands/context.hpp"
#include "commands/table.hpp"
#include "shell/invoke.hpp"

namespace commands {

using SyncHandler = std::function<shell::Answer(Context& ctx)>;
using AsyncHandler = std::function<boost::asio::awaitable<shell::Answer>(Context& ctx)>;

class Router {
 public:
  Router() = default;
  // A router that also takes the names of `more` (commands that only it offers; `more` must
  // outlive it).
  explicit Router(std::span<const CommandEntry> more) : more_(more) {}
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  void add_sync(std::string_view name, SyncHandler handler);
  void add_async(std::string_view name, AsyncHandler handler);
  // Registers the very handler that `from` has under `name` (std::logic_error when it has none).
  void share(const Router& from, std::string_view name);

  // Whether a handler is registered under exactly this name.
  bool registered(std::string_view name) const;

  // Takes the call when a handler is registered under its name (true), else leaves it untouched
  // (false). Asynchronous calls are moved out of `invocation` into their task. `caller` says who
  // sent it: the desktop window, unless another router (remote access) hands the call on.
  bool dispatch(const shell::App& app, shell::Invocation& invocation,
                agent::engine::policy::Caller caller = agent::engine::policy::Caller::Window) const;

  // Runs the call to its end in the awaiting task and answers its outcome; nothing when no handler
  // is registered under its name. A synchronous handler runs on the blocking pool (never on the
  // awaiting task's worker), an asynchronous one in the awaiting task. The invocation's resolver is
  // not used. `connection` is the remote browser's that sent the call, if one did.
  boost::asio::awaitable<std::optional<shell::Answer>> run(const shell::App& app, shell::Invocation& invocation,
                                                           agent::engine::policy::Caller caller,
                                                           const remote::Connection* connection) const;

 private:
  struct Entry {
    std::shared_ptr<const SyncHandler> sync;
    std::shared_ptr<const AsyncHandler> async;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
  };

  void add(std::string_view name, Mode mode, Entry entry);

  std::span<const CommandEntry> more_;
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
};

// The router as the shell's invocation handler. Register every handler before the first call.
std::function<bool(shell::App& app, shell::Invocation& invocation)> handler(std::shared_ptr<const Router> router);

}  // namespace commands
