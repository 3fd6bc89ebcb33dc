#pragma once

// One Codex program in app-server mode driving one chat thread's Codex thread, as the provider
// runtime holds it inside a Harness.
//
// start() spawns the program through the JSON-RPC connection and performs the opening exchange:
// initialize, the "initialized" notification, thread/resume of the setup's cursor (a failure falls
// back silently to thread/start) or thread/start; then it starts the pump (pump.hpp), which owns the
// connection's incoming messages from there on. The kill handle goes to the setup's on_spawn before
// the first request, so a stop during the start ends the process and the waiting step fails. Every
// failure after the spawn ends the process.
//
// The session's operations run on runtime tasks while the pump runs on its own; they share the
// PumpState (state.hpp). The permission mode travels with every turn/start, so set_mode sends
// nothing. The session keeps the selection of the last accepted turn; a turn without a model, or
// without "effort", takes the session's.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/error/error.hpp"
#include "agent/adapter/start.hpp"
#include "agent/engine/contract/provider.hpp"
#include "agent/jsonrpc/connection.hpp"
#include "agent/model/models.hpp"
#include "agent/model/response.hpp"

namespace agent::codex {

class PumpState;

class CodexSession {
 public:
  CodexSession(std::string context, std::shared_ptr<jsonrpc::Connection> connection, std::shared_ptr<PumpState> state,
               model::ModelSelection selection);
  CodexSession(const CodexSession&) = delete;
  CodexSession& operator=(const CodexSession&) = delete;
  ~CodexSession();

  // turn/start; answers Codex's turn id. A failed start that is a sign-in or usage-limit failure
  // carries that provider failure in its error.
  boost::asio::awaitable<std::expected<std::string, AgentError>> send_turn(adapter::TurnInput input);
  boost::asio::awaitable<std::expected<void, AgentError>> set_mode(model::RuntimeMode mode);
  // turn/interrupt of the active turn; nothing to do without one.
  boost::asio::awaitable<std::expected<void, AgentError>> interrupt();
  // turn/steer into the active turn. Refused: no turn, or Codex answered with an error;
  // unconfirmed: no answer, or the process ended or could not be written to.
  boost::asio::awaitable<adapter::SteerOutcome> steer_turn(std::string text,
                                                           std::vector<attachments::TurnImage> images);
  // Answers the pending server request `answer.request_id`.
  boost::asio::awaitable<std::expected<void, AgentError>> respond(model::RequestResponse answer);
  boost::asio::awaitable<void> stop();
  void kill_blocking();
  std::shared_ptr<jsonrpc::Connection> connection() const;
  // thread/name/set; a failure is only logged.
  boost::asio::awaitable<void> rename(std::string title);

  const std::string& thread_id() const;
  std::optional<std::string> active_turn() const;
  model::ModelSelection selection() const;

 private:
  std::string context_;
  std::shared_ptr<jsonrpc::Connection> connection_;
  std::shared_ptr<PumpState> state_;
  mutable std::mutex selection_mutex_;
  model::ModelSelection selection_;
};

boost::asio::awaitable<std::expected<adapter::Started<CodexSession>, AgentError>> start(adapter::StartSpec setup);

}  // namespace agent::codex
