#include "agent/codex/pump.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/value.hpp>

#include <exception>
#include <vector>

#include "agent/codex/notifications.hpp"
#include "agent/codex/server_requests.hpp"
#include "agent/codex/state.hpp"
#include "os/log.hpp"

namespace agent::codex {

namespace {

namespace asio = boost::asio;

// What one message asks of the pump afterwards.
enum class Next { go_on, end };

Next on_notification(jsonrpc::Incoming::Notification& message, PumpState& state, const adapter::OutputSender& output) {
  if (message.method == "serverRequest/resolved") {
    const boost::json::object* params = message.params.if_object();
    const boost::json::value* rpc_id = params == nullptr ? nullptr : params->if_contains("requestId");
    std::optional<std::string> id = state.take_pending_by_rpc_id(rpc_id == nullptr ? boost::json::value() : *rpc_id);
    if (id) output.send(adapter::SessionOutput::RequestClosed{std::move(*id)});
    return Next::go_on;
  }
  for (model::AgentEvent& event : translate_notification(message.method, message.params, state, wall_clock_ms())) {
    if (!output.send(std::move(event))) return Next::end;
  }
  return Next::go_on;
}

asio::awaitable<void> on_request(jsonrpc::Incoming::Request& message, PumpState& state,
                                 const std::weak_ptr<jsonrpc::Connection>& connection,
                                 const adapter::OutputSender& output) {
  std::optional<adapter::IncomingRequest> accepted = accept_request(state, message.method, message.id, message.params);
  if (accepted) {
    output.send(std::move(*accepted));
    co_return;
  }
  if (std::shared_ptr<jsonrpc::Connection> live = connection.lock()) {
    // A failed refusal is the connection's own end (it kills a process that stopped reading).
    std::expected<void, std::string> refused =
        co_await live->respond_error(message.id, not_supported_code, std::string(not_supported_message));
    (void)refused;
  }
  output.send(unsupported_notice(message.method));
}

// One message; Next::end when the pump must stop.
asio::awaitable<Next> handle(jsonrpc::Incoming& message, PumpState& state,
                             const std::weak_ptr<jsonrpc::Connection>& connection, const adapter::OutputSender& output) {
  if (auto* notification = std::get_if<jsonrpc::Incoming::Notification>(&message)) {
    co_return on_notification(*notification, state, output);
  }
  if (auto* request = std::get_if<jsonrpc::Incoming::Request>(&message)) {
    co_await on_request(*request, state, connection, output);
    co_return Next::go_on;
  }
  if (auto* exited = std::get_if<jsonrpc::Incoming::Exited>(&message)) {
    output.send(adapter::SessionOutput::Exited{exited->code});
    co_return Next::end;
  }
  // Answers nobody waits for and objects that are neither request nor notification: dropped.
  co_return Next::go_on;
}

asio::awaitable<void> pump(std::weak_ptr<jsonrpc::Connection> connection, std::shared_ptr<PumpState> state,
                           jsonrpc::IncomingReceiver incoming, adapter::OutputSender output) {
  try {
    for (;;) {
      std::optional<jsonrpc::Incoming> first = co_await incoming.receive();
      if (!first) co_return;
      // Whatever else is queued already is taken in one go, in order: a streaming agent then costs
      // one wake-up per batch rather than per line.
      const Next after_first = co_await handle(*first, *state, connection, output);
      if (after_first == Next::end) co_return;
      std::vector<jsonrpc::Incoming> batch = incoming.drain();
      for (jsonrpc::Incoming& message : batch) {
        const Next next = co_await handle(message, *state, connection, output);
        if (next == Next::end) co_return;
      }
    }
  } catch (const std::exception& error) {
    os::logger("agent::codex")->error("agent engine: the Codex pump failed: {}", error.what());
  }
}

}  // namespace

void spawn_pump(asio::any_io_executor executor, const std::shared_ptr<jsonrpc::Connection>& connection,
                std::shared_ptr<PumpState> state, jsonrpc::IncomingReceiver incoming, adapter::OutputSender output) {
  asio::co_spawn(executor,
                 pump(std::weak_ptr<jsonrpc::Connection>(connection), std::move(state), std::move(incoming),
                      std::move(output)),
                 asio::detached);
}

}  // namespace agent::codex
