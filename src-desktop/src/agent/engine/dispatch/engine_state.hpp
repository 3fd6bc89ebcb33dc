#pragma once

// The inside of the engine handle, for its own units only (the facade in engine.cpp, the inside in
// inner.cpp, start-up repair in recovery.cpp): the cached state of each thread behind its async
// lock, the subscriptions, the effect workers and the steps every entry point shares (lock, load,
// commit, publish).
//
// Lock order: a thread's async lock before its children's (a commit locks a child it did not hold
// yet only while holding the parent). The maps' mutexes are held for one look-up or insert, never
// across a wait and never while a subscriber runs.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/engine/contract/dispatch_error.hpp"
#include "agent/engine/contract/event.hpp"
#include "agent/engine/contract/projection.hpp"
#include "agent/engine/contract/stream.hpp"
#include "agent/engine/dispatch/engine.hpp"
#include "agent/engine/effects/request.hpp"
#include "agent/engine/ingest/ingested.hpp"
#include "agent/engine/store/receipt.hpp"
#include "agent/engine/store/store.hpp"
#include "agent/engine/time.hpp"
#include "runtime/sync.hpp"
#include "storage/database.hpp"
#include "storage/error.hpp"

namespace spdlog {
class logger;
}

namespace agent::engine::dispatch {

// The engine's log. Its records are formatted with fmt::format before they are written, so that the
// units that log do not each build the logger's own formatting.
const std::shared_ptr<spdlog::logger>& log();

// A stored event's sequence as the cached state and the stream count it.
std::uint64_t sequence_of(const contract::StoredEvent& stored);
// A stored event as its thread's stream hands it out.
contract::ThreadStreamItem event_item(const contract::StoredEvent& stored);

// The child threads a commit's events and routed rows name, in order of first appearance: the
// subagent records first, then the routed rows.
std::vector<std::string> children_named(const std::vector<contract::DomainEvent>& events,
                                        const std::vector<ingest::ChildRows>& child_rows);

// The cached state of one thread; touched only while the thread's lock is held. While `loaded` is
// true, `projection` is the fold of every stored event of the thread up to `sequence`.
struct ThreadState {
  std::optional<contract::ThreadProjection> projection;
  std::uint64_t sequence = 0;
  bool loaded = false;

  void reset() { *this = ThreadState{}; }
};

// One per thread ever touched; shared by every caller.
struct ThreadCell {
  runtime::AsyncMutex lock;
  ThreadState state;
};

// A thread whose lock is held: its cell and the lock's guard. Dropping it releases the lock.
struct Locked {
  std::string thread_id;
  std::shared_ptr<ThreadCell> cell;
  runtime::AsyncMutex::Guard guard;

  ThreadState& state() const { return cell->state; }
};

// A locked child (subagent) thread, carried through a commit and released by the caller after the
// parent's work is done.
using Child = Locked;

// A commit's batch before it is stored, with what its publication needs once it is.
struct Prepared {
  // The thread's own events (with its follow-ups) come first; its children's follow them.
  store::Commit batch;
  std::size_t own = 0;
  // Provider turns that the commit finishes.
  std::set<std::string> finished;
  // Whether the commit stores effects, so that the thread's worker is woken once it is stored.
  bool wakes = false;
};

namespace detail {

// A worker's wake-ups: a count, so that several waiting wake-ups each run a pass.
struct Wake {
  std::mutex mutex;
  std::size_t pending = 0;
  bool closed = false;
  runtime::Notify notify;

  void send();
  void close();
};

struct Inner : std::enable_shared_from_this<Inner> {
  Inner(storage::Database db, runtime::Runtime& rt, EngineOptions opts);
  ~Inner();

  storage::Database database;
  runtime::Runtime* runtime;
  EngineOptions options;

  std::mutex cells_mutex;
  std::map<std::string, std::shared_ptr<ThreadCell>, std::less<>> cells;

  struct Subscription {
    SubscriptionId id;
    std::shared_ptr<const Subscriber> subscriber;
  };
  std::mutex subscriptions_mutex;
  std::map<std::string, std::vector<Subscription>, std::less<>> subscriptions;
  std::atomic<SubscriptionId> next_subscription{1};

  std::mutex executor_mutex;
  std::shared_ptr<EffectExecutor> executor;

  std::mutex workers_mutex;
  std::map<std::string, std::shared_ptr<Wake>, std::less<>> workers;

  // The engine clock.
  time::DateTimeUtc now() const;
  // The time a commit dates its effect rows with: its events' own (one reading of the engine clock
  // dates both), or a reading of its own for a commit without events.
  time::DateTimeUtc written_at(const store::Commit& batch) const;

  // The shared cell of a thread, created empty on first use.
  std::shared_ptr<ThreadCell> cell(const std::string& thread_id);
  boost::asio::awaitable<Locked> lock(std::string thread_id);
  // Folds the thread's stored events into its cell unless it is loaded already.
  boost::asio::awaitable<std::expected<void, storage::StorageError>> load(Locked& locked);
  // A child thread, locked and loaded.
  boost::asio::awaitable<std::expected<Child, storage::StorageError>> child(std::string thread_id);
  // Every child thread of the projection's subagents, locked and loaded, in order of id.
  boost::asio::awaitable<std::expected<std::vector<Child>, storage::StorageError>> children_of(
      const contract::ThreadProjection& projection);

  // Applies the events to the cached projection, adds the follow-up rows of runs that ended and the
  // rows of the child threads, stores everything in one transaction and publishes it. On a storage
  // failure, or when the receipt shows the command came before, the caches of the thread and its
  // children are dropped so that the next use reads them from the log again.
  boost::asio::awaitable<std::expected<store::Committed, contract::DispatchError>> commit(
      Locked& locked, std::vector<contract::DomainEvent> events, std::vector<effects::PendingEffect> effects,
      std::optional<store::ReceiptInput> receipt, std::optional<std::string> cancel_pending,
      std::vector<ingest::ChildRows> child_rows, std::vector<Child>& children);

  // The steps of a commit. First, on the thread alone: notes the provider turns the events finish,
  // applies the events to the cached projection, adds the follow-up rows and effects of runs that
  // ended, and the thread's row.
  Prepared apply_own(Locked& locked, std::vector<contract::DomainEvent> events,
                     std::vector<effects::PendingEffect> effects);
  // Then the child threads that the events and routed rows name: each locked (unless `children`
  // holds it already), its events and its row added.
  boost::asio::awaitable<std::expected<void, contract::DispatchError>> add_children(
      Locked& locked, Prepared& prepared, std::vector<ingest::ChildRows> child_rows, std::vector<Child>& children);
  // Once stored: the cached sequences, the turn reports, the publication and the worker wake-up.
  void finish(Locked& locked, const Prepared& prepared, const std::vector<contract::StoredEvent>& stored,
              std::vector<Child>& children);

  // Whether the thread has a subscriber, so that nothing is built for a stream no one reads.
  bool subscribed(const std::string& thread_id);
  void publish(const std::string& thread_id, const std::vector<contract::ThreadStreamItem>& items);
  void unsubscribe(std::string_view thread_id, SubscriptionId id);

  // Makes sure the thread has a worker and sends it one wake-up.
  void wake_worker(const std::string& thread_id);
  // Holds the engine only weakly between passes, so an idle worker never keeps it alive.
  static boost::asio::awaitable<void> worker(std::weak_ptr<Inner> weak, std::shared_ptr<Wake> wake,
                                             std::string thread_id);
};

}  // namespace detail

}  // namespace agent::engine::dispatch
