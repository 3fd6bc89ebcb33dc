#pragma once

// The engine: the event-sourced store of chat threads. Every change of a thread enters as one
// command (dispatch) or as observed provider output (ingest, observe); all work on one thread runs
// behind that thread's async lock, which is held across the receipt look-up, the load, the
// decision, the one storage transaction, the publication to subscribers and the worker wake-up.
// Effects that a commit stored are carried out afterwards by one worker task per thread through the
// EffectExecutor, oldest first, without the thread's lock.
//
// The engine's maps (cells, subscriptions, workers) sit behind ordinary mutexes held only for one
// look-up or insert, never across a wait and never while a subscriber runs. They, the cached thread
// states and the commit live in "dispatch/engine_state.hpp", beside the implementation: this header
// only names the records it passes (a caller includes those it builds or reads) and includes just the
// errors its calls answer with.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/engine/contract/dispatch_error.hpp"
#include "agent/engine/contract/fwd.hpp"
#include "agent/engine/decide/provider_resolver.hpp"
#include "agent/engine/policy/caller.hpp"
#include "base/clock.hpp"
#include "storage/error.hpp"

namespace runtime {
class Runtime;
}

namespace storage {
class Database;
}

namespace agent::engine::time {
class DateTimeUtc;
}

namespace agent::engine::ingest {
struct Ingested;
class Children;
}  // namespace agent::engine::ingest

namespace agent::engine::store {
struct StoredEffect;
struct Receipt;
}  // namespace agent::engine::store

namespace agent::engine::dispatch {

using SubscriptionId = std::uint64_t;

// Receives the stream of one thread, on the committing task and under the thread's lock: it must
// return promptly and must not wait for the thread. Returns false once its client has gone; the
// engine then drops it instead of feeding it for ever.
using Subscriber = std::function<bool(const contract::ThreadStreamItem&)>;

class Engine;

// Carries out stored effects: the provider runtime in the application, a recording fake in tests.
class EffectExecutor {
 public:
  virtual ~EffectExecutor() = default;
  // Performs the effect; a failure text is recorded on the effect row. May commit observations
  // through the engine while it runs.
  virtual boost::asio::awaitable<std::expected<void, std::string>> execute(Engine engine,
                                                                          store::StoredEffect effect) = 0;
};

// What the engine reports to telemetry; empty hooks report nothing.
struct EngineReports {
  // A fault of the given kind ("AgentStorage") with its text.
  std::function<void(std::string_view kind, std::string_view text)> fault;
  // A finished provider turn of a main (not subagent) provider thread.
  std::function<void(std::string_view driver, contract::ProviderTurnStatus status,
                     std::optional<std::uint64_t> duration_ms)>
      agent_turn;
};

struct EngineOptions {
  // Maps an agent instance id to its driver name when the instance is configured and enabled.
  decide::ProviderResolver instance_harness;
  // The engine clock: the time of every event it records, cut to whole milliseconds. Must outlive
  // the engine.
  const base::Clock& clock = base::SystemClock::instance();
  EngineReports reports;
};

// Every thread-list row with the latest sequence of the log, read in one storage job.
struct ShellSnapshot {
  std::uint64_t sequence = 0;
  // Rows without "archivedAt", newest "updatedAt" first (stable); then archived rows in storage
  // order.
  std::vector<contract::ThreadShell> rows;
};

using IngestFn = std::function<ingest::Ingested(const contract::ThreadProjection& projection,
                                                const ingest::Children& children, time::DateTimeUtc now)>;
using ObserveFn = std::function<std::vector<contract::Observation>(const contract::ThreadProjection& projection,
                                                                   time::DateTimeUtc now)>;
using ReadFn = std::function<void(const std::optional<contract::ThreadProjection>& projection)>;

namespace detail {
struct Inner;
}

// A shared handle: copies share one engine, which lives as long as any handle.
class Engine {
 public:
  Engine(storage::Database database, runtime::Runtime& runtime, EngineOptions options = {});

  // One command from the given caller: the stored sequence of the last event it committed, the
  // thread's sequence when it committed nothing, or the result sequence of its stored receipt when
  // the same command came before.
  boost::asio::awaitable<std::expected<std::uint64_t, contract::DispatchError>> dispatch(
      contract::AgentCommand command, policy::Caller caller);

  // Provider output: under the thread's lock (and its children's), `fn` says what to add; the
  // observations are committed, the live items folded into the cache and published. Nothing for a
  // thread that does not exist.
  boost::asio::awaitable<std::expected<std::vector<contract::StoredEvent>, storage::StorageError>> ingest(
      std::string thread_id, IngestFn fn);
  boost::asio::awaitable<std::expected<std::vector<contract::StoredEvent>, storage::StorageError>> observe(
      std::string thread_id, ObserveFn fn);

  // Calls `fn` with the thread's projection (absent when the thread has none) under its lock.
  boost::asio::awaitable<std::expected<void, storage::StorageError>> read(std::string thread_id, ReadFn fn);
  // A copy of the thread's projection.
  boost::asio::awaitable<std::expected<std::optional<contract::ThreadProjection>, storage::StorageError>>
  projection(std::string thread_id);

  boost::asio::awaitable<std::expected<ShellSnapshot, storage::StorageError>> shell_snapshot();
  boost::asio::awaitable<std::expected<std::optional<store::Receipt>, storage::StorageError>> accepted(
      std::string command_id);

  // Catch-up (the events after `after`, or one snapshot), "synchronized", then every committed event
  // and live item. Absent when the thread does not exist.
  boost::asio::awaitable<std::expected<std::optional<SubscriptionId>, storage::StorageError>> subscribe_thread(
      std::string thread_id, std::optional<std::uint64_t> after, Subscriber subscriber);
  void unsubscribe_thread(std::string_view thread_id, SubscriptionId id) const;

  // Fills the executor slot once; a second offer is dropped.
  void set_executor(std::shared_ptr<EffectExecutor> executor);
  // Makes sure the thread has a worker and sends it one wake-up.
  void wake_worker(const std::string& thread_id) const;
  // One pass of the thread's worker: claims and performs effects, oldest first, until none is left.
  boost::asio::awaitable<void> run_effects(std::string thread_id);
  // At start-up, before any worker runs: retires open effects and settles lost work of the threads
  // marked as needing recovery. The marked threads whose locks are free are settled together: their
  // settling events and recomputed marks are stored in one transaction, so a failure leaves each of
  // them as it was; a thread held elsewhere or with child threads is settled on its own after them.
  // A thread whose events do not read fails alone: it is logged, reported as the fault
  // "AgentRecovery" and left as it is (mark included, so the next start tries it again), and the
  // pass goes on with the others; only a failure to store fails the pass.
  boost::asio::awaitable<std::expected<void, storage::StorageError>> recover();
  // At start-up, after recover(): wakes the worker of every thread with a pending effect.
  boost::asio::awaitable<std::expected<void, storage::StorageError>> resume_effects();

  const storage::Database& database() const;
  // The clock the engine dates its events with, for the services on it that date what they record.
  const base::Clock& clock() const;

 private:
  friend struct detail::Inner;
  friend class WeakEngine;
  explicit Engine(std::shared_ptr<detail::Inner> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<detail::Inner> inner_;
};

// A handle that does not keep the engine alive: services that outlive it (the links keeper) ask for
// the engine per call and learn when it has closed.
class WeakEngine {
 public:
  WeakEngine() = default;
  explicit WeakEngine(const Engine& engine) : inner_(engine.inner_) {}

  // The engine while any strong handle still holds it.
  std::optional<Engine> lock() const {
    if (auto inner = inner_.lock()) return Engine(std::move(inner));
    return std::nullopt;
  }

 private:
  std::weak_ptr<detail::Inner> inner_;
};

}  // namespace agent::engine::dispatch
