/*
 * Keeps a Router's map from names to handlers and runs calls through it. Registration checks each
 * name against the command table, then against the router's extra entries, and requires the mode
 * listed there. Handlers are held through shared pointers, so share gives a second router the very
 * same handler and a running task keeps its handler alive. dispatch answers through the
 * invocation's resolver, while run returns the answer to its awaiting task; on every path an
 * exception that escapes becomes a fault answer.
 */
#include "commands/router.hpp"

#include "base/fault.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "commands/answer.hpp"
#include "os/log.hpp"

namespace commands {
namespace {

// The answer to a handler that ended by an exception. Only the command's name reaches the log:
// the exception's text may carry argument values.
shell::Answer fault(const std::string& command, std::string_view what) {
  // The log line names only the command; the exception text goes to the fault report and into the
  // answer's message.
  os::logger("commands::router")->error("the handler of command {} ended by an exception", command);
  base::report_fault(what);
  return fail(fmt::format("command {} failed: {}", command, what));
}

template <class Run>
shell::Answer guarded(const std::string& command, Run run) {
  try {
    return run();
  } catch (const std::exception& e) {
    return fault(command, e.what());
  } catch (...) {
    return fault(command, "unknown exception");
  }
}

// The handler pointer and the invocation are taken by value, so both outlive the dispatch that
// spawned the task. The Context is built inside the try, so a throw from its construction is
// answered too.
boost::asio::awaitable<void> run_async(std::shared_ptr<const AsyncHandler> handler, shell::App app,
                                       shell::Invocation invocation, agent::engine::policy::Caller caller) {
  shell::Answer answer;
  try {
    Context ctx(std::move(app), invocation, caller);
    auto awaited = (*handler)(ctx);
    answer = co_await std::move(awaited);
  } catch (const std::exception& e) {
    answer = fault(invocation.command, e.what());
  } catch (...) {
    answer = fault(invocation.command, "unknown exception");
  }
  // Reached on success and on fault alike, so the call is answered exactly once.
  invocation.resolver.answer(std::move(answer));
}

}  // namespace

void Router::add(std::string_view name, Mode mode, Entry entry) {
  const CommandEntry* known = find_command(name);
  for (const CommandEntry& more : more_)
    if (known == nullptr && more.name == name) known = &more;
  if (known == nullptr) throw std::logic_error(fmt::format("no command named {} exists", name));
  // Example: add_async("launch_ready", h) throws "command launch_ready is synchronous", because
  // the table lists that name as sync.
  if (known->mode != mode)
    throw std::logic_error(fmt::format("command {} is {}", name, known->mode == Mode::sync ? "synchronous" : "asynchronous"));
  if (!entries_.emplace(std::string(name), std::move(entry)).second)
    throw std::logic_error(fmt::format("command {} is registered twice", name));
}

void Router::add_sync(std::string_view name, SyncHandler handler) {
  if (!handler) throw std::logic_error(fmt::format("command {} has an empty handler", name));
  add(name, Mode::sync, Entry{.sync = std::make_shared<const SyncHandler>(std::move(handler))});
}

void Router::add_async(std::string_view name, AsyncHandler handler) {
  if (!handler) throw std::logic_error(fmt::format("command {} has an empty handler", name));
  add(name, Mode::async, Entry{.async = std::make_shared<const AsyncHandler>(std::move(handler))});
}

void Router::share(const Router& from, std::string_view name) {
  const auto found = from.entries_.find(name);
  if (found == from.entries_.end()) throw std::logic_error(fmt::format("command {} has no handler to share", name));
  // The mode comes from which pointer `from` holds, and it is checked again against this router's
  // own table and extra entries; the copied Entry shares the same handler object.
  add(name, found->second.sync ? Mode::sync : Mode::async, found->second);
}

bool Router::registered(std::string_view name) const { return entries_.find(name) != entries_.end(); }

bool Router::dispatch(const shell::App& app, shell::Invocation& invocation,
                      agent::engine::policy::Caller caller) const {
  const auto found = entries_.find(std::string_view(invocation.command));
  if (found == entries_.end()) return false;
  const Entry& entry = found->second;
  if (entry.sync) {
    shell::Answer answer = guarded(invocation.command, [&] {
      Context ctx(app, invocation, caller);
      return (*entry.sync)(ctx);
    });
    invocation.resolver.answer(std::move(answer));
    return true;
  }
  // The invocation is moved into the task, so the caller's copy is emptied once true is returned.
  app.runtime().spawn(run_async(entry.async, app, std::move(invocation), caller));
  return true;
}

boost::asio::awaitable<std::optional<shell::Answer>> Router::run(const shell::App& app,
                                                                shell::Invocation& invocation,
                                                                agent::engine::policy::Caller caller,
                                                                const remote::Connection* connection) const {
  const auto found = entries_.find(std::string_view(invocation.command));
  if (found == entries_.end()) co_return std::nullopt;
  // Copied rather than referenced, so this task holds its own references to the handlers across
  // the suspensions below.
  const Entry entry = found->second;
  if (entry.sync) {
    auto running = app.runtime().spawn_blocking([&] {
      return guarded(invocation.command, [&] {
        Context ctx(app, invocation, caller, connection);
        return (*entry.sync)(ctx);
      });
    });
    auto ran = co_await std::move(running);
    // An error here means the blocking task itself failed, not the handler.
    if (!ran) co_return fault(invocation.command, ran.error().reason);
    co_return std::move(*ran);
  }
  std::optional<std::string> failure;
  try {
    Context ctx(app, invocation, caller, connection);
    auto awaited = (*entry.async)(ctx);
    shell::Answer answer = co_await std::move(awaited);
    co_return answer;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  co_return fault(invocation.command, *failure);
}

std::function<bool(shell::App& app, shell::Invocation& invocation)> handler(std::shared_ptr<const Router> router) {
  return [router = std::move(router)](shell::App& app, shell::Invocation& invocation) {
    // The lambda holds the shared router, so the router lives as long as this function. Calls come
    // in with the default caller, the desktop window.
    return router->dispatch(app, invocation);
  };
}

}  // namespace commands
