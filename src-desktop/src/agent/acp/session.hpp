#pragma once

// One Agent Client Protocol (version 1) agent run as a child process: the session's start
// (initialize, then session/load of an earlier session or session/new, then the thread's mode and
// model), and the operations the provider runtime calls on it while its pump reads the agent.
//
// A turn is one session/prompt written under an id of the connection's counter without waiting:
// the pump ends the turn when the agent answers the turn's last prompt. Steering adds a prompt to
// the running turn (only for agents known to take messages during a turn); an interrupt answers
// the open permission requests "cancelled" and sends session/cancel, and the turn ends when the
// agent answers its prompt.
//
// Operations may run concurrently from different tasks; they share the session state only through
// its locks, none held across a wait. Prompts, answers and agent lines are never logged.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/error/error.hpp"
#include "agent/acp/state.hpp"
#include "agent/adapter/output.hpp"
#include "agent/adapter/start.hpp"
#include "agent/attachments/attachments.hpp"
#include "agent/jsonrpc/connection.hpp"
#include "agent/model/models.hpp"
#include "agent/model/response.hpp"

namespace agent::acp {

class LoadSlot;

class AcpSession {
 public:
  // Starts the instance's program in the worktree. On success the output receiver goes to the
  // caller with the session, the cursor names the agent's session id with {"cwd": worktree}, and
  // `resumed` tells whether the earlier session named by the resume cursor was loaded.
  static boost::asio::awaitable<std::expected<adapter::Started<AcpSession>, AgentError>> start(
      adapter::StartSpec setup);

  AcpSession(const AcpSession&) = delete;
  AcpSession& operator=(const AcpSession&) = delete;
  ~AcpSession();

  // Announces the turn (TurnStarted, then ThreadStatus active) and writes its prompt: the text
  // after the context and "Current user request:\n", the images, and the standing context.
  // The turn id, or the write's failure (the turn then ends failed).
  boost::asio::awaitable<std::expected<std::string, AgentError>> send_turn(adapter::TurnInput input);
  // The agent's mode for the runtime mode (apply_mode).
  boost::asio::awaitable<std::expected<void, AgentError>> set_mode(model::RuntimeMode mode);
  boost::asio::awaitable<std::expected<void, AgentError>> apply_mode(model::RuntimeMode mode);
  // Switches the agent's model; the selection now in force.
  boost::asio::awaitable<std::expected<model::ModelSelection, AgentError>> set_model(model::ModelSelection selection);
  boost::asio::awaitable<std::expected<void, AgentError>> interrupt();
  boost::asio::awaitable<adapter::SteerOutcome> steer_turn(std::string text, std::vector<attachments::TurnImage> images);
  // The user's answer to a permission request; a cancel interrupts the turn.
  boost::asio::awaitable<std::expected<void, AgentError>> respond(model::RequestResponse answer);
  // Ends the agent's process tree and returns when the child is gone; the pump then sends Exited.
  boost::asio::awaitable<void> stop();
  // Ends the agent's process tree without waiting; usable from any thread.
  void kill_blocking();

  std::shared_ptr<jsonrpc::Connection> connection() const;
  std::vector<model::ModelDescriptor> models() const;
  // Whether the agent declared that prompts may carry images.
  bool takes_images() const;
  const std::string& display_name() const;
  const AcpState& state() const { return *state_; }

 private:
  struct Parts;
  explicit AcpSession(Parts parts);

  boost::asio::awaitable<std::expected<bool, AgentError>> open(const adapter::StartSpec& setup);
  boost::json::object session_params(std::optional<std::string> previous) const;
  boost::asio::awaitable<std::expected<jsonrpc::Outcome, AgentError>> load(std::string previous,
                                                                            std::chrono::milliseconds limit);
  boost::asio::awaitable<void> apply_model(const boost::json::value& answer, model::ModelSelection requested);
  void emit(model::AgentEvent event) const;

  std::string context_;
  std::shared_ptr<jsonrpc::Connection> connection_;
  std::shared_ptr<AcpState> state_;
  std::shared_ptr<LoadSlot> load_;
  adapter::OutputSender output_;
  bool steers_live_ = false;
};

}  // namespace agent::acp
