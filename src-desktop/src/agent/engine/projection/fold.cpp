#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <functional>
#include <unordered_map>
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

// A local entry names as its source the thread its item had when it first became visible: an update
// that gives the item another thread changes the entry's item, never the entry's identity.
ProjectedTurnItem local_entry(const TurnItem& item, std::size_t position, const std::string& source_thread_id) {
  return ProjectedTurnItem{
      .position = position_of(position),
      .visibility = TurnItemVisibility::local,
      .source_thread_id = source_thread_id,
      .source_item_id = item.id,
      .item = item,
  };
}

// What identifies a record within its list.
const std::string& key(const auto& record) { return record.id; }
const std::string& key(const ProjectedTurnItem& entry) { return entry.source_item_id; }

// Finds records by key by scanning from the back: ids are unique within a list and updates mostly
// touch the newest records. Right for folding a few events into a held projection.
struct Scan {
  static constexpr bool visible_at_end = false;

  template <class Record>
  std::optional<std::size_t> find(const std::vector<Record>& list, const std::string& id) {
    for (std::size_t i = list.size(); i > 0; --i) {
      if (key(list[i - 1]) == id) return i - 1;
    }
    return std::nullopt;
  }
  template <class Record>
  void added(const std::vector<Record>&) {}
  template <class Record>
  void reordered(const std::vector<Record>&) {}
  void restart() {}

  // The visible list is kept at every step, so the first thread of every item is still on its entry.
  void thread_changed(const TurnItem&) {}
  std::unordered_map<std::string_view, std::string_view> first_threads(const ThreadProjection& projection) {
    std::unordered_map<std::string_view, std::string_view> first;
    for (const auto& entry : projection.visible_turn_items) {
      if (entry.visibility == TurnItemVisibility::local) first.emplace(entry.source_item_id, entry.source_thread_id);
    }
    return first;
  }
};

}  // namespace

// Finds records through one hash index per list, so that folding a whole log takes time linear in
// its events. Each record type lives in exactly one list of the projection, so the type names the
// index. An index follows appends; a list whose order changed (or lost records) is indexed again on
// its next look-up.
//
// Folded from the start of a log, the visible list only ever holds one local entry per item, in the
// items' order with "position" = index: appends, in-place updates and rebuilds all keep it so. A
// replay therefore builds it once, at the end, instead of copying every item into it at every update.
//
// The items themselves are ordered once, at the end, too: while the log is read they stay in arrival
// order (so their index never goes stale), each with a rank that stands for where placing it at
// every step would have put it among the items of its ordinal. A new item, and one renumbered
// downwards, goes after every item of its new ordinal (the highest rank yet); one renumbered upwards
// goes before them (the lowest rank yet); an update that keeps the ordinal keeps the rank. Sorting
// by ordinal, then rank, at the end gives the order that sorting at every step would have given, at
// the cost of one sort instead of one per item that arrived out of order.
struct Replay::Indexes {
  static constexpr bool visible_at_end = true;

  // Hashes of keys to positions; a look-up confirms the key on the record itself, so the index
  // holds no copy of any key.
  template <class Record>
  struct Index {
    std::unordered_multimap<std::size_t, std::size_t> at;
    bool current = true;
  };
  std::tuple<Index<Run>, Index<RunAttempt>, Index<ExecutionNode>, Index<Subagent>, Index<ProviderSession>,
             Index<ProviderThread>, Index<ProviderTurn>, Index<RuntimeRequest>, Index<ConversationMessage>,
             Index<TurnItem>, Index<ProjectedTurnItem>, Index<PlanArtifact>, Index<ContextHandoff>,
             Index<ContextTransfer>, Index<CheckpointScope>, Index<Checkpoint>>
      lists;

  static std::size_t hash(const std::string& id) { return std::hash<std::string>{}(id); }

  template <class Record>
  std::optional<std::size_t> find(const std::vector<Record>& list, const std::string& id) {
    auto& index = std::get<Index<Record>>(lists);
    if (!index.current) {
      index.at.clear();
      for (std::size_t i = 0; i < list.size(); ++i) index.at.emplace(hash(key(list[i])), i);
      index.current = true;
    }
    const auto [first, last] = index.at.equal_range(hash(id));
    for (auto candidate = first; candidate != last; ++candidate) {
      if (key(list[candidate->second]) == id) return candidate->second;
    }
    return std::nullopt;
  }
  template <class Record>
  void added(const std::vector<Record>& list) {
    auto& index = std::get<Index<Record>>(lists);
    if (index.current) index.at.emplace(hash(key(list.back())), list.size() - 1);
  }
  template <class Record>
  void reordered(const std::vector<Record>&) {
    std::get<Index<Record>>(lists).current = false;
  }
  void restart() {
    std::apply([](auto&... index) { ((index.at.clear(), index.current = true), ...); }, lists);
    moved_items.clear();
    ranks.clear();
    highest = 0;
    lowest = 0;
  }

  // One per turn item, in the items' arrival order.
  std::vector<std::int64_t> ranks;
  std::int64_t highest = 0;
  std::int64_t lowest = 0;

  void item_added() { ranks.push_back(++highest); }
  void item_renumbered(std::size_t at, std::uint32_t from, std::uint32_t to) {
    ranks[at] = to < from ? ++highest : --lowest;
  }

  // The items in ascending ordinal, ties by rank; the ranks are spent.
  void order_items(std::vector<TurnItem>& items) {
    std::vector<std::size_t> order(items.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    const auto before = [&](std::size_t a, std::size_t b) {
      return items[a].ordinal != items[b].ordinal ? items[a].ordinal < items[b].ordinal : ranks[a] < ranks[b];
    };
    if (!std::is_sorted(order.begin(), order.end(), before)) {
      std::sort(order.begin(), order.end(), before);
      std::vector<TurnItem> sorted;
      sorted.reserve(items.size());
      for (const std::size_t i : order) sorted.push_back(std::move(items[i]));
      items = std::move(sorted);
      std::get<Index<TurnItem>>(lists).current = false;
    }
    ranks.clear();
  }

  // Without a visible list until the end, the first thread of each item that changed its thread is
  // kept here; every other item still has its first thread.
  std::unordered_map<std::string, std::string> moved_items;

  void thread_changed(const TurnItem& before) { moved_items.try_emplace(before.id, before.thread_id); }
  std::unordered_map<std::string_view, std::string_view> first_threads(const ThreadProjection&) {
    return {moved_items.begin(), moved_items.end()};
  }
};

namespace {

// Insert-or-replace by key. Answers the record's index.
template <class Record, class Finder>
std::size_t place(std::vector<Record>& list, Record record, Finder& finder) {
  if (auto at = finder.find(list, key(record))) {
    list[*at] = std::move(record);
    return *at;
  }
  list.push_back(std::move(record));
  finder.added(list);
  return list.size() - 1;
}

// The list is kept in ascending "ordinal" (stable); only the record just placed can be out of place,
// so the list is sorted again only when it is.
template <class Record, class Finder>
void place_ordered(std::vector<Record>& list, Record record, Finder& finder) {
  const std::size_t at = place(list, std::move(record), finder);
  const bool after_previous = at == 0 || list[at - 1].ordinal <= list[at].ordinal;
  const bool before_next = at + 1 == list.size() || list[at].ordinal <= list[at + 1].ordinal;
  if (!after_previous || !before_next) {
    sort_by_ordinal(list);
    finder.reordered(list);
  }
}

// The visible list mirrors the (sorted) item list once more; entries of any other origin are gone.
// Each item keeps the source thread of its earlier entry.
template <class Finder>
void rebuild_visible(ThreadProjection& projection, Finder& finder) {
  const auto first = finder.first_threads(projection);
  std::vector<ProjectedTurnItem> visible;
  visible.reserve(projection.turn_items.size());
  for (std::size_t i = 0; i < projection.turn_items.size(); ++i) {
    const TurnItem& item = projection.turn_items[i];
    const auto found = first.find(item.id);
    visible.push_back(local_entry(item, i, found == first.end() ? item.thread_id : std::string(found->second)));
  }
  projection.visible_turn_items = std::move(visible);
  finder.reordered(projection.visible_turn_items);
}

template <class Finder>
void update_visible(ThreadProjection& projection, const TurnItem& item, Finder& finder) {
  auto& visible = projection.visible_turn_items;
  if (auto at = finder.find(visible, item.id)) {
    visible[*at].item = item;
    return;
  }
  visible.push_back(local_entry(item, visible.size(), item.thread_id));
  finder.added(visible);
}

// The items are in ascending ordinal but for the one at `at`: where a stable sort by ordinal puts
// it, after the items of its ordinal that stood before it and before those that stood after. Found by
// binary search.
std::size_t sorted_place(const std::vector<TurnItem>& items, std::size_t at) {
  const auto by_ordinal = [](const TurnItem& a, const TurnItem& b) { return a.ordinal < b.ordinal; };
  const auto it = items.begin() + static_cast<std::ptrdiff_t>(at);
  if (it != items.begin() && it->ordinal < std::prev(it)->ordinal) {
    return static_cast<std::size_t>(std::upper_bound(items.begin(), it, *it, by_ordinal) - items.begin());
  }
  if (std::next(it) != items.end() && std::next(it)->ordinal < it->ordinal) {
    return static_cast<std::size_t>(std::lower_bound(std::next(it), items.end(), *it, by_ordinal) - items.begin()) - 1;
  }
  return at;
}

// Moves the record at `from` to `to`; those in between shift by one.
template <class Record>
void move_within(std::vector<Record>& list, std::size_t from, std::size_t to) {
  const auto at = [&list](std::size_t i) { return list.begin() + static_cast<std::ptrdiff_t>(i); };
  if (to < from) std::rotate(at(to), at(from), at(from + 1));
  if (from < to) std::rotate(at(from), at(from + 1), at(to + 1));
}

// Whether the visible list is what a rebuild made of the items before the one at `at` changed: one
// local entry per item (the one at `at` not yet counted when it is new), in the items' order, with
// "position" = index. Then a move of that item can move its entry alike instead of rebuilding.
bool mirrors(const std::vector<ProjectedTurnItem>& visible, const std::vector<TurnItem>& items, bool added) {
  if (visible.size() + (added ? 1 : 0) != items.size()) return false;
  for (std::size_t i = 0; i < visible.size(); ++i) {
    const ProjectedTurnItem& entry = visible[i];
    if (entry.visibility != TurnItemVisibility::local || entry.position != position_of(i) ||
        entry.source_item_id != items[i].id) {
      return false;
    }
  }
  return true;
}

// The item at `at` changed its ordinal or arrived out of order: it moves to its sorted place, and
// the visible list follows as a rebuild would leave it, by moving one entry where it mirrors the
// items, else by a rebuild.
template <class Finder>
void move_item(ThreadProjection& projection, std::size_t at, bool added, Finder& finder) {
  auto& items = projection.turn_items;
  auto& visible = projection.visible_turn_items;
  const bool mirrored = mirrors(visible, items, added);
  const std::size_t to = sorted_place(items, at);
  move_within(items, at, to);
  finder.reordered(items);
  if (!mirrored) {
    rebuild_visible(projection, finder);
    return;
  }
  if (added) {
    visible.push_back(local_entry(items[to], at, items[to].thread_id));
  } else {
    visible[at].item = items[to];
  }
  move_within(visible, at, to);
  for (std::size_t i = std::min(at, to); i <= std::max(at, to); ++i) visible[i].position = position_of(i);
  finder.reordered(visible);
}

template <class Finder>
void upsert_item(ThreadProjection& projection, TurnItem item, Finder& finder) {
  auto& items = projection.turn_items;
  std::size_t at = 0;
  bool moved = false;
  const std::optional<std::size_t> found = finder.find(items, item.id);
  if (found) {
    at = *found;
    const std::uint32_t from = items[at].ordinal;
    moved = from != item.ordinal;
    if (items[at].thread_id != item.thread_id) finder.thread_changed(items[at]);
    items[at] = std::move(item);
    if constexpr (Finder::visible_at_end) {
      if (moved) finder.item_renumbered(at, from, items[at].ordinal);
    }
  } else {
    moved = !items.empty() && item.ordinal < items.back().ordinal;
    items.push_back(std::move(item));
    finder.added(items);
    at = items.size() - 1;
    if constexpr (Finder::visible_at_end) finder.item_added();
  }
  if constexpr (!Finder::visible_at_end) {
    if (moved) {
      move_item(projection, at, !found.has_value(), finder);
    } else {
      update_visible(projection, items[at], finder);
    }
  }
}

// Folds one event; `Event` is `const DomainEvent&` (records are copied in) or `DomainEvent&&` (records
// are moved in, for an event that is read once and dropped).
template <class Event, class Finder>
void fold(std::optional<ThreadProjection>& projection, Event&& event, Finder& finder) {
  if (event.body.valueless_by_exception()) return;
  const time::DateTimeUtc occurred_at = event.occurred_at;
  if (event.body.type() == DomainEventType::thread_created) {
    ThreadProjection fresh;
    fresh.thread = std::forward<Event>(event).body.template payload<DomainEventType::thread_created>();
    fresh.updated_at = fresh.thread.updated_at;
    projection = std::move(fresh);
    finder.restart();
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
          place_ordered(p.runs, std::move(taken), finder);
        } else if constexpr (std::is_same_v<R, RunAttempt>) {
          place(p.attempts, std::move(taken), finder);
        } else if constexpr (std::is_same_v<R, ExecutionNode>) {
          place(p.nodes, std::move(taken), finder);
        } else if constexpr (std::is_same_v<R, Subagent>) {
          place(p.subagents, std::move(taken), finder);
        } else if constexpr (std::is_same_v<R, ProviderSession>) {
          place(p.provider_sessions, std::move(taken), finder);
        } else if constexpr (std::is_same_v<R, ProviderSessionDetached>) {
          const auto removed = std::erase_if(
              p.provider_sessions, [&](const ProviderSession& session) { return session.id == taken.provider_session_id; });
          if (removed > 0) finder.reordered(p.provider_sessions);
        } else if constexpr (std::is_same_v<R, ProviderThread>) {
          place(p.provider_threads, std::move(taken), finder);
        } else if constexpr (std::is_same_v<R, ProviderTurn>) {
          place(p.provider_turns, std::move(taken), finder);
        } else if constexpr (std::is_same_v<R, RuntimeRequest>) {
          place(p.runtime_requests, std::move(taken), finder);
        } else if constexpr (std::is_same_v<R, ConversationMessage>) {
          place(p.messages, std::move(taken), finder);
        } else if constexpr (std::is_same_v<R, TurnItem>) {
          upsert_item(p, std::move(taken), finder);
        } else if constexpr (std::is_same_v<R, PlanArtifact>) {
          place(p.plans, std::move(taken), finder);
        } else if constexpr (std::is_same_v<R, ContextHandoff>) {
          place(p.context_handoffs, std::move(taken), finder);
        } else if constexpr (std::is_same_v<R, ContextTransfer>) {
          place(p.context_transfers, std::move(taken), finder);
        } else if constexpr (std::is_same_v<R, CheckpointScope>) {
          place(p.checkpoint_scopes, std::move(taken), finder);
        } else if constexpr (std::is_same_v<R, Checkpoint>) {
          place(p.checkpoints, std::move(taken), finder);
        } else {
          static_assert(sizeof(R) == 0, "a payload record without a place in the projection");
        }
      },
      static_cast<Payloads>(event.body));
  p.updated_at = occurred_at;
}

}  // namespace

void upsert_turn_item(ThreadProjection& projection, TurnItem item) {
  Scan scan;
  upsert_item(projection, std::move(item), scan);
}

void apply(std::optional<ThreadProjection>& projection, const DomainEvent& event) {
  Scan scan;
  fold(projection, event, scan);
}

void apply(std::optional<ThreadProjection>& projection, DomainEvent&& event) {
  Scan scan;
  fold(projection, std::move(event), scan);
}

Replay::Replay() : indexes_(std::make_unique<Indexes>()) {}
Replay::~Replay() = default;

void Replay::apply(DomainEvent&& event) { fold(projection_, std::move(event), *indexes_); }

std::optional<ThreadProjection> Replay::take() && {
  if (projection_) {
    indexes_->order_items(projection_->turn_items);
    rebuild_visible(*projection_, *indexes_);
  }
  return std::move(projection_);
}

}  // namespace agent::engine::projection
