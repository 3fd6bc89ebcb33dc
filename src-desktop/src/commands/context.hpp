#pragma once

// What a command handler receives: the application, the call (its name, calling window and
// address), who sent it, and a reader of its arguments. A call from a remote browser also carries
// that browser's connection, and its arguments are read in the remote form (commands/args.hpp).

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "agent/engine/policy/caller.hpp"
#include "commands/args.hpp"
#include "shell/app.hpp"
#include "shell/invoke.hpp"

namespace remote {
class Connection;
}

namespace commands {

class Context {
 public:
  // Keeps references to `invocation` and `connection`, which must outlive the context.
  Context(shell::App app, const shell::Invocation& invocation,
          agent::engine::policy::Caller caller = agent::engine::policy::Caller::Window,
          const remote::Connection* connection = nullptr) noexcept
      : app_(std::move(app)),
        invocation_(invocation),
        args_(invocation,
              caller == agent::engine::policy::Caller::Remote ? Args::Form::remote : Args::Form::window),
        caller_(caller),
        connection_(connection) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const shell::App& app() const noexcept { return app_; }
  const Args& args() const noexcept { return args_; }
  const std::string& command() const noexcept { return invocation_.command; }
  // Label of the window whose page made the call.
  const std::string& window() const noexcept { return invocation_.window; }
  // Address of the calling page or frame, when known.
  const std::optional<std::string>& url() const noexcept { return invocation_.url; }
  // Who sent the call: the desktop window, or a browser through remote access.
  agent::engine::policy::Caller caller() const noexcept { return caller_; }
  // The connection of the remote browser that sent the call; null for every other caller.
  const remote::Connection* connection() const noexcept { return connection_; }

  // A managed state by type; `key` names it in the refusal, which cannot happen in a running
  // application (every state is managed before the first window exists).
  template <class T>
  std::expected<std::shared_ptr<T>, std::string> state(std::string_view key) const {
    if (auto found = app_.try_state<T>()) return found;
    return std::unexpected(fmt::format(
        "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", key,
        invocation_.command));
  }

 private:
  shell::App app_;
  const shell::Invocation& invocation_;
  Args args_;
  agent::engine::policy::Caller caller_;
  const remote::Connection* connection_;
};

}  // namespace commands
