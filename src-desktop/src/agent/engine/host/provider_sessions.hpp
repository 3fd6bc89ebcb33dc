#pragma once

// What the chat facade needs of the provider runtime, the owner of every chat thread's live agent
// session: the engine's effect executor, the sessions of a worktree, stopping one, switching a live
// session's permission mode, naming a live Codex conversation, holding the user's answer to an
// agent request until its effect delivers it, and ending every session at exit.
//
// The application gives the facade the runtime behind this interface (runtime_sessions.hpp); tests
// give a recording stand-in. None of these calls holds a lock of the caller's across its wait, and
// none takes a thread's engine lock: the facade calls them outside any engine read.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/error/error.hpp"
#include "agent/model/models.hpp"
#include "agent/model/response.hpp"

namespace agent::engine::dispatch {
class EffectExecutor;
}

namespace agent::engine::host {

class ProviderSessions {
 public:
  virtual ~ProviderSessions() = default;

  // The engine's one effect executor (the runtime itself); null when effects are left pending.
  virtual std::shared_ptr<dispatch::EffectExecutor> executor() = 0;

  // The threads whose live session runs in this worktree, compared as paths component by component.
  // Read under the runtime's session table lock, which is released before the answer returns.
  virtual std::vector<std::string> live_in(const std::filesystem::path& worktree) const = 0;
  // Whether any session, live or still starting, runs in this worktree.
  virtual bool has_live_worktree(const std::filesystem::path& worktree) const = 0;
  // Stops the thread's session, if it has one, and waits until it has stopped.
  virtual boost::asio::awaitable<void> stop(std::string thread_id) = 0;

  // Switches the live session's permission mode in place when it differs, and records the new mode
  // on the session; nothing without a live session. A refusal of the agent is its text, and the
  // recorded mode stays as it was.
  virtual boost::asio::awaitable<std::expected<void, AgentError>> try_mode(std::string thread_id,
                                                                          model::RuntimeMode mode) = 0;
  // Names the agent's own conversation of a live Codex session ("thread/name/set"); nothing for
  // another agent or without a live session. A failure is dropped.
  virtual boost::asio::awaitable<void> rename(std::string thread_id, std::string title) = 0;

  // The user's full answer to a runtime request, held until the effect of the command that carries
  // it delivers it to the agent. It is held under the request id and that command's id, apart from
  // any other answer to the same request: the effect of the command the engine accepted delivers
  // its own answer, the one the thread's history records, and drop_response withdraws only the
  // answer of the command that failed.
  virtual void hold_response(std::string request_id, std::string command_id, model::RequestResponse answer) = 0;
  virtual void drop_response(std::string_view request_id, std::string_view command_id) = 0;

  // At exit, from a plain thread: ends every session's process group and returns once they are
  // gone. Records nothing.
  virtual void stop_all_blocking() = 0;
};

}  // namespace agent::engine::host
