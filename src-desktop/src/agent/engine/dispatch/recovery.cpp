// Start-up repair: the effects a stopped process left open are retired, and every thread marked
// as holding work only a live provider could finish is settled, together where it can be.

#include <map>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "agent/engine/contract/observation.hpp"
#include "agent/engine/dispatch/engine_state.hpp"
#include "agent/engine/projection/projection.hpp"
#include "agent/engine/recovery/lost_work.hpp"
#include "agent/engine/store/effects.hpp"
#include "agent/engine/store/store.hpp"
#include "storage/call.hpp"

namespace agent::engine::dispatch {

using storage::Connection;
using storage::StorageError;

namespace {

// A marked thread whose events do not read is left as it is, mark included, so that every start
// tries it again (and says so) while the other threads settle; its commands answer the failure.
void unreadable(detail::Inner& inner, std::string_view thread_id, const StorageError& error) {
  log()->error(
      fmt::format("agent engine: recovery could not read thread {} and left it marked: {}", thread_id, error.message()));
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
