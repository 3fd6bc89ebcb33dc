#include "agent/codex/pump.hpp"

#include "agent/error/error.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <exception>
#include <utility>
#include <vector>

#include "agent/codex/notifications.hpp"
#include "agent/codex/server_requests.hpp"
#include "agent/codex/state.hpp"
#include "base/epoch.hpp"
#include "os/log.hpp"

namespace agent::codex {

namespace {

namespace asio = boost::asio;

// What one message asks of the pump afterwards.
enum class Next { go_on, end };

// The outputs of the messages handled since the last flush. The pump is its session's only sender,
// so holding them back until it would wait changes no order; it flushes before every wait.
class Outputs {
 public:
  explicit Outputs(adapter::OutputSender sender) : sender_(std::move(sender)) {}

  template <class Item>
  void add(Item&& item) {
    pending_.emplace_back(std::forward<Item>(item));
  }

  // Sends what is held. False once the runtime no longer reads the output.
  bool flush() {
    if (pending_.empty()) return open_;
    open_ = sender_.send_all(pending_) && open_;
    pending_.clear();
    return open_;
  }

 private:
  adapter::OutputSender sender_;
  std::vector<adapter::SessionOutput> pending_;
  bool open_ = true;
};

void on_notification(jsonrpc::Incoming::Notification& message, PumpState& state, Outputs& output,
                     const base::Clock& clock) {
  if (message.method == "serverRequest/resolved") {
    const boost::json::object* params = message.params.if_object();
    const boost::json::value* rpc_id = params == nullptr ? nullptr : params->if_contains("requestId");
    std::optional<std::string> id = state.take_pending_by_rpc_id(rpc_id == nullptr ? boost::json::value() : *rpc_id);
    if (id) output.add(adapter::SessionOutput::RequestClosed{std::move(*id)});
    return;
  }
  for (model::AgentEvent& event : translate_notification(message.method, message.params, state, base::epoch_ms(clock.system_now())))
    output.add(std::move(event));
}

asio::awaitable<Next> on_request(jsonrpc::Incoming::Request& message, PumpState& state,
                                 const std::weak_ptr<jsonrpc::Connection>& connection, Outputs& output) {
  std::optional<adapter::IncomingRequest> accepted = accept_request(state, message.method, message.id, message.params);
  if (accepted) {
    output.add(std::move(*accepted));
    co_return Next::go_on;
  }
  // What came before goes out before the pump waits for the refusal's write.
  if (!output.flush()) co_return Next::end;
  if (std::shared_ptr<jsonrpc::Connection> live = connection.lock()) {
    // A failed refusal is the connection's own end (it kills a process that stopped reading).
    std::expected<void, AgentError> refused =
        co_await live->respond_error(message.id, not_supported_code, std::string(not_supported_message));
    (void)refused;
  }
  output.add(unsupported_notice(message.method));
  co_return Next::go_on;
}

// One message; Next::end when the pump must stop.
asio::awaitable<Next> handle(jsonrpc::Incoming& message, PumpState& state, const base::Clock& clock,
                             const std::weak_ptr<jsonrpc::Connection>& connection, Outputs& output) {
  if (auto* notification = std::get_if<jsonrpc::Incoming::Notification>(&message)) {
    on_notification(*notification, state, output, clock);
    co_return Next::go_on;
  }
  if (auto* request = std::get_if<jsonrpc::Incoming::Request>(&message)) {
    const Next next = co_await on_request(*request, state, connection, output);
    co_return next;
  }
  if (auto* exited = std::get_if<jsonrpc::Incoming::Exited>(&message)) {
    output.add(adapter::SessionOutput::Exited{exited->code});
    co_return Next::end;
  }
  // Answers nobody waits for and objects that are neither request nor notification: dropped.
  co_return Next::go_on;
}

// At most this many messages are handled before their outputs go out.
constexpr std::size_t max_batch = 256;

asio::awaitable<void> pump(std::weak_ptr<jsonrpc::Connection> connection, std::shared_ptr<PumpState> state,
                           jsonrpc::IncomingReceiver incoming, adapter::OutputSender sender, const base::Clock& clock) {
  Outputs output(std::move(sender));
  try {
    for (;;) {
      std::optional<jsonrpc::Incoming> message = co_await incoming.receive();
      if (!message) break;
      Next next = co_await handle(*message, *state, clock, connection, output);
      // Whatever else is queued already is handled too, in order, and the outputs go out together:
      // a streaming agent then costs one wake-up per batch rather than per line.
      for (std::size_t handled = 1; next == Next::go_on && handled < max_batch; ++handled) {
        message = incoming.try_receive();
        if (!message) break;
        next = co_await handle(*message, *state, clock, connection, output);
      }
      if (!output.flush() || next == Next::end) break;
    }
  } catch (const std::exception& error) {
    os::logger("agent::codex")->error("agent engine: the Codex pump failed: {}", error.what());
  }
  // What was handled before a failure still goes out.
  (void)output.flush();
}

}  // namespace

void spawn_pump(asio::any_io_executor executor, const std::shared_ptr<jsonrpc::Connection>& connection,
                std::shared_ptr<PumpState> state, jsonrpc::IncomingReceiver incoming, adapter::OutputSender output,
                const base::Clock& clock) {
  asio::co_spawn(executor,
                 pump(std::weak_ptr<jsonrpc::Connection>(connection), std::move(state), std::move(incoming),
                      std::move(output), clock),
                 asio::detached);
}

}  // namespace agent::codex
