/*
 * Runs one detached coroutine per session that takes each item from the connection's receiver,
 * passes each unrecognized object through translate against the shared ClaudeState, and routes
 * every Translated by its variant index. The first three kinds go to the session output,
 * ControlAnswer resolves a waiting control request in ControlWaiters, and ControlSuccess and
 * ControlError are wrapped as control_response lines and written back. However the loop ends
 * (receiver closed, output no longer read, process exit or an exception), all waiting control
 * requests are failed with one text, so no caller of ClaudeSession::control is left waiting for an
 * answer that cannot come.
 */
#include "agent/claude/pump.hpp"

#include "agent/error/error.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <utility>

#include "agent/claude/control.hpp"
#include "agent/claude/state.hpp"
#include "agent/claude/translate.hpp"
#include "os/log.hpp"

namespace agent::claude {

namespace {

// The one failure text given to waiting control requests when the pump stops;
// ClaudeSession::control reports the same words when its reply channel closes.
constexpr const char* process_ended = "The process ended.";

// The request_id sits inside the nested response object next to the subtype, not at the top level
// of the line.
boost::json::object control_response(std::string request_id, boost::json::value response) {
  return boost::json::object{
      {"type", "control_response"},
      {"response", boost::json::object{{"subtype", "success"}, {"request_id", std::move(request_id)},
                                       {"response", std::move(response)}}},
  };
}

// Same envelope as control_response, with subtype "error" and an error text in place of the
// response value.
boost::json::object control_error(std::string request_id, std::string error) {
  return boost::json::object{
      {"type", "control_response"},
      {"response", boost::json::object{{"subtype", "error"}, {"request_id", std::move(request_id)},
                                       {"error", std::move(error)}}},
  };
}

// Owned by the coroutine frame for the whole run; state and controls are shared with
// ClaudeSession, the connection only weakly.
struct Pump {
  std::weak_ptr<jsonrpc::Connection> connection;
  std::shared_ptr<ClaudeState> state;
  std::shared_ptr<ControlWaiters> controls;
  adapter::OutputSender output;

  // A control response the program waits for; a failed write is the connection's to handle (it ends
  // the process), so the pump goes on.
  boost::asio::awaitable<void> write(boost::json::object line) {
    // Locked per write, so once the connection is gone each control response is silently dropped.
    auto shared = connection.lock();
    if (!shared) co_return;
    const boost::json::value message(std::move(line));
    std::expected<void, AgentError> written = co_await shared->write_bounded(message);
    (void)written;
  }

  // Handles one translated output; false when the runtime no longer reads the session's output.
  boost::asio::awaitable<bool> handle(Translated t) {
    // Matched by number, not by type: these indexes must follow the order of Translated's
    // alternatives, with 0 to 2 the output kinds.
    switch (t.index()) {
      case 0: co_return output.send(adapter::SessionOutput(std::move(std::get<0>(t))));
      case 1: co_return output.send(adapter::SessionOutput(std::move(std::get<1>(t))));
      case 2: co_return output.send(adapter::SessionOutput(std::move(std::get<2>(t))));
      // Resolving uses no output, so it reports true even when the runtime has stopped reading.
      case 3: {
        auto& answer = std::get<Translated::ControlAnswer>(t);
        controls->resolve(answer.request_id, std::move(answer.result));
        co_return true;
      }
      case 4: {
        auto& success = std::get<Translated::ControlSuccess>(t);
        boost::json::object line = control_response(std::move(success.request_id), std::move(success.response));
        co_await write(std::move(line));
        co_return true;
      }
      case 5: {
        auto& error = std::get<Translated::ControlError>(t);
        boost::json::object line = control_error(std::move(error.request_id), std::move(error.error));
        co_await write(std::move(line));
        co_return true;
      }
    }
    // An index outside 0 to 5 keeps the pump running.
    co_return true;
  }

  boost::asio::awaitable<void> run(jsonrpc::IncomingReceiver incoming) {
    for (;;) {
      std::optional<jsonrpc::Incoming> next = co_await incoming.receive();
      if (!next) break;
      if (auto* line = std::get_if<jsonrpc::Incoming::Unrecognized>(&*next)) {
        std::vector<Translated> out = translate(line->object, *state);
        bool reading = true;
        // Stops at the first output the runtime refuses; the remaining translations of that line
        // are dropped and the loop ends.
        for (auto& t : out) {
          const bool handled = co_await handle(std::move(t));
          if (!handled) reading = false;
          if (!reading) break;
        }
        if (!reading) break;
      } else if (auto* exited = std::get_if<jsonrpc::Incoming::Exited>(&*next)) {
        // Waiters are failed before Exited is sent, so a pending control call gets its error
        // instead of running into its timeout.
        controls->fail_all(process_ended);
        output.send(adapter::SessionOutput(adapter::SessionOutput::Exited{exited->code}));
        break;
      }
      // Lines shaped as JSON-RPC messages are not the program's: ignored.
    }
    // Reached after every break, including the Exited branch, so fail_all also runs a second time
    // there.
    controls->fail_all(process_ended);
  }
};

// Exceptions are caught and logged here, since the detached spawn gives them nowhere else to go.
boost::asio::awaitable<void> pump_task(Pump pump, jsonrpc::IncomingReceiver incoming) {
  try {
    co_await pump.run(std::move(incoming));
  } catch (const std::exception& e) {
    pump.controls->fail_all(process_ended);
    os::logger("agent::claude")->error("the Claude session's output could not be read: {}", e.what());
  }
}

}  // namespace

void spawn_pump(boost::asio::any_io_executor executor, std::weak_ptr<jsonrpc::Connection> connection,
                std::shared_ptr<ClaudeState> state, std::shared_ptr<ControlWaiters> controls,
                jsonrpc::IncomingReceiver incoming, adapter::OutputSender output) {
  Pump pump{std::move(connection), std::move(state), std::move(controls), std::move(output)};
  // Nothing awaits the task; the Pump moves into its frame and spawn_pump returns at once.
  boost::asio::co_spawn(executor, pump_task(std::move(pump), std::move(incoming)), boost::asio::detached);
}

}  // namespace agent::claude
