#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>
#include <type_traits>
#include <variant>

#include "agent/engine/projection/projection.hpp"

namespace agent::engine::projection {

namespace {

using namespace agent::engine::contract;

void sort_by_ordinal(auto& list) {
  if (list.size() < 2) return;
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.ordinal < b.ordinal; });
}

std::uint32_t position_of(std::size_t index) {
  return index > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(index);
}

ProjectedTurnItem local_entry(const TurnItem& item, std::size_t position) {
  return ProjectedTurnItem{
      .position = position_of(position),
      .visibility = TurnItemVisibility::local,
      .source_thread_id = item.thread_id,
      .source_item_id = item.id,
      .item = item,
  };
}

// The visible list mirrors the (sorted) item list once more; entries of any other origin are gone.
void rebuild_visible(ThreadProjection& projection) {
  std::vector<ProjectedTurnItem> visible;
  visible.reserve(projection.turn_items.size());
  for (std::size_t i = 0; i < projection.turn_items.size(); ++i) {
    visible.push_back(local_entry(projection.turn_items[i], i));
  }
  projection.visible_turn_items = std::move(visible);
}

void update_visible(ThreadProjection& projection, const TurnItem& item) {
  auto& visible = projection.visible_turn_items;
  for (auto entry = visible.rbegin(); entry != visible.rend(); ++entry) {
    if (entry->source_item_id == item.id) {
      entry->item = item;
      return;
    }
  }
  visible.push_back(local_entry(item, visible.size()));
}

// Insert-or-replace by "id". Ids are unique within a list and updates mostly touch the newest
// records, so the search runs from the back. Answers the record's index.
template <class Record>
std::size_t place(std::vector<Record>& list, Record record) {
  for (std::size_t i = list.size(); i > 0; --i) {
    if (list[i - 1].id == record.id) {
      list[i - 1] = std::move(record);
      return i - 1;
    }
  }
  list.push_back(std::move(record));
  return list.size() - 1;
}

// The list is kept in ascending "ordinal" (stable); only the record just placed can be out of place,
// so the list is sorted again only when it is.
template <class Record>
void place_ordered(std::vector<Record>& list, Record record) {
  const std::size_t at = place(list, std::move(record));
  const bool after_previous = at == 0 || list[at - 1].ordinal <= list[at].ordinal;
  const bool before_next = at + 1 == list.size() || list[at].ordinal <= list[at + 1].ordinal;
  if (!after_previous || !before_next) sort_by_ordinal(list);
}

}  // namespace

void upsert_turn_item(ThreadProjection& projection, TurnItem item) {
  auto& items = projection.turn_items;
  auto last_match = std::find_if(items.rbegin(), items.rend(), [&](const TurnItem& held) { return held.id == item.id; });
  auto found = last_match == items.rend() ? items.end() : std::prev(last_match.base());
  bool moved = false;
  if (found != items.end()) {
    moved = found->ordinal != item.ordinal;
    *found = item;
  } else if (items.empty()) {
    items.push_back(item);
  } else {
    const std::uint32_t last = items.back().ordinal;
    items.push_back(item);
    moved = item.ordinal < last;
  }
  if (moved) {
    sort_by_ordinal(items);
    rebuild_visible(projection);
  } else {
    update_visible(projection, item);
  }
}

namespace {

// Folds one event; `Event` is `const DomainEvent&` (records are copied in) or `DomainEvent&&` (records
// are moved in, for an event that is read once and dropped).
template <class Event>
void fold(std::optional<ThreadProjection>& projection, Event&& event) {
  if (event.body.valueless_by_exception()) return;
  const time::DateTimeUtc occurred_at = event.occurred_at;
  if (event.body.type() == DomainEventType::thread_created) {
    ThreadProjection fresh;
    fresh.thread = std::forward<Event>(event).body.template payload<DomainEventType::thread_created>();
    fresh.updated_at = fresh.thread.updated_at;
    projection = std::move(fresh);
    return;
  }
  if (!projection) return;
  ThreadProjection& p = *projection;

  // Each payload record belongs to one list, so the payload's type alone says where it goes; the
  // thread record of every other "thread.*" event replaces the thread as a whole.
  using Payloads = std::conditional_t<std::is_lvalue_reference_v<Event>, const DomainEventPayloads&,
                                      DomainEventPayloads&&>;
  std::visit(
      [&](auto&& record) {
        using R = std::decay_t<decltype(record)>;
        R taken = std::forward<decltype(record)>(record);
        if constexpr (std::is_same_v<R, AppThread>) {
          p.thread = std::move(taken);
        } else if constexpr (std::is_same_v<R, Run>) {
          place_ordered(p.runs, std::move(taken));
        } else if constexpr (std::is_same_v<R, RunAttempt>) {
          place(p.attempts, std::move(taken));
        } else if constexpr (std::is_same_v<R, ExecutionNode>) {
          place(p.nodes, std::move(taken));
        } else if constexpr (std::is_same_v<R, Subagent>) {
          place(p.subagents, std::move(taken));
        } else if constexpr (std::is_same_v<R, ProviderSession>) {
          place(p.provider_sessions, std::move(taken));
        } else if constexpr (std::is_same_v<R, ProviderSessionDetached>) {
          std::erase_if(p.provider_sessions,
                        [&](const ProviderSession& session) { return session.id == taken.provider_session_id; });
        } else if constexpr (std::is_same_v<R, ProviderThread>) {
          place(p.provider_threads, std::move(taken));
        } else if constexpr (std::is_same_v<R, ProviderTurn>) {
          place(p.provider_turns, std::move(taken));
        } else if constexpr (std::is_same_v<R, RuntimeRequest>) {
          place(p.runtime_requests, std::move(taken));
        } else if constexpr (std::is_same_v<R, ConversationMessage>) {
          place(p.messages, std::move(taken));
        } else if constexpr (std::is_same_v<R, TurnItem>) {
          upsert_turn_item(p, std::move(taken));
        } else if constexpr (std::is_same_v<R, PlanArtifact>) {
          place(p.plans, std::move(taken));
        } else if constexpr (std::is_same_v<R, ContextHandoff>) {
          place(p.context_handoffs, std::move(taken));
        } else if constexpr (std::is_same_v<R, ContextTransfer>) {
          place(p.context_transfers, std::move(taken));
        } else if constexpr (std::is_same_v<R, CheckpointScope>) {
          place(p.checkpoint_scopes, std::move(taken));
        } else if constexpr (std::is_same_v<R, Checkpoint>) {
          place(p.checkpoints, std::move(taken));
        } else {
          static_assert(sizeof(R) == 0, "a payload record without a place in the projection");
        }
      },
      static_cast<Payloads>(event.body));
  p.updated_at = occurred_at;
}

}  // namespace

void apply(std::optional<ThreadProjection>& projection, const DomainEvent& event) { fold(projection, event); }

void apply(std::optional<ThreadProjection>& projection, DomainEvent&& event) { fold(projection, std::move(event)); }

}  // namespace agent::engine::projection
