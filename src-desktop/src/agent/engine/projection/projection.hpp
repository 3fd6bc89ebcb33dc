#pragma once

// A thread's state is the fold of its events: `apply` folds one event into the thread's projection,
// and the queries below answer the fixed questions the engine asks of a projection. Everything here
// is pure and total: no clock, no input or output, no failure.
//
// Record identity: every record of every list is identified by its "id", compared byte for byte.
// Runs and turn items are kept in ascending "ordinal" (stable: equal ordinals keep their arrival
// order); every other list keeps the order of first insertion, an update replacing a record where
// it stands.

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/engine/contract/event.hpp"
#include "agent/engine/contract/projection.hpp"
#include "agent/engine/projection/shell_row.hpp"

namespace agent::engine::projection {

// ---- Fold ------------------------------------------------------------------------------------------

// Folds one event of the projection's thread, given in log order. "thread.created" starts the
// projection over; any other event before it is dropped. Every other event ends by setting
// "updatedAt" to the event's "occurredAt" (also when that is earlier than before).
void apply(std::optional<contract::ThreadProjection>& projection, const contract::DomainEvent& event);
// The same for an event read once and dropped: its records are moved into the projection.
void apply(std::optional<contract::ThreadProjection>& projection, contract::DomainEvent&& event);

// Folds a whole log, event after event, with the same result as `apply` on each, but finds records
// through hash indexes instead of scanning the lists, so that a long thread is read back in time
// linear in its events.
class Replay {
 public:
  Replay();
  ~Replay();
  Replay(const Replay&) = delete;
  Replay& operator=(const Replay&) = delete;

  void apply(contract::DomainEvent&& event);
  std::optional<contract::ThreadProjection> take() &&;

  struct Indexes;

 private:
  std::optional<contract::ThreadProjection> projection_;
  std::unique_ptr<Indexes> indexes_;
};

// Insert-or-replace by "id": the first record with the same id is replaced in place; a record with a
// new id is appended at the end.
template <class Record>
void upsert(std::vector<Record>& list, Record record) {
  for (auto& held : list) {
    if (held.id == record.id) {
      held = std::move(record);
      return;
    }
  }
  list.push_back(std::move(record));
}

// Places a turn item (insert-or-replace by "id", "turnItems" kept in ascending "ordinal") and keeps
// "visibleTurnItems" in step: an item that keeps its place updates or appends its own visible entry;
// an item that moves (changed ordinal, or arrived out of order) rebuilds the visible list from
// "turnItems", one "local" entry per item with "position" = its index. An entry's "sourceThreadId" is
// the "threadId" its item had when the entry was made; a later update of the item's thread leaves it.
void upsert_turn_item(contract::ThreadProjection& projection, contract::TurnItem item);

// ---- Queries ---------------------------------------------------------------------------------------
// Lookups answer a pointer into the projection (nullptr for nothing); it lives as long as the
// projection is left unchanged.

// The run with that "id" (first match), or nothing.
const contract::Run* run(const contract::ThreadProjection& projection, std::string_view run_id);

// The provider thread with that "id" (first match), or nothing.
const contract::ProviderThread* provider_thread(const contract::ThreadProjection& projection,
                                                std::string_view provider_thread_id);

// The main provider thread of an instance: the first provider thread of that "providerInstanceId"
// that no execution node owns ("ownerNodeId" absent), or nothing.
const contract::ProviderThread* main_provider_thread(const contract::ThreadProjection& projection,
                                                     std::string_view provider_instance_id);

// The conversation message with that "id" (first match), or nothing.
const contract::ConversationMessage* message(const contract::ThreadProjection& projection,
                                             std::string_view message_id);

// The run in flight: the last one in the list that is preparing, starting, running or waiting (a
// queued run is not in flight), or nothing.
const contract::Run* run_in_flight(const contract::ThreadProjection& projection);

// Every "queued" run (held or not) in queue order: ascending by ("queuePosition", or "ordinal" when
// the run has no position; then "ordinal"), stable.
std::vector<const contract::Run*> queued_runs(const contract::ThreadProjection& projection);

// Among the runs that were executed (not "queued", not "cancelled" before they started), the one
// with the greatest ("completedAt", or "requestedAt" while not completed; "ordinal"); on equal keys
// the one later in the list. Nothing when no run qualifies.
const contract::Run* latest_executed_run(std::span<const contract::Run> runs);

// True when the thread's background work holds a task of kind "subagent", "command" or
// "background_task"; "monitor" tasks alone do not count.
bool holds_background_work(const contract::ThreadProjection& projection);

}  // namespace agent::engine::projection
