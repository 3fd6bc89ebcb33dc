#pragma once

// The insides of a DevTools connection, shared by the handle (cdp.cpp) and the socket tasks
// (connection.cpp), and kept out of cdp.hpp so that its users compile neither the queues nor the
// WebSocket client.
//
// Lock rules: the pending table's lock and an event queue's lock are each held for one insert,
// removal or take-all and never across a wait; nothing is destroyed or woken while one is held.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/json/value.hpp>

#include "agent/cdp/cdp.hpp"
#include "runtime/locked.hpp"
#include "runtime/queue.hpp"
#include "runtime/sync.hpp"

namespace agent::cdp {

// What a caller's reply slot receives: the reply's result, or why there is none.
using Reply = std::expected<boost::json::value, Error>;
using ReplySlot = runtime::Oneshot<Reply>::Sender;
using PendingTable = runtime::Locked<std::unordered_map<std::uint64_t, ReplySlot>>;

// The pending table's key that marks it closed (command ids start at 1).
inline constexpr std::uint64_t closed_mark = 0;
inline constexpr std::size_t frames_capacity = 4;
inline constexpr std::size_t frames_message_limit = 3 * 1024 * 1024;
inline constexpr std::size_t message_limit = 64 * 1024 * 1024;
inline constexpr std::size_t socket_buffer_bytes = 128 * 1024;

// The queue between a connection's reader and the one consumer of its events. The sending side is
// the last `Events` copy, the receiving side the last `EventQueue` copy; each marks its end gone
// when it is dropped.
struct EventCore {
  std::mutex mutex;
  std::deque<boost::json::value> items;
  std::size_t capacity;
  bool sender_gone = false;
  bool receiver_gone = false;
  runtime::Notify ready;  // one wake-up per queued item or end; kept while nobody waits

  explicit EventCore(std::size_t capacity) : capacity(capacity) {}
};

struct Events::State {
  std::shared_ptr<EventCore> core;
  bool frames;

  State(std::shared_ptr<EventCore> core, bool frames) : core(std::move(core)), frames(frames) {}
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;
};

struct EventQueue::State {
  std::shared_ptr<EventCore> core;

  explicit State(std::shared_ptr<EventCore> core) : core(std::move(core)) {}
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;
};

struct Cdp::State {
  // Every handle's way to the writer; the writer ends once the last one is gone.
  runtime::QueueSender<std::string> outgoing;
  // Shared with the reader, which answers and, when it ends, fails what is left.
  std::shared_ptr<PendingTable> pending;
  std::atomic<std::uint64_t> next_id{1};
  Timings timings;
};

Error closed_error();

// Removes the slot of `id` from the table, outside whose lock the slot is then dropped. True when
// there was one.
bool drop_pending(PendingTable& pending, std::uint64_t id);

// What the reader does with one incoming text message: answers the caller of a reply, hands any
// other JSON document to the sink and drops what is no JSON. False when the sink can take no more
// (the reader then stops).
bool take_incoming(PendingTable& pending, std::optional<Events>& sink, std::string_view text);

// The reader's last step: every caller still waiting gets "The browser connection closed.", and so
// does every later call, at once.
void fail_waiting(PendingTable& pending);

}  // namespace agent::cdp
