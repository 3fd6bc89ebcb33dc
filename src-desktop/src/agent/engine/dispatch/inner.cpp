// The inside of the engine handle: the per-thread cells and locks, loading a thread from its log,
// the steps of a commit, the subscriptions and the effect workers.

#include <algorithm>
#include <set>

#include "agent/engine/checkpoints/checkpoints.hpp"
#include "agent/engine/children/commit.hpp"
#include "agent/engine/contract/observation.hpp"
#include "agent/engine/contract/thread_shell.hpp"
#include "agent/engine/decide/queue.hpp"
#include "agent/engine/dispatch/engine_state.hpp"
#include "agent/engine/projection/projection.hpp"
#include "agent/engine/projection/shell_row.hpp"
#include "agent/engine/store/store.hpp"
#include "runtime/runtime.hpp"
#include "storage/call.hpp"

namespace agent::engine::dispatch {

using contract::DispatchError;
using contract::DomainEventType;
using contract::RunStatus;
using storage::Connection;
using storage::StorageError;

namespace {

// A turn counts as finished once it has a completion time or any of the statuses completed,
// interrupted, failed or cancelled; this test is applied to the incoming turn update, not to the
// cached one.
bool turn_finished(const contract::ProviderTurn& turn) {
  using S = contract::ProviderTurnStatus;
  return turn.completed_at.has_value() || turn.status == S::completed || turn.status == S::interrupted ||
         turn.status == S::failed || turn.status == S::cancelled;
}

// Open means no completion time and a status of pending or running. Paired with turn_finished, it
// picks out only turns that go from open to finished, so a repeated finishing update for a turn
// already closed is not counted twice.
bool turn_open(const contract::ProviderTurn& turn) {
  using S = contract::ProviderTurnStatus;
  return !turn.completed_at && (turn.status == S::pending || turn.status == S::running);
}

// The shell row stored with a commit pairs the thread's shell with its recovery mark, both taken
// from the folded state, so the row written in the same transaction as the events matches them.
store::ShellRow row_of(const contract::ThreadProjection& projection) {
  return store::ShellRow{projection::shell(projection), projection::needs_recovery(projection)};
}

}  // namespace

// A negative stored sequence clamps to 0 instead of wrapping to a huge unsigned value, e.g. -1
// gives 0.
std::uint64_t sequence_of(const contract::StoredEvent& stored) {
  return stored.sequence < 0 ? 0 : static_cast<std::uint64_t>(stored.sequence);
}

contract::ThreadStreamItem event_item(const contract::StoredEvent& stored) {
  return contract::stream::Event{sequence_of(stored), contract::Owned<contract::DomainEvent>(stored.event)};
}

// Child ids in order of first appearance: first those named by subagent_updated events, then those
// of the routed rows, each kept once. Example: events naming b, a, b and rows for c, a give b, a,
// c. A linear search keeps this order, which a set would not.
std::vector<std::string> children_named(const std::vector<contract::DomainEvent>& events,
                                        const std::vector<ingest::ChildRows>& child_rows) {
  std::vector<std::string> order;
  auto note = [&](const std::string& id) {
    if (std::find(order.begin(), order.end(), id) == order.end()) order.push_back(id);
  };
  for (const auto& event : events) {
    if (event.body.type() != DomainEventType::subagent_updated) continue;
    const auto& subagent = event.body.payload<DomainEventType::subagent_updated>();
    if (subagent.child_thread_id) note(*subagent.child_thread_id);
  }
  for (const auto& entry : child_rows) note(entry.child_thread_id);
  return order;
}

namespace detail {

// The count is raised under the mutex and the notify is sent after releasing it. Once closed,
// sends are dropped, so no further passes are counted.
void Wake::send() {
  {
    std::lock_guard lock(mutex);
    if (closed) return;
    ++pending;
  }
  notify.notify_one();
}

// The notify wakes a worker waiting in notified(), which then sees closed and returns.
void Wake::close() {
  {
    std::lock_guard lock(mutex);
    closed = true;
  }
  notify.notify_one();
}

Inner::Inner(storage::Database db, runtime::Runtime& rt, EngineOptions opts)
    : database(std::move(db)), runtime(&rt), options(std::move(opts)) {}

// Closing every wake ends each worker's loop at its next check, even when passes are still
// pending, because the worker tests closed before pending.
Inner::~Inner() {
  std::lock_guard lock(workers_mutex);
  for (auto& [id, wake] : workers) wake->close();
}

time::DateTimeUtc Inner::now() const { return time::DateTimeUtc::from_time_point(options.clock.system_now()); }

// The last event's occurred_at, or now when the batch holds no events, e.g. a receipt or
// cancellation alone.
time::DateTimeUtc Inner::written_at(const store::Commit& batch) const {
  return batch.events.empty() ? now() : batch.events.back().occurred_at;
}

// One cell per thread id, created on first use and not removed here. cells_mutex guards only the
// map; the cell's state is guarded by the cell's own async lock.
std::shared_ptr<ThreadCell> Inner::cell(const std::string& thread_id) {
  std::lock_guard lock(cells_mutex);
  auto found = cells.find(thread_id);
  if (found != cells.end()) return found->second;
  auto made = std::make_shared<ThreadCell>();
  cells.emplace(thread_id, made);
  return made;
}

// The id is taken by value because the coroutine may outlive the caller's argument. The returned
// Locked owns both the cell and the guard, so the thread stays locked until the Locked is
// destroyed.
boost::asio::awaitable<Locked> Inner::lock(std::string thread_id) {
  std::shared_ptr<ThreadCell> held = cell(thread_id);
  runtime::AsyncMutex::Guard guard = co_await held->lock.lock();
  co_return Locked{std::move(thread_id), std::move(held), std::move(guard)};
}

// Folds the whole log once; while loaded stays true, later calls return at once. On a read failure
// the state is left untouched and unloaded, so the next call tries again.
boost::asio::awaitable<std::expected<void, StorageError>> Inner::load(Locked& locked) {
  ThreadState& state = locked.state();
  if (state.loaded) co_return std::expected<void, StorageError>{};
  // The events are folded on the storage thread as they are read, each while it is fresh in the
  // cache, and no list of them is ever held.
  using Folded = std::pair<std::optional<contract::ThreadProjection>, std::uint64_t>;
  // The id is captured by value because the job runs on the storage thread after this frame has
  // suspended. last ends as the sequence of the last event read, or 0 for a thread with no events.
  auto folded_job = [id = locked.thread_id](Connection& conn) -> std::expected<Folded, StorageError> {
    projection::Replay replay;
    std::uint64_t last = 0;
    auto read = store::each_thread_event(conn, id, 0, [&](contract::StoredEvent&& stored) {
      last = sequence_of(stored);
      replay.apply(std::move(stored.event));
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return Folded{std::move(replay).take(), last};
  };
  auto folded = co_await database.call(std::move(folded_job));
  if (!folded) co_return std::unexpected(std::move(folded.error()));
  // The cached state changes only after the whole read has succeeded.
  state.projection = std::move(folded->first);
  state.sequence = folded->second;
  state.loaded = true;
  co_return std::expected<void, StorageError>{};
}

// On a load failure the Locked is dropped here, which releases the thread's lock before the error
// is returned.
boost::asio::awaitable<std::expected<Child, StorageError>> Inner::child(std::string thread_id) {
  auto locked_op = lock(std::move(thread_id));
  Locked locked = co_await std::move(locked_op);
  auto loaded = co_await load(locked);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  co_return std::move(locked);
}

// The set drops duplicate ids and makes children lock in sorted id order. On the first failure the
// error is returned, and the children already locked are destroyed with the vector, which releases
// their locks.
boost::asio::awaitable<std::expected<std::vector<Child>, StorageError>> Inner::children_of(
    const contract::ThreadProjection& projection) {
  std::set<std::string> ids;
  for (const auto& subagent : projection.subagents) {
    if (subagent.child_thread_id) ids.insert(*subagent.child_thread_id);
  }
  std::vector<Child> children;
  for (const auto& id : ids) {
    auto locked_op = child(id);
    auto locked = co_await std::move(locked_op);
    if (!locked) co_return std::unexpected(std::move(locked.error()));
    children.push_back(std::move(*locked));
  }
  co_return children;
}

bool Inner::subscribed(const std::string& thread_id) {
  std::lock_guard lock(subscriptions_mutex);
  return subscriptions.contains(thread_id);
}

// The subscriber list is copied under the lock and called outside it, so a subscriber may
// subscribe or unsubscribe without blocking on subscriptions_mutex. A subscriber that returns
// false gets no later item of this batch and is removed once the batch has been delivered.
void Inner::publish(const std::string& thread_id, const std::vector<contract::ThreadStreamItem>& items) {
  if (items.empty()) return;
  std::vector<Subscription> copied;
  {
    std::lock_guard lock(subscriptions_mutex);
    auto found = subscriptions.find(thread_id);
    if (found == subscriptions.end()) return;
    copied = found->second;
  }
  std::vector<SubscriptionId> gone;
  for (const auto& item : items) {
    for (const auto& subscription : copied) {
      if (std::find(gone.begin(), gone.end(), subscription.id) != gone.end()) continue;
      if (!(*subscription.subscriber)(item)) gone.push_back(subscription.id);
    }
  }
  for (const auto id : gone) unsubscribe(thread_id, id);
}

// The thread's entry is erased when its last subscription goes, so subscribed() turns false and
// finish stops building items for it.
void Inner::unsubscribe(std::string_view thread_id, SubscriptionId id) {
  std::lock_guard lock(subscriptions_mutex);
  auto found = subscriptions.find(thread_id);
  if (found == subscriptions.end()) return;
  auto& list = found->second;
  std::erase_if(list, [id](const auto& subscription) { return subscription.id == id; });
  if (list.empty()) subscriptions.erase(found);
}

// Folds the caller's events into the cached projection before anything is stored, so every failure
// after this point must reset the cache. It then appends follow-up observation events, checkpoint
// captures for runs this commit ended, and follow-up effects. own counts this thread's events,
// observations included, which lets finish split the stored events between this thread and its
// children.
Prepared Inner::apply_own(Locked& locked, std::vector<contract::DomainEvent> events,
                          std::vector<effects::PendingEffect> effects) {
  std::optional<contract::ThreadProjection>& projection = locked.state().projection;
  Prepared prepared;

  // Turns that this commit finishes, noted before anything is applied.
  for (const auto& event : events) {
    if (event.body.type() != DomainEventType::provider_turn_updated) continue;
    const auto& turn = event.body.payload<DomainEventType::provider_turn_updated>();
    // Only turns that were open in the projection before this commit are counted; with no
    // projection yet, nothing is.
    if (!turn_finished(turn) || !projection) continue;
    for (const auto& known : projection->provider_turns) {
      if (known.id == turn.id && turn_open(known)) prepared.finished.insert(turn.id);
    }
  }
  // Runs in flight before the commit. Checked again after applying, they show which runs this
  // commit ended and with what status.
  std::vector<std::string> active;
  if (projection) {
    for (const auto& run : projection->runs) {
      if (contract::is_in_flight(run.status)) active.push_back(run.id);
    }
  }

  // apply takes the optional itself, so the first events of a thread may create the projection.
  for (const auto& event : events) projection::apply(projection, event);

  if (projection) {
    std::vector<RunStatus> ended;
    std::vector<effects::PendingEffect> captures;
    for (const auto& run_id : active) {
      const contract::Run* run = projection::run(*projection, run_id);
      if (!run || contract::is_in_flight(run->status)) continue;
      ended.push_back(run->status);
      if (auto capture = checkpoints::capture_effect(*projection, run_id)) captures.push_back(std::move(*capture));
    }
    const time::DateTimeUtc at = events.empty() ? now() : events.back().occurred_at;
    // follow_up sees the statuses of the ended runs. The observations it returns are applied at
    // once and appended, so they are stored and counted as this thread's own.
    decide::queue::FollowUp follow = decide::queue::follow_up(*projection, ended, at);
    for (const auto& observation : follow.observations) {
      contract::DomainEvent event = contract::observed(locked.thread_id, observation, at);
      projection::apply(projection, event);
      events.push_back(std::move(event));
    }
    // Effects end up in this order: the caller's own, then the checkpoint captures, then the
    // follow-up effects.
    for (auto& capture : captures) effects.push_back(std::move(capture));
    for (auto& effect : follow.effects) effects.push_back(std::move(effect));
    prepared.batch.shells.push_back(row_of(*projection));
  }

  prepared.own = events.size();
  // The worker is woken only when this commit stores at least one effect.
  prepared.wakes = !effects.empty();
  prepared.batch.events = std::move(events);
  prepared.batch.effects = std::move(effects);
  return prepared;
}

// For each child named by the batch, reuses the caller's lock on the child or locks and loads it,
// asks children::commit for the child's events, appends them after this thread's events, and adds
// the child's shell row. The child's cached projection is passed in, and its row is taken from it
// afterwards. finish relies on each child's events forming one consecutive group after the own
// events.
boost::asio::awaitable<std::expected<void, DispatchError>> Inner::add_children(
    Locked& locked, Prepared& prepared, std::vector<ingest::ChildRows> child_rows, std::vector<Child>& children) {
  const std::optional<contract::ThreadProjection>& projection = locked.state().projection;
  if (!projection) co_return std::expected<void, DispatchError>{};
  std::vector<contract::DomainEvent>& events = prepared.batch.events;

  // The latest subagent record per child, then the routed rows, in order of first appearance.
  const time::DateTimeUtc at = events.empty() ? now() : events.back().occurred_at;
  const std::vector<std::string> order = children_named(events, child_rows);
  // insert_or_assign keeps the last subagent record per child when a batch updates the same child
  // more than once.
  std::map<std::string, contract::Subagent, std::less<>> latest;
  std::map<std::string, std::vector<contract::DomainEventBody>, std::less<>> bodies;
  for (const auto& event : events) {
    if (event.body.type() != DomainEventType::subagent_updated) continue;
    const auto& subagent = event.body.payload<DomainEventType::subagent_updated>();
    if (subagent.child_thread_id) latest.insert_or_assign(*subagent.child_thread_id, subagent);
  }
  for (auto& entry : child_rows) {
    auto& list = bodies[entry.child_thread_id];
    for (auto& body : entry.rows) list.push_back(std::move(body));
  }
  // order is computed before the loop, so the child events appended below never add names to it.
  for (const auto& child_id : order) {
    // A child already held by the caller is reused instead of being locked a second time.
    auto held = std::find_if(children.begin(), children.end(), [&](const Child& c) { return c.thread_id == child_id; });
    if (held == children.end()) {
      auto locked_child_op = child(child_id);
      auto locked_child = co_await std::move(locked_child_op);
      if (!locked_child) co_return std::unexpected(DispatchError::storage(std::move(locked_child.error())));
      children.push_back(std::move(*locked_child));
      // push_back may invalidate earlier iterators, so held is pointed again at the newly added
      // last element.
      held = children.end() - 1;
    }
    std::optional<contract::Subagent> record;
    if (auto found = latest.find(child_id); found != latest.end()) record = found->second;
    // The empty list passed for a child named only by a subagent record, with no routed rows.
    static const std::vector<contract::DomainEventBody> none;
    auto routed = bodies.find(child_id);
    std::vector<contract::DomainEvent> child_events = children::commit(
        *projection, child_id, record, routed == bodies.end() ? none : routed->second, held->state().projection, at);
    for (auto& event : child_events) events.push_back(std::move(event));
    if (held->state().projection) prepared.batch.shells.push_back(row_of(*held->state().projection));
  }
  co_return std::expected<void, DispatchError>{};
}

// Runs only after a successful store. stored follows the batch's order: first the own events, then
// each child's group. It advances the cached sequences, reports finished agent turns, publishes to
// subscribers, and then wakes the worker.
void Inner::finish(Locked& locked, const Prepared& prepared, const std::vector<contract::StoredEvent>& stored,
                   std::vector<Child>& children) {
  ThreadState& state = locked.state();
  const std::optional<contract::ThreadProjection>& projection = state.projection;
  const std::string& thread_id = locked.thread_id;
  const std::size_t own = prepared.own;

  // With no own events, the thread's sequence stays as it was.
  if (own > 0) state.sequence = sequence_of(stored[own - 1]);

  if (projection && options.reports.agent_turn) {
    for (const auto& turn : projection->provider_turns) {
      if (!prepared.finished.contains(turn.id)) continue;
      const contract::ProviderThread* thread = projection::provider_thread(*projection, turn.provider_thread_id);
      // A turn is reported only when its provider thread is found and has no owner node.
      if (!thread || thread->owner_node_id) continue;
      std::optional<std::uint64_t> duration;
      if (turn.started_at && turn.completed_at) {
        const auto started = turn.started_at->as_ms();
        const auto completed = turn.completed_at->as_ms();
        // The duration clamps to 0 when completion is not after the start, e.g. 1500 ms started
        // and 1200 ms completed gives 0. When either time is missing, the duration stays empty.
        duration = completed > started ? completed - started : 0;
      }
      options.reports.agent_turn(thread->driver, turn.status, duration);
    }
  }

  if (subscribed(thread_id)) {
    std::vector<contract::ThreadStreamItem> items;
    for (std::size_t i = 0; i < own && i < stored.size(); ++i) items.push_back(event_item(stored[i]));
    publish(thread_id, items);
  }

  // Walks the child events in runs of equal thread_id. Example: own = 2 followed by events of c1,
  // c1, c2 gives two groups; c1's cached sequence becomes that of its second event. Items are
  // built only for threads with subscribers, and publish ignores an empty group.
  for (std::size_t i = own; i < stored.size();) {
    const std::string& group_thread = stored[i].event.thread_id;
    const bool listened = subscribed(group_thread);
    std::vector<contract::ThreadStreamItem> group;
    std::uint64_t last = 0;
    while (i < stored.size() && stored[i].event.thread_id == group_thread) {
      if (listened) group.push_back(event_item(stored[i]));
      last = sequence_of(stored[i]);
      ++i;
    }
    for (auto& held : children) {
      if (held.thread_id == group_thread) held.state().sequence = last;
    }
    publish(group_thread, group);
  }

  if (prepared.wakes) wake_worker(thread_id);
}

boost::asio::awaitable<std::expected<store::Committed, DispatchError>> Inner::commit(
    Locked& locked, std::vector<contract::DomainEvent> events, std::vector<effects::PendingEffect> effects,
    std::optional<store::ReceiptInput> receipt, std::optional<std::string> cancel_pending,
    std::vector<ingest::ChildRows> child_rows, std::vector<Child>& children) {
  // apply_own and add_children change the caches of this thread and its held children before
  // storing. Every failure resets them, so the next load reads them again from the log.
  auto reset_all = [&]() {
    locked.state().reset();
    for (auto& held : children) held.state().reset();
  };

  Prepared prepared = apply_own(locked, std::move(events), std::move(effects));
  auto added = co_await add_children(locked, prepared, std::move(child_rows), children);
  if (!added) {
    reset_all();
    co_return std::unexpected(std::move(added.error()));
  }
  prepared.batch.receipt = std::move(receipt);
  prepared.batch.cancel_pending = std::move(cancel_pending);
  // Computed after the child events are appended, so it takes the last child event's time when
  // there is one.
  prepared.batch.written_at = written_at(prepared.batch);

  // The batch is moved into the job. finish then uses the stored events returned by the commit,
  // together with own, finished and wakes, which stay in prepared.
  auto committed_job = [batch = std::move(prepared.batch)](Connection& conn) mutable {
    return store::commit(conn, std::move(batch));
  };
  auto committed = co_await database.call(std::move(committed_job));
  if (!committed) {
    // The storage fault is reported only for a failed store, not for a child that failed to load.
    if (options.reports.fault) options.reports.fault("AgentStorage", committed.error().message());
    reset_all();
    co_return std::unexpected(DispatchError::storage(std::move(committed.error())));
  }
  if (committed->earlier) {
    // The command came before: nothing was written, so the cache folded above is dropped and read
    // again from the log when next needed.
    reset_all();
    co_return std::move(*committed);
  }
  finish(locked, prepared, committed->events, children);
  co_return std::move(*committed);
}

// One worker per thread id. The new Wake is registered under workers_mutex before the spawn, so a
// concurrent call finds it and counts its pass with send instead of starting a second worker.
void Inner::wake_worker(const std::string& thread_id) {
  // A new worker starts with its first pass already due. Woken after it had begun to wait, it would
  // be resumed through the runtime's queue, which costs a sleeping runtime thread's wake-up inside
  // the commit that asked for the pass; counted before, it starts the pass as soon as it runs.
  std::shared_ptr<Wake> started;
  {
    std::lock_guard lock(workers_mutex);
    auto found = workers.find(thread_id);
    if (found != workers.end()) {
      found->second->send();
      return;
    }
    started = std::make_shared<Wake>();
    started->pending = 1;
    workers.emplace(thread_id, started);
  }
  // The worker gets only a weak pointer, so it does not keep the engine alive between passes.
  runtime->spawn(worker(weak_from_this(), std::move(started), thread_id));
}

// Each counted send yields one pass, so sends that arrive during a pass cause that many more
// passes. closed is tested before pending, so a closed wake ends the loop even with passes still
// owed.
boost::asio::awaitable<void> Inner::worker(std::weak_ptr<Inner> weak, std::shared_ptr<Wake> wake,
                                           std::string thread_id) {
  for (;;) {
    for (;;) {
      {
        std::lock_guard lock(wake->mutex);
        if (wake->closed) co_return;
        if (wake->pending > 0) {
          --wake->pending;
          break;
        }
      }
      co_await wake->notify.notified();
    }
    // A strong reference is taken only for the length of one pass and dropped at the end of the
    // iteration. If the engine is already gone, the worker stops.
    std::shared_ptr<Inner> inner = weak.lock();
    if (!inner) co_return;
    Engine engine(std::move(inner));
    auto pass = engine.run_effects(thread_id);
    co_await std::move(pass);
  }
}

}  // namespace detail

}  // namespace agent::engine::dispatch
