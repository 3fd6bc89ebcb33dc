/*
 * Carries out the engine's public entry points on top of the shared inside that engine_state.hpp
 * declares. Each thread call takes that thread's async lock, loads its cached state, and then
 * reads it, decides a command against it, or commits provider output, so every step sees one
 * consistent projection. Dispatch checks the caller and the command id before locking, then either
 * stores a rejection receipt or commits the decided events and effects. Subscribing sends catch-up
 * and registers the subscriber under the same lock that commits publish under. The effect worker
 * claims stored effects one at a time outside any thread lock and records how each ended.
 */
#include "agent/engine/dispatch/engine.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "agent/engine/contract/observation.hpp"
#include "agent/engine/contract/thread_shell.hpp"
#include "agent/engine/decide/decide.hpp"
#include "agent/engine/dispatch/engine_state.hpp"
#include "agent/engine/policy/allow.hpp"
#include "agent/engine/projection/projection.hpp"
#include "agent/engine/store/effects.hpp"
#include "agent/engine/store/store.hpp"
#include "os/log.hpp"
#include "storage/call.hpp"

namespace agent::engine::dispatch {

using contract::DispatchError;
using storage::Connection;
using storage::StorageError;

// Built once, on the first call; later calls return the same logger.
const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = os::logger("agent::engine");
  return logger;
}

namespace {

// The answer to a command whose id already has a receipt.
std::expected<std::uint64_t, DispatchError> answer(const store::Receipt& stored, const store::ReceiptInput& input) {
  // A receipt answers only the same command: a matching id with another thread or fingerprint
  // means the id was reused for different content.
  if (stored.thread_id != input.thread_id || stored.fingerprint != input.fingerprint) {
    return std::unexpected(DispatchError::command_id_reused(input.command_id));
  }
  // A command refused before is refused again with the stored text; an accepted one gets its
  // earlier result sequence.
  if (stored.rejection) return std::unexpected(DispatchError::refused_before(*stored.rejection));
  return stored.result_sequence;
}

}  // namespace

Engine::Engine(storage::Database database, runtime::Runtime& runtime, EngineOptions options)
    : inner_(std::make_shared<detail::Inner>(std::move(database), runtime, std::move(options))) {}

const storage::Database& Engine::database() const { return inner_->database; }

const base::Clock& Engine::clock() const { return inner_->options.clock; }

boost::asio::awaitable<std::expected<std::optional<SubscriptionId>, StorageError>> Engine::subscribe_thread(
    std::string thread_id, std::optional<std::uint64_t> after, Subscriber subscriber) {
  using Result = std::expected<std::optional<SubscriptionId>, StorageError>;
  // The lock is held through catch-up and registration, so no commit can publish between them and
  // the subscriber misses no event.
  auto locked_op = inner_->lock(thread_id);
  Locked locked = co_await std::move(locked_op);
  auto loaded = co_await inner_->load(locked);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  ThreadState& state = locked.state();
  // A thread without a projection does not exist; this is an empty answer, not an error.
  if (!state.projection) co_return Result(std::nullopt);

  bool open = true;
  if (after) {
    auto events_job = [id = thread_id, from = *after](Connection& conn) { return store::thread_events(conn, id, from); };
    auto events = co_await inner_->database.call(std::move(events_job));
    if (!events) co_return std::unexpected(std::move(events.error()));
    for (const auto& stored : *events) {
      // Once the subscriber returns false, the remaining items are skipped but the loop still runs
      // to the end.
      if (open) open = subscriber(event_item(stored));
    }
  } else {
    contract::stream::Snapshot snapshot;
    // The snapshot carries the cached sequence, so the client knows which events follow it.
    snapshot.snapshot_sequence = state.sequence;
    snapshot.projection = contract::Owned<contract::ThreadProjection>(*state.projection);
    open = subscriber(contract::ThreadStreamItem(std::move(snapshot)));
  }
  if (open) open = subscriber(contract::ThreadStreamItem(contract::stream::Synchronized{}));

  // An id is drawn even when the subscriber closed during catch-up; that id is returned but never
  // registered.
  const SubscriptionId id = inner_->next_subscription.fetch_add(1);
  if (open) {
    std::lock_guard lock(inner_->subscriptions_mutex);
    inner_->subscriptions[thread_id].push_back(
        detail::Inner::Subscription{id, std::make_shared<const Subscriber>(std::move(subscriber))});
  }
  co_return Result(id);
}

void Engine::unsubscribe_thread(std::string_view thread_id, SubscriptionId id) const {
  inner_->unsubscribe(thread_id, id);
}


boost::asio::awaitable<std::expected<std::uint64_t, DispatchError>> Engine::dispatch(contract::AgentCommand command,
                                                                                      policy::Caller caller) {
  // Policy and id checks come before the lock, so a refused command takes no lock and no storage
  // job.
  if (auto allowed = policy::allow(command, caller); !allowed) co_return std::unexpected(allowed.error());
  if (!decide::valid_id(command.command_id())) {
    co_return std::unexpected(DispatchError::refused("A command id is 1 to 80 letters, digits, or hyphens."));
  }

  auto locked_op = inner_->lock(command.thread_id());
  Locked locked = co_await std::move(locked_op);
  // One clock reading, taken under the lock, dates both the receipt and the decision.
  const time::DateTimeUtc at = inner_->now();
  store::ReceiptInput input = store::ReceiptInput::of(command, at);

  auto loaded = co_await inner_->load(locked);
  if (!loaded) co_return std::unexpected(DispatchError::storage(std::move(loaded.error())));

  // With no instance_harness configured, every instance id resolves to nothing.
  static const decide::ProviderResolver no_instances = [](std::string_view) -> std::optional<std::string> {
    return std::nullopt;
  };
  const decide::ProviderResolver& resolver =
      inner_->options.instance_harness ? inner_->options.instance_harness : no_instances;
  decide::Outcome outcome = decide::decide(locked.state().projection, command, resolver, at);

  std::optional<std::string> refusal;
  if (!outcome) {
    refusal = decide::message(outcome.error());
  } else if (outcome->events.empty()) {
    refusal = "The command changed nothing.";
  }
  // The receipt of a command that came before is looked up in the same storage job that would store
  // this one's answer, and wins over it.
  if (refusal) {
    auto rejected_job = [input, text = *refusal](Connection& conn) { return store::commit_rejection(conn, input, text); };
    auto rejected = co_await inner_->database.call(std::move(rejected_job));
    if (!rejected) co_return std::unexpected(DispatchError::storage(std::move(rejected.error())));
    // An earlier receipt for the same id wins over this refusal.
    if (*rejected) co_return answer(**rejected, input);
    co_return std::unexpected(DispatchError::refused(std::move(*refusal)));
  }

  std::optional<std::string> cancel;
  // Only when the decision asks for it are the thread's pending effects cancelled in the same
  // commit.
  if (outcome->cancels_pending_effects) cancel = command.thread_id();
  std::vector<Child> children;
  auto committed = co_await inner_->commit(locked, std::move(outcome->events), std::move(outcome->effects), input,
                                           std::move(cancel), {}, children);
  // Clearing the vector releases any child locks the commit took, while the parent's lock is still
  // held.
  children.clear();
  if (!committed) co_return std::unexpected(std::move(committed.error()));
  if (committed->earlier) co_return answer(*committed->earlier, input);
  const auto& stored = committed->events;
  // When nothing was stored, the thread's current sequence is the answer; otherwise it is the last
  // stored event's sequence.
  co_return stored.empty() ? locked.state().sequence : sequence_of(stored.back());
}

boost::asio::awaitable<std::expected<std::vector<contract::StoredEvent>, StorageError>> Engine::ingest(
    std::string thread_id, IngestFn fn) {
  using Result = std::expected<std::vector<contract::StoredEvent>, StorageError>;
  auto locked_op = inner_->lock(thread_id);
  Locked locked = co_await std::move(locked_op);
  auto loaded = co_await inner_->load(locked);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  ThreadState& state = locked.state();
  if (!state.projection) co_return Result(std::vector<contract::StoredEvent>{});

  // Children are locked after the parent, which keeps the lock order of engine_state.hpp.
  auto locked_children = co_await inner_->children_of(*state.projection);
  if (!locked_children) co_return std::unexpected(std::move(locked_children.error()));
  std::vector<Child> children = std::move(*locked_children);

  const time::DateTimeUtc at = inner_->now();
  ingest::Children table;
  for (const auto& held : children) {
    // A child without a projection is left out of the table that `fn` sees.
    if (held.state().projection) table.add(held.thread_id, *held.state().projection);
  }
  ingest::Ingested ingested = fn(*state.projection, table, at);

  std::vector<contract::DomainEvent> events;
  // Every observation becomes an event of this thread, dated with the same reading `at`.
  for (const auto& observation : ingested.observations) events.push_back(observed(thread_id, observation, at));

  std::vector<contract::StoredEvent> stored;
  // With nothing to store, no storage job runs; live items are still folded and published below.
  if (!events.empty() || !ingested.child_rows.empty()) {
    auto committed = co_await inner_->commit(locked, std::move(events), {}, std::nullopt, std::nullopt,
                                             std::move(ingested.child_rows), children);
    if (!committed) {
      const auto& error = committed.error();
      // The commit answers with a DispatchError; a storage failure passes through unchanged, and
      // any other kind becomes a database error carrying its message.
      if (const auto* failed = std::get_if<DispatchError::Storage>(&error.kind)) {
        co_return std::unexpected(failed->error);
      }
      co_return std::unexpected(StorageError::database(error.message()));
    }
    stored = std::move(committed->events);
  }

  // Each live item goes to this thread or to one of its locked children; an item for any other
  // thread, or for a target without a projection, is dropped.
  for (auto& item : ingested.items) {
    ThreadState* target = nullptr;
    if (item.thread_id == thread_id) {
      target = &state;
    } else {
      for (auto& held : children) {
        if (held.thread_id == item.thread_id) target = &held.state();
      }
    }
    if (!target || !target->projection) continue;
    // Live items change only the cached projection; they are published but never stored.
    projection::upsert_turn_item(*target->projection, item);
    const std::string target_id = item.thread_id;
    std::vector<contract::ThreadStreamItem> live;
    live.push_back(contract::stream::Live{contract::Owned<contract::TurnItem>(std::move(item))});
    inner_->publish(target_id, live);
  }
  // Child locks are released only after every live item has been published.
  children.clear();
  co_return Result(std::move(stored));
}

boost::asio::awaitable<std::expected<std::vector<contract::StoredEvent>, StorageError>> Engine::observe(
    std::string thread_id, ObserveFn fn) {
  // Observe is ingest that ignores the children table and yields observations only, with no child
  // rows and no live items.
  IngestFn wrapped = [fn = std::move(fn)](const contract::ThreadProjection& projection, const ingest::Children&,
                                          time::DateTimeUtc at) {
    ingest::Ingested ingested;
    ingested.observations = fn(projection, at);
    return ingested;
  };
  auto ingesting = ingest(std::move(thread_id), std::move(wrapped));
  co_return co_await std::move(ingesting);
}

boost::asio::awaitable<std::expected<void, StorageError>> Engine::read(std::string thread_id, ReadFn fn) {
  auto locked_op = inner_->lock(std::move(thread_id));
  Locked locked = co_await std::move(locked_op);
  auto loaded = co_await inner_->load(locked);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  // `fn` runs under the thread's lock, so it sees the projection exactly as cached after the load.
  fn(locked.state().projection);
  co_return std::expected<void, StorageError>{};
}

boost::asio::awaitable<std::expected<std::optional<contract::ThreadProjection>, StorageError>> Engine::projection(
    std::string thread_id) {
  std::optional<contract::ThreadProjection> copy;
  // The copy is taken by reference; it is filled before `read` finishes and is returned only after
  // that.
  ReadFn copying = [&copy](const std::optional<contract::ThreadProjection>& p) { copy = p; };
  auto reading = read(std::move(thread_id), std::move(copying));
  auto done = co_await std::move(reading);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return copy;
}

boost::asio::awaitable<std::expected<ShellSnapshot, StorageError>> Engine::shell_snapshot() {
  using Rows = std::vector<std::pair<std::uint64_t, contract::ThreadShell>>;
  // The latest sequence and the rows are read in one job, so the snapshot's sequence matches its
  // rows.
  auto read_all_job = [](Connection& conn) -> std::expected<std::pair<std::uint64_t, Rows>, StorageError> {
    auto sequence = store::latest_sequence(conn);
    if (!sequence) return std::unexpected(std::move(sequence.error()));
    auto rows = store::shells(conn);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return std::pair{*sequence, std::move(*rows)};
  };
  auto read_all = co_await inner_->database.call(std::move(read_all_job));
  if (!read_all) co_return std::unexpected(std::move(read_all.error()));
  ShellSnapshot snapshot;
  snapshot.sequence = read_all->first;
  std::vector<contract::ThreadShell> archived;
  for (auto& [sequence, row] : read_all->second) {
    // A row counts as archived only when it has an archived time; only the rows without one are
    // sorted newest first, and archived rows follow in storage order.
    if (row.archived_at) {
      archived.push_back(std::move(row));
    } else {
      snapshot.rows.push_back(std::move(row));
    }
  }
  projection::sort_newest_first(snapshot.rows);
  for (auto& row : archived) snapshot.rows.push_back(std::move(row));
  co_return snapshot;
}

boost::asio::awaitable<std::expected<std::optional<store::Receipt>, StorageError>> Engine::accepted(
    std::string command_id) {
  auto result_job = [id = std::move(command_id)](Connection& conn) { return store::receipt(conn, id); };
  co_return co_await inner_->database.call(std::move(result_job));
}

void Engine::set_executor(std::shared_ptr<EffectExecutor> executor) {
  std::lock_guard lock(inner_->executor_mutex);
  // Only the first executor offered is kept.
  if (!inner_->executor) inner_->executor = std::move(executor);
}

void Engine::wake_worker(const std::string& thread_id) const { inner_->wake_worker(thread_id); }

boost::asio::awaitable<void> Engine::run_effects(std::string thread_id) {
  std::shared_ptr<EffectExecutor> executor;
  {
    std::lock_guard lock(inner_->executor_mutex);
    executor = inner_->executor;
  }
  // Without an executor the pass does nothing, and any stored effects stay pending.
  if (!executor) co_return;
  for (;;) {
    // Each claim is dated with a fresh clock reading taken when the job is built.
    auto claimed_job = [id = thread_id, at = inner_->now()](Connection& conn) {
      return store::claim_next_effect(conn, id, at);
    };
    auto claimed = co_await inner_->database.call(std::move(claimed_job));
    if (!claimed) {
      log()->error(fmt::format("agent engine: could not read the effects: {}", claimed.error().message()));
      // A storage failure ends the pass; it is only logged, and the effects stay stored.
      co_return;
    }
    // When no effect can be claimed, the pass ends.
    if (!*claimed) co_return;
    store::StoredEffect effect = std::move(**claimed);
    const std::string effect_id = effect.id;
    // The effect runs without the thread's lock, so the executor may commit through this engine
    // while it runs.
    auto outcome_op = executor->execute(*this, std::move(effect));
    std::expected<void, std::string> outcome = co_await std::move(outcome_op);
    std::optional<std::string> failure;
    if (!outcome) failure = std::move(outcome.error());
    auto recorded_job = [effect_id, failure, at = inner_->now()](Connection& conn) {
      // The failure flag and the failure text both come from the executor's result; a success
      // records no text.
      return store::finish_effect(conn, effect_id, failure.has_value(), failure, at);
    };
    auto recorded = co_await inner_->database.call(std::move(recorded_job));
    if (!recorded) {
      log()->error(fmt::format("agent engine: could not record an effect: {}", recorded.error().message()));
      co_return;
    }
  }
}

}  // namespace agent::engine::dispatch
