#pragma once

// One Claude Code session: the program run with stream-JSON input and output over its standard
// streams, its pump task, and the operations the provider runtime calls (send a turn, steer it,
// interrupt, answer a prompt, change the permission mode or the model, stop).
//
// Lines travel over the agent connection (agent/jsonrpc), whose JSON-RPC requests the session does
// not use: it writes user lines and control lines with the connection's bounded write, and the pump
// translates every object the program writes (translate.hpp). The session's own control requests
// ("initialize", "set_permission_mode", "set_model", "interrupt") wait at most the control wait
// (60 s) for their answer; several may wait at once, matched by request id.
//
// Turn-start events go out on the session's own output sender before the user line is written, so
// the runtime sees a turn start before any event of that turn. The session ends when its process
// ends, whatever the cause: the pump fails the waiting control requests with "The process ended.",
// sends `Exited` and stops. Dropping the session drops the connection, which ends the process tree,
// and removes the session's MCP configuration file.
//
// Agent lines, prompts, answers and environment values are never logged.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "agent/error/error.hpp"
#include "agent/adapter/start.hpp"
#include "agent/model/models.hpp"
#include "agent/model/response.hpp"

namespace agent::claude {

class ClaudeState;
class ControlWaiters;
class McpConfigFile;

struct ClaudeTimings {
  // How long a control request waits for the program's answer, from the end of its write.
  std::chrono::milliseconds control = std::chrono::seconds(60);
};

class ClaudeSession {
 public:
  ClaudeSession(std::shared_ptr<jsonrpc::Connection> connection, std::shared_ptr<ClaudeState> state,
                adapter::OutputSender output, std::string context, std::shared_ptr<ControlWaiters> controls,
                ClaudeTimings timings, std::unique_ptr<McpConfigFile> mcp_config);
  ClaudeSession(const ClaudeSession&) = delete;
  ClaudeSession& operator=(const ClaudeSession&) = delete;
  ~ClaudeSession();

  // Announces the turn (TurnStarted, ThreadStatus active) and writes its user line; the turn id.
  boost::asio::awaitable<std::expected<std::string, AgentError>> send_turn(adapter::TurnInput input);
  boost::asio::awaitable<std::expected<void, AgentError>> set_mode(model::RuntimeMode mode);
  // Switches the model in place; the selection is kept when the program accepts it.
  boost::asio::awaitable<std::expected<void, AgentError>> set_model(model::ModelSelection selection);
  // Whether the selection's options differ from those the program runs with (the model is not
  // compared): a change of options needs a new process.
  bool options_changed(const model::ModelSelection& selection) const;
  // Marks the running turn interrupted and asks the program to stop it; nothing without a turn.
  boost::asio::awaitable<std::expected<void, AgentError>> interrupt();
  // Adds a user message to the running turn.
  boost::asio::awaitable<adapter::SteerOutcome> steer_turn(std::string text, std::vector<attachments::TurnImage> images);
  // Answers an open permission prompt.
  boost::asio::awaitable<std::expected<void, AgentError>> respond(model::RequestResponse answer);
  // Ends the process tree; the pump then sends Exited.
  boost::asio::awaitable<void> stop();
  // The same without waiting, from any thread.
  void kill_blocking();

  // One control request of the session: the program's answer value, or an error text.
  boost::asio::awaitable<std::expected<boost::json::value, AgentError>> control(boost::json::object request,
                                                                                std::string subtype);

  std::shared_ptr<jsonrpc::Connection> connection() const { return connection_; }
  std::vector<model::ModelDescriptor> models() const;

 private:
  std::shared_ptr<jsonrpc::Connection> connection_;
  std::shared_ptr<ClaudeState> state_;
  adapter::OutputSender output_;
  std::string context_;  // the standing context (a resumed session's guidance), else empty
  std::shared_ptr<ControlWaiters> controls_;
  ClaudeTimings timings_;
  std::unique_ptr<McpConfigFile> mcp_config_;
};

// Starts Claude Code for `setup`: spawns the program, starts the pump and performs the "initialize"
// exchange. Failures: "Cannot start {program}: {reason}", "Claude initialize failed: {reason}".
boost::asio::awaitable<std::expected<adapter::Started<ClaudeSession>, AgentError>> start(adapter::StartSpec setup);
boost::asio::awaitable<std::expected<adapter::Started<ClaudeSession>, AgentError>> start(adapter::StartSpec setup,
                                                                                         ClaudeTimings timings);

}  // namespace agent::claude
