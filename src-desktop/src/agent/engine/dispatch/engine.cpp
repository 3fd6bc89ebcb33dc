#include "agent/engine/dispatch/engine.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "agent/engine/checkpoints/checkpoints.hpp"
#include "agent/engine/children/commit.hpp"
#include "agent/engine/contract/observation.hpp"
#include "agent/engine/contract/thread_shell.hpp"
#include "agent/engine/decide/decide.hpp"
#include "agent/engine/decide/queue.hpp"
#include "agent/engine/dispatch/engine_state.hpp"
#include "agent/engine/policy/allow.hpp"
#include "agent/engine/projection/projection.hpp"
#include "agent/engine/projection/shell_row.hpp"
#include "agent/engine/recovery/lost_work.hpp"
#include "agent/engine/store/effects.hpp"
#include "agent/engine/store/store.hpp"
#include "os/log.hpp"
#include "runtime/runtime.hpp"
#include "storage/call.hpp"

namespace agent::engine::dispatch {

using contract::DispatchError;
using contract::DomainEventType;
using contract::RunStatus;
using storage::Connection;
using storage::StorageError;

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = os::logger("agent::engine");
  return logger;
}

bool turn_finished(const contract::ProviderTurn& turn) {
  using S = contract::ProviderTurnStatus;
  return turn.completed_at.has_value() || turn.status == S::completed || turn.status == S::interrupted ||
         turn.status == S::failed || turn.status == S::cancelled;
}

bool turn_open(const contract::ProviderTurn& turn) {
  using S = contract::ProviderTurnStatus;
  return !turn.completed_at && (turn.status == S::pending || turn.status == S::running);
}

std::uint64_t sequence_of(const contract::StoredEvent& stored) {
  return stored.sequence < 0 ? 0 : static_cast<std::uint64_t>(stored.sequence);
}

contract::ThreadStreamItem event_item(const contract::StoredEvent& stored) {
  return contract::stream::Event{sequence_of(stored), contract::Owned<contract::DomainEvent>(stored.event)};
}

// The answer to a command whose id already has a receipt.
std::expected<std::uint64_t, DispatchError> answer(const store::Receipt& stored, const store::ReceiptInput& input) {
  if (stored.thread_id != input.thread_id || stored.fingerprint != input.fingerprint) {
    return std::unexpected(DispatchError::command_id_reused(input.command_id));
  }
  if (stored.rejection) return std::unexpected(DispatchError::refused_before(*stored.rejection));
  return stored.result_sequence;
}

store::ShellRow row_of(const contract::ThreadProjection& projection) {
  return store::ShellRow{projection::shell(projection), projection::needs_recovery(projection)};
}

// The child threads a commit's events and routed rows name, in order of first appearance: the
// subagent records first, then the routed rows.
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

}  // namespace

namespace detail {

void Wake::send() {
  {
    std::lock_guard lock(mutex);
    if (closed) return;
    ++pending;
  }
  notify.notify_one();
}

void Wake::close() {
  {
    std::lock_guard lock(mutex);
    closed = true;
  }
  notify.notify_one();
}

Inner::Inner(storage::Database db, runtime::Runtime& rt, EngineOptions opts)
    : database(std::move(db)), runtime(&rt), options(std::move(opts)) {}

Inner::~Inner() {
  std::lock_guard lock(workers_mutex);
  for (auto& [id, wake] : workers) wake->close();
}

time::DateTimeUtc Inner::now() const { return time::DateTimeUtc::from_time_point(options.clock.system_now()); }

time::DateTimeUtc Inner::written_at(const store::Commit& batch) const {
  return batch.events.empty() ? now() : batch.events.back().occurred_at;
}

std::shared_ptr<ThreadCell> Inner::cell(const std::string& thread_id) {
  std::lock_guard lock(cells_mutex);
  auto found = cells.find(thread_id);
  if (found != cells.end()) return found->second;
  auto made = std::make_shared<ThreadCell>();
  cells.emplace(thread_id, made);
  return made;
}

boost::asio::awaitable<Locked> Inner::lock(std::string thread_id) {
  std::shared_ptr<ThreadCell> held = cell(thread_id);
  runtime::AsyncMutex::Guard guard = co_await held->lock.lock();
  co_return Locked{std::move(thread_id), std::move(held), std::move(guard)};
}

boost::asio::awaitable<std::expected<void, StorageError>> Inner::load(Locked& locked) {
  ThreadState& state = locked.state();
  if (state.loaded) co_return std::expected<void, StorageError>{};
  // The events are folded on the storage thread as they are read, each while it is fresh in the
  // cache, and no list of them is ever held.
  using Folded = std::pair<std::optional<contract::ThreadProjection>, std::uint64_t>;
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
  state.projection = std::move(folded->first);
  state.sequence = folded->second;
  state.loaded = true;
  co_return std::expected<void, StorageError>{};
}

boost::asio::awaitable<std::expected<Child, StorageError>> Inner::child(std::string thread_id) {
  auto locked_op = lock(std::move(thread_id));
  Locked locked = co_await std::move(locked_op);
  auto loaded = co_await load(locked);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  co_return std::move(locked);
}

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

void Inner::unsubscribe(std::string_view thread_id, SubscriptionId id) {
  std::lock_guard lock(subscriptions_mutex);
  auto found = subscriptions.find(thread_id);
  if (found == subscriptions.end()) return;
  auto& list = found->second;
  std::erase_if(list, [id](const auto& subscription) { return subscription.id == id; });
  if (list.empty()) subscriptions.erase(found);
}

Prepared Inner::apply_own(Locked& locked, std::vector<contract::DomainEvent> events,
                          std::vector<effects::PendingEffect> effects) {
  std::optional<contract::ThreadProjection>& projection = locked.state().projection;
  Prepared prepared;

  // Turns that this commit finishes, noted before anything is applied.
  for (const auto& event : events) {
    if (event.body.type() != DomainEventType::provider_turn_updated) continue;
    const auto& turn = event.body.payload<DomainEventType::provider_turn_updated>();
    if (!turn_finished(turn) || !projection) continue;
    for (const auto& known : projection->provider_turns) {
      if (known.id == turn.id && turn_open(known)) prepared.finished.insert(turn.id);
    }
  }
  std::vector<std::string> active;
  if (projection) {
    for (const auto& run : projection->runs) {
      if (contract::is_in_flight(run.status)) active.push_back(run.id);
    }
  }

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
    decide::queue::FollowUp follow = decide::queue::follow_up(*projection, ended, at);
    for (const auto& observation : follow.observations) {
      contract::DomainEvent event = contract::observed(locked.thread_id, observation, at);
      projection::apply(projection, event);
      events.push_back(std::move(event));
    }
    for (auto& capture : captures) effects.push_back(std::move(capture));
    for (auto& effect : follow.effects) effects.push_back(std::move(effect));
    prepared.batch.shells.push_back(row_of(*projection));
  }

  prepared.own = events.size();
  prepared.wakes = !effects.empty();
  prepared.batch.events = std::move(events);
  prepared.batch.effects = std::move(effects);
  return prepared;
}

boost::asio::awaitable<std::expected<void, DispatchError>> Inner::add_children(
    Locked& locked, Prepared& prepared, std::vector<ingest::ChildRows> child_rows, std::vector<Child>& children) {
  const std::optional<contract::ThreadProjection>& projection = locked.state().projection;
  if (!projection) co_return std::expected<void, DispatchError>{};
  std::vector<contract::DomainEvent>& events = prepared.batch.events;

  // The latest subagent record per child, then the routed rows, in order of first appearance.
  const time::DateTimeUtc at = events.empty() ? now() : events.back().occurred_at;
  const std::vector<std::string> order = children_named(events, child_rows);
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
  for (const auto& child_id : order) {
    auto held = std::find_if(children.begin(), children.end(), [&](const Child& c) { return c.thread_id == child_id; });
    if (held == children.end()) {
      auto locked_child_op = child(child_id);
      auto locked_child = co_await std::move(locked_child_op);
      if (!locked_child) co_return std::unexpected(DispatchError::storage(std::move(locked_child.error())));
      children.push_back(std::move(*locked_child));
      held = children.end() - 1;
    }
    std::optional<contract::Subagent> record;
    if (auto found = latest.find(child_id); found != latest.end()) record = found->second;
    static const std::vector<contract::DomainEventBody> none;
    auto routed = bodies.find(child_id);
    std::vector<contract::DomainEvent> child_events = children::commit(
        *projection, child_id, record, routed == bodies.end() ? none : routed->second, held->state().projection, at);
    for (auto& event : child_events) events.push_back(std::move(event));
    if (held->state().projection) prepared.batch.shells.push_back(row_of(*held->state().projection));
  }
  co_return std::expected<void, DispatchError>{};
}

void Inner::finish(Locked& locked, const Prepared& prepared, const std::vector<contract::StoredEvent>& stored,
                   std::vector<Child>& children) {
  ThreadState& state = locked.state();
  const std::optional<contract::ThreadProjection>& projection = state.projection;
  const std::string& thread_id = locked.thread_id;
  const std::size_t own = prepared.own;

  if (own > 0) state.sequence = sequence_of(stored[own - 1]);

  if (projection && options.reports.agent_turn) {
    for (const auto& turn : projection->provider_turns) {
      if (!prepared.finished.contains(turn.id)) continue;
      const contract::ProviderThread* thread = projection::provider_thread(*projection, turn.provider_thread_id);
      if (!thread || thread->owner_node_id) continue;
      std::optional<std::uint64_t> duration;
      if (turn.started_at && turn.completed_at) {
        const auto started = turn.started_at->as_ms();
        const auto completed = turn.completed_at->as_ms();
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
  prepared.batch.written_at = written_at(prepared.batch);

  auto committed_job = [batch = std::move(prepared.batch)](Connection& conn) { return store::commit(conn, batch); };
  auto committed = co_await database.call(std::move(committed_job));
  if (!committed) {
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

void Inner::wake_worker(const std::string& thread_id) {
  std::shared_ptr<Wake> wake;
  {
    std::lock_guard lock(workers_mutex);
    auto found = workers.find(thread_id);
    if (found == workers.end()) {
      wake = std::make_shared<Wake>();
      workers.emplace(thread_id, wake);
      runtime->spawn(worker(weak_from_this(), wake, thread_id));
    } else {
      wake = found->second;
    }
    wake->send();
  }
}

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
    std::shared_ptr<Inner> inner = weak.lock();
    if (!inner) co_return;
    Engine engine(std::move(inner));
    auto pass = engine.run_effects(thread_id);
    co_await std::move(pass);
  }
}

}  // namespace detail

Engine::Engine(storage::Database database, runtime::Runtime& runtime, EngineOptions options)
    : inner_(std::make_shared<detail::Inner>(std::move(database), runtime, std::move(options))) {}

const storage::Database& Engine::database() const { return inner_->database; }

const base::Clock& Engine::clock() const { return inner_->options.clock; }

boost::asio::awaitable<std::expected<std::optional<SubscriptionId>, StorageError>> Engine::subscribe_thread(
    std::string thread_id, std::optional<std::uint64_t> after, Subscriber subscriber) {
  using Result = std::expected<std::optional<SubscriptionId>, StorageError>;
  auto locked_op = inner_->lock(thread_id);
  Locked locked = co_await std::move(locked_op);
  auto loaded = co_await inner_->load(locked);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  ThreadState& state = locked.state();
  if (!state.projection) co_return Result(std::nullopt);

  bool open = true;
  if (after) {
    auto events_job = [id = thread_id, from = *after](Connection& conn) { return store::thread_events(conn, id, from); };
    auto events = co_await inner_->database.call(std::move(events_job));
    if (!events) co_return std::unexpected(std::move(events.error()));
    for (const auto& stored : *events) {
      if (open) open = subscriber(event_item(stored));
    }
  } else {
    contract::stream::Snapshot snapshot;
    snapshot.snapshot_sequence = state.sequence;
    snapshot.projection = contract::Owned<contract::ThreadProjection>(*state.projection);
    open = subscriber(contract::ThreadStreamItem(std::move(snapshot)));
  }
  if (open) open = subscriber(contract::ThreadStreamItem(contract::stream::Synchronized{}));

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
  if (auto allowed = policy::allow(command, caller); !allowed) co_return std::unexpected(allowed.error());
  if (!decide::valid_id(command.command_id())) {
    co_return std::unexpected(DispatchError::refused("A command id is 1 to 80 letters, digits, or hyphens."));
  }

  auto locked_op = inner_->lock(command.thread_id());
  Locked locked = co_await std::move(locked_op);
  const time::DateTimeUtc at = inner_->now();
  store::ReceiptInput input = store::ReceiptInput::of(command, at);

  auto loaded = co_await inner_->load(locked);
  if (!loaded) co_return std::unexpected(DispatchError::storage(std::move(loaded.error())));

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
    if (*rejected) co_return answer(**rejected, input);
    co_return std::unexpected(DispatchError::refused(std::move(*refusal)));
  }

  std::optional<std::string> cancel;
  if (outcome->cancels_pending_effects) cancel = command.thread_id();
  std::vector<Child> children;
  auto committed = co_await inner_->commit(locked, std::move(outcome->events), std::move(outcome->effects), input,
                                           std::move(cancel), {}, children);
  children.clear();
  if (!committed) co_return std::unexpected(std::move(committed.error()));
  if (committed->earlier) co_return answer(*committed->earlier, input);
  const auto& stored = committed->events;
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

  auto locked_children = co_await inner_->children_of(*state.projection);
  if (!locked_children) co_return std::unexpected(std::move(locked_children.error()));
  std::vector<Child> children = std::move(*locked_children);

  const time::DateTimeUtc at = inner_->now();
  ingest::Children table;
  for (const auto& held : children) {
    if (held.state().projection) table.add(held.thread_id, *held.state().projection);
  }
  ingest::Ingested ingested = fn(*state.projection, table, at);

  std::vector<contract::DomainEvent> events;
  for (const auto& observation : ingested.observations) events.push_back(observed(thread_id, observation, at));

  std::vector<contract::StoredEvent> stored;
  if (!events.empty() || !ingested.child_rows.empty()) {
    auto committed = co_await inner_->commit(locked, std::move(events), {}, std::nullopt, std::nullopt,
                                             std::move(ingested.child_rows), children);
    if (!committed) {
      const auto& error = committed.error();
      if (const auto* failed = std::get_if<DispatchError::Storage>(&error.kind)) {
        co_return std::unexpected(failed->error);
      }
      co_return std::unexpected(StorageError::database(error.message()));
    }
    stored = std::move(committed->events);
  }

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
    projection::upsert_turn_item(*target->projection, item);
    const std::string target_id = item.thread_id;
    std::vector<contract::ThreadStreamItem> live;
    live.push_back(contract::stream::Live{contract::Owned<contract::TurnItem>(std::move(item))});
    inner_->publish(target_id, live);
  }
  children.clear();
  co_return Result(std::move(stored));
}

boost::asio::awaitable<std::expected<std::vector<contract::StoredEvent>, StorageError>> Engine::observe(
    std::string thread_id, ObserveFn fn) {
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
  fn(locked.state().projection);
  co_return std::expected<void, StorageError>{};
}

boost::asio::awaitable<std::expected<std::optional<contract::ThreadProjection>, StorageError>> Engine::projection(
    std::string thread_id) {
  std::optional<contract::ThreadProjection> copy;
  ReadFn copying = [&copy](const std::optional<contract::ThreadProjection>& p) { copy = p; };
  auto reading = read(std::move(thread_id), std::move(copying));
  auto done = co_await std::move(reading);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return copy;
}

boost::asio::awaitable<std::expected<ShellSnapshot, StorageError>> Engine::shell_snapshot() {
  using Rows = std::vector<std::pair<std::uint64_t, contract::ThreadShell>>;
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
  if (!inner_->executor) inner_->executor = std::move(executor);
}

void Engine::wake_worker(const std::string& thread_id) const { inner_->wake_worker(thread_id); }

boost::asio::awaitable<void> Engine::run_effects(std::string thread_id) {
  std::shared_ptr<EffectExecutor> executor;
  {
    std::lock_guard lock(inner_->executor_mutex);
    executor = inner_->executor;
  }
  if (!executor) co_return;
  for (;;) {
    auto claimed_job = [id = thread_id, at = inner_->now()](Connection& conn) {
      return store::claim_next_effect(conn, id, at);
    };
    auto claimed = co_await inner_->database.call(std::move(claimed_job));
    if (!claimed) {
      log()->error("agent engine: could not read the effects: {}", claimed.error().message());
      co_return;
    }
    if (!*claimed) co_return;
    store::StoredEffect effect = std::move(**claimed);
    const std::string effect_id = effect.id;
    auto outcome_op = executor->execute(*this, std::move(effect));
    std::expected<void, std::string> outcome = co_await std::move(outcome_op);
    std::optional<std::string> failure;
    if (!outcome) failure = std::move(outcome.error());
    auto recorded_job = [effect_id, failure, at = inner_->now()](Connection& conn) {
      return store::finish_effect(conn, effect_id, failure.has_value(), failure, at);
    };
    auto recorded = co_await inner_->database.call(std::move(recorded_job));
    if (!recorded) {
      log()->error("agent engine: could not record an effect: {}", recorded.error().message());
      co_return;
    }
  }
}

namespace {

// A marked thread whose events do not read is left as it is, mark included, so that every start
// tries it again (and says so) while the other threads settle; its commands answer the failure.
void unreadable(detail::Inner& inner, std::string_view thread_id, const StorageError& error) {
  log()->error("agent engine: recovery could not read thread {} and left it marked: {}", thread_id, error.message());
  if (inner.options.reports.fault) inner.options.reports.fault("AgentRecovery", error.message());
}

// One marked thread settled in the shared pass: its lock, and the commit that settles it when
// there is anything to settle.
struct Settling {
  Locked locked;
  std::optional<Prepared> prepared;
};

// Settles the marked threads whose locks are free in one pass: one storage job folds those not
// cached yet, and one transaction stores every thread's settling events with its recomputed mark
// (or the mark alone when nothing is left to settle). What each thread stores, publishes and reports
// is what settling it alone would. Never waits for a lock while it holds others: a thread held
// elsewhere, and one whose settling reaches child threads (which must be locked after it), is
// returned to be settled alone.
boost::asio::awaitable<std::expected<std::vector<std::string>, StorageError>> settle_together(
    detail::Inner& inner, const std::vector<std::string>& marked) {
  std::vector<std::string> alone;
  std::vector<Settling> held;
  for (const auto& thread_id : marked) {
    std::shared_ptr<ThreadCell> cell = inner.cell(thread_id);
    std::optional<runtime::AsyncMutex::Guard> guard = cell->lock.try_lock();
    if (!guard) {
      alone.push_back(thread_id);
      continue;
    }
    held.push_back(Settling{Locked{thread_id, std::move(cell), std::move(*guard)}, std::nullopt});
  }

  // The threads not cached yet, folded on the storage thread as their events are read.
  std::vector<std::string> unloaded;
  for (const auto& settling : held) {
    if (!settling.locked.state().loaded) unloaded.push_back(settling.locked.thread_id);
  }
  if (!unloaded.empty()) {
    using Folded = std::pair<std::optional<contract::ThreadProjection>, std::uint64_t>;
    using Reads = std::map<std::string, std::expected<Folded, StorageError>>;
    // Each thread is read on its own: one whose events do not read fails alone.
    auto folded_job = [ids = std::move(unloaded)](Connection& conn) -> std::expected<Reads, StorageError> {
      Reads out;
      for (const auto& id : ids) {
        projection::Replay replay;
        std::uint64_t last = 0;
        auto read = store::each_thread_event(conn, id, 0, [&](contract::StoredEvent&& stored) {
          last = sequence_of(stored);
          replay.apply(std::move(stored.event));
        });
        if (!read) {
          out.emplace(id, std::unexpected(std::move(read.error())));
        } else {
          out.emplace(id, Folded{std::move(replay).take(), last});
        }
      }
      return out;
    };
    auto folded = co_await inner.database.call(std::move(folded_job));
    if (!folded) co_return std::unexpected(std::move(folded.error()));
    for (auto it = held.begin(); it != held.end();) {
      auto found = folded->find(it->locked.thread_id);
      if (found == folded->end()) {
        ++it;
        continue;
      }
      if (!found->second) {
        unreadable(inner, it->locked.thread_id, found->second.error());
        it = held.erase(it);
        continue;
      }
      ThreadState& state = it->locked.state();
      state.projection = std::move(found->second->first);
      state.sequence = found->second->second;
      state.loaded = true;
      ++it;
    }
  }

  std::vector<store::Commit> batches;
  std::vector<store::RecoveryMark> marks;
  for (auto it = held.begin(); it != held.end();) {
    Locked& locked = it->locked;
    std::optional<contract::ThreadProjection>& projection = locked.state().projection;
    if (projection && !projection->subagents.empty()) {
      alone.push_back(locked.thread_id);
      it = held.erase(it);
      continue;
    }
    const time::DateTimeUtc at = inner.now();
    std::vector<contract::Observation> observations;
    if (projection) observations = recovery::lost_work(*projection, at);
    if (!observations.empty()) {
      std::vector<contract::DomainEvent> events;
      for (const auto& observation : observations) events.push_back(observed(locked.thread_id, observation, at));
      Prepared prepared = inner.apply_own(locked, std::move(events), {});
      if (!children_named(prepared.batch.events, {}).empty()) {
        locked.state().reset();
        alone.push_back(locked.thread_id);
        it = held.erase(it);
        continue;
      }
      prepared.batch.written_at = inner.written_at(prepared.batch);
      it->prepared = std::move(prepared);
    }
    const bool still = projection && projection::needs_recovery(*projection);
    if (still) log()->error("agent engine: recovery left open work on a thread");
    // A commit writes the thread's row with its mark; a thread with nothing to commit gets the mark
    // alone.
    if (!it->prepared) marks.push_back(store::RecoveryMark{locked.thread_id, still});
    ++it;
  }
  for (auto& settling : held) {
    if (settling.prepared) batches.push_back(std::move(settling.prepared->batch));
  }
  if (batches.empty() && marks.empty()) co_return alone;

  auto stored_job = [batches = std::move(batches), marks = std::move(marks)](Connection& conn) {
    return store::commit_together(conn, batches, marks);
  };
  auto stored = co_await inner.database.call(std::move(stored_job));
  if (!stored) {
    if (inner.options.reports.fault) inner.options.reports.fault("AgentStorage", stored.error().message());
    for (auto& settling : held) {
      if (settling.prepared) settling.locked.state().reset();
    }
    co_return std::unexpected(std::move(stored.error()));
  }
  std::size_t next = 0;
  std::vector<Child> no_children;
  for (auto& settling : held) {
    if (!settling.prepared) continue;
    inner.finish(settling.locked, *settling.prepared, (*stored)[next++], no_children);
  }
  co_return alone;
}

}  // namespace

boost::asio::awaitable<std::expected<void, StorageError>> Engine::recover() {
  auto marked_job = [at = inner_->now()](Connection& conn) -> std::expected<std::vector<std::string>, StorageError> {
    auto retired = store::retire_open_effects(conn, at);
    if (!retired) return std::unexpected(std::move(retired.error()));
    return store::threads_needing_recovery(conn);
  };
  auto marked = co_await inner_->database.call(std::move(marked_job));
  if (!marked) co_return std::unexpected(std::move(marked.error()));
  auto together = co_await settle_together(*inner_, *marked);
  if (!together) co_return std::unexpected(std::move(together.error()));
  for (const auto& thread_id : *together) {
    // Read first, so that a thread whose events do not read fails alone; what fails after it is
    // the storing, which fails the pass.
    auto loading = read(thread_id, [](const std::optional<contract::ThreadProjection>&) {});
    auto loaded = co_await std::move(loading);
    if (!loaded) {
      unreadable(*inner_, thread_id, loaded.error());
      continue;
    }
    ObserveFn settle = [](const contract::ThreadProjection& projection, time::DateTimeUtc at) {
      return recovery::lost_work(projection, at);
    };
    auto observing = observe(thread_id, std::move(settle));
    auto observed_work = co_await std::move(observing);
    if (!observed_work) co_return std::unexpected(std::move(observed_work.error()));
    bool still = false;
    ReadFn check = [&still](const std::optional<contract::ThreadProjection>& projection) {
      still = projection && projection::needs_recovery(*projection);
    };
    auto checking = read(thread_id, std::move(check));
    auto checked = co_await std::move(checking);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    if (still) log()->error("agent engine: recovery left open work on a thread");
    auto stored_job = [thread_id, still](Connection& conn) { return store::mark_recovery(conn, thread_id, still); };
    auto stored = co_await inner_->database.call(std::move(stored_job));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
  }
  co_return std::expected<void, StorageError>{};
}

boost::asio::awaitable<std::expected<void, StorageError>> Engine::resume_effects() {
  auto threads_job = [](Connection& conn) { return store::threads_with_pending_effects(conn); };
  auto threads = co_await inner_->database.call(std::move(threads_job));
  if (!threads) co_return std::unexpected(std::move(threads.error()));
  for (const auto& thread_id : *threads) wake_worker(thread_id);
  co_return std::expected<void, StorageError>{};
}

}  // namespace agent::engine::dispatch
