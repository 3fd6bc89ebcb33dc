#pragma once

// The task that reads one Agent Client Protocol agent's messages for the whole life of its session
// and turns them into session output: session/update notifications into events, permission
// requests into user requests or automatic answers (any other request is refused with -32601),
// the answer to the turn's last session/prompt into the turn's end, the answer to a pending
// session/load into the start's result, and the end of the process into `Exited`.
//
// The pump holds the connection only weakly: when the session goes away without a stop, the
// connection's drop still ends the agent, and the pump then ends with the process. Events go out one
// at a time in order; once nobody receives them the pump stops. Nothing the agent writes is logged.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent/acp/state.hpp"
#include "agent/adapter/output.hpp"
#include "agent/jsonrpc/connection.hpp"
#include "runtime/sync.hpp"

namespace agent::acp {

// The hand-over of a session/load answer from the pump to the waiting start. While it is occupied
// the pump drops every session/update: they replay the old conversation.
class LoadSlot {
 public:
  using Sender = runtime::Oneshot<jsonrpc::Outcome>::Sender;

  // Occupies the slot for request `id`, closing an earlier sender.
  void occupy(std::uint64_t id, Sender sender);
  // Empties the slot; the waiting start sees its channel closed.
  void clear();
  bool occupied() const;
  // Hands `outcome` over when the slot waits for `id`; false otherwise.
  bool deliver(std::uint64_t id, jsonrpc::Outcome& outcome);

 private:
  mutable std::mutex mutex_;
  std::optional<std::pair<std::uint64_t, Sender>> pending_;
};

// Starts the pump on `executor` (the connection's own, Connection::executor) and returns at once.
void spawn_pump(boost::asio::any_io_executor executor, std::weak_ptr<jsonrpc::Connection> connection,
                std::shared_ptr<AcpState> state, std::shared_ptr<LoadSlot> load, jsonrpc::IncomingReceiver incoming,
                adapter::OutputSender output);

// Answers every pending permission request "cancelled" and withdraws it from the user
// (`RequestClosed`), in the map's order; write failures are ignored.
boost::asio::awaitable<void> cancel_pending(AcpState& state, std::shared_ptr<jsonrpc::Connection> connection,
                                            const adapter::OutputSender& output);

}  // namespace agent::acp
