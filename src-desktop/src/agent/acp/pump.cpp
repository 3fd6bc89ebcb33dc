/*
 * Reads every message the agent sends, for the life of its session, in one detached coroutine and
 * dispatches it by kind: requests, notifications and responses each go to their own handler. Each
 * handler returns false once the output queue has no receiver, and that ends the loop, as does a
 * closed incoming channel or the process's exit. The pump and the starting session share the
 * LoadSlot: the start occupies it before writing session/load, and the pump hands over the
 * matching response and drops updates until then. cancel_pending drains the shared
 * pending-permission map, so each open request is answered by exactly one path.
 */
#include "agent/acp/pump.hpp"

#include <exception>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "agent/acp/permissions.hpp"
#include "agent/acp/updates.hpp"
#include "os/log.hpp"

namespace agent::acp {

namespace {

// The error text of the -32601 answer to any request other than session/request_permission.
constexpr std::string_view unsupported = "Not supported by this client.";

struct Pump {
  // Locked anew for each message; when the connection is gone, answers to the agent are skipped,
  // but events still go to the output.
  std::weak_ptr<jsonrpc::Connection> connection;
  std::shared_ptr<AcpState> state;
  std::shared_ptr<LoadSlot> load;
  adapter::OutputSender output;

  // The events of one message, in one send. False once nobody receives.
  bool emit(Events events) const {
    // An empty batch counts as delivered, so the loop goes on.
    if (events.empty()) return true;
    std::vector<adapter::SessionOutput> outputs;
    outputs.reserve(events.size());
    for (auto& event : events) outputs.emplace_back(std::move(event));
    return output.send_all(outputs);
  }

  // The tool call's event is always emitted before the user request or the automatic answer, so
  // the output shows the tool before what is asked about it. When the user is asked, nothing is
  // written to the agent here; the answer comes later from whoever takes the request out of the
  // pending map.
  boost::asio::awaitable<bool> request(jsonrpc::Incoming::Request& request) {
    auto connected = connection.lock();
    if (request.method != "session/request_permission") {
      if (connected) {
        auto written = co_await connected->respond_error(request.id, -32601, std::string(unsupported));
        (void)written;
      }
      co_return emit({model::AgentEvent::Notice{model::NoticeLevel::warning, "unsupported_request", request.method}});
    }
    auto step = translate_permission(request.id, request.params, *state);
    if (step.tool_event) {
      Events events;
      events.push_back(std::move(*step.tool_event));
      if (!emit(std::move(events))) co_return false;
    }
    if (step.request) co_return output.send(adapter::SessionOutput(std::move(*step.request)));
    if (connected) {
      auto written = co_await connected->respond(request.id, std::move(step.answer));
      (void)written;
    }
    co_return true;
  }

  bool notification(const jsonrpc::Incoming::Notification& notification) {
    // Updates are dropped while a session/load is waiting, because they replay the old
    // conversation.
    if (notification.method != "session/update" || load->occupied()) return true;
    const auto* update = session_update(notification.params, *state);
    if (!update) return true;
    return emit(translate_update(*update, *state));
  }

  boost::asio::awaitable<bool> response(jsonrpc::Incoming::Response& response) {
    // A response goes first to a waiting session/load; otherwise only the prompt answer that ends
    // the turn goes further, and open permission requests are cancelled before the turn's end is
    // emitted.
    if (load->deliver(response.id, response.outcome)) co_return true;
    if (take_prompt_answer(*state, response.id) != PromptAnswer::ends_turn) co_return true;
    co_await cancel_pending(*state, connection.lock(), output);
    if (response.outcome) co_return emit(finish_turn(*state, &*response.outcome, nullptr));
    const auto& error = response.outcome.error();
    const PromptFailure failure{error.code, error.message, error.from_peer};
    co_return emit(finish_turn(*state, nullptr, &failure));
  }

  boost::asio::awaitable<void> run(jsonrpc::IncomingReceiver incoming) {
    for (;;) {
      // An empty result means the incoming channel closed, which ends the pump quietly.
      auto next = co_await incoming.receive();
      if (!next) co_return;
      bool go_on = true;
      if (auto* request_ = std::get_if<jsonrpc::Incoming::Request>(&*next)) {
        go_on = co_await request(*request_);
      } else if (auto* notification_ = std::get_if<jsonrpc::Incoming::Notification>(&*next)) {
        go_on = notification(*notification_);
      } else if (auto* response_ = std::get_if<jsonrpc::Incoming::Response>(&*next)) {
        go_on = co_await response(*response_);
      } else if (auto* exited = std::get_if<jsonrpc::Incoming::Exited>(&*next)) {
        // Clearing the slot wakes a start still waiting for session/load with a closed channel;
        // Exited is sent whether anyone receives it or not.
        load->clear();
        output.send(adapter::SessionOutput(adapter::SessionOutput::Exited{exited->code}));
        co_return;
      }
      if (!go_on) co_return;
    }
  }
};

// The pump is taken by value, so the coroutine owns its shared state for as long as it runs;
// exceptions are logged, because a detached coroutine has nowhere to rethrow them.
boost::asio::awaitable<void> run_pump(Pump pump, jsonrpc::IncomingReceiver incoming) {
  try {
    co_await pump.run(std::move(incoming));
  } catch (const std::exception& e) {
    os::logger("agent::acp")->error("agent: the session's reader failed: {}", e.what());
  }
  // The pump's end must not leave a start waiting for session/load.
  pump.load->clear();
}

}  // namespace

void LoadSlot::occupy(std::uint64_t id, Sender sender) {
  // Declared before the lock, so the replaced sender is destroyed after the mutex is released.
  std::optional<std::pair<std::uint64_t, Sender>> earlier;
  std::lock_guard lock(mutex_);
  earlier = std::exchange(pending_, std::pair<std::uint64_t, Sender>(id, std::move(sender)));
}

void LoadSlot::clear() {
  std::optional<std::pair<std::uint64_t, Sender>> taken;
  std::lock_guard lock(mutex_);
  taken = std::exchange(pending_, std::nullopt);
}

bool LoadSlot::occupied() const {
  std::lock_guard lock(mutex_);
  return pending_.has_value();
}

// A response whose id does not match returns false and goes on to the prompt handling; the outcome
// is sent after the lock is released.
bool LoadSlot::deliver(std::uint64_t id, jsonrpc::Outcome& outcome) {
  std::optional<std::pair<std::uint64_t, Sender>> taken;
  {
    std::lock_guard lock(mutex_);
    if (!pending_ || pending_->first != id) return false;
    taken = std::exchange(pending_, std::nullopt);
  }
  taken->second.send(std::move(outcome));
  return true;
}

void spawn_pump(boost::asio::any_io_executor executor, std::weak_ptr<jsonrpc::Connection> connection,
                std::shared_ptr<AcpState> state, std::shared_ptr<LoadSlot> load, jsonrpc::IncomingReceiver incoming,
                adapter::OutputSender output) {
  Pump pump{std::move(connection), std::move(state), std::move(load), std::move(output)};
  boost::asio::co_spawn(executor, run_pump(std::move(pump), std::move(incoming)), boost::asio::detached);
}

boost::asio::awaitable<void> cancel_pending(AcpState& state, std::shared_ptr<jsonrpc::Connection> connection,
                                            const adapter::OutputSender& output) {
  // drain_pending empties the map in one step, so a user's answer that arrives later finds nothing
  // to answer.
  for (auto& [id, pending] : state.drain_pending()) {
    // Closed before the agent hears of it: its answer to the cancel (the turn's end) must come
    // after the request's end in the session's output.
    output.send(adapter::SessionOutput(adapter::SessionOutput::RequestClosed{id}));
    if (connection) {
      auto written = co_await connection->respond(pending.rpc_id, cancelled_result());
      (void)written;
    }
  }
}

}  // namespace agent::acp
