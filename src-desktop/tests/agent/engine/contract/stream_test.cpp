// Thread stream items as subscribers receive them: the text of each kind, the projection object of a
// snapshot with its eighteen keys, the visible-item entries, and the deep copy of an item.

#include <string>
#include <string_view>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "agent/engine/contract/stream.hpp"
#include "thread_test_support.hpp"

namespace agent_engine_contract_stream_test {

namespace {

using namespace agent::engine::contract;
using thread_test::at;

// Builds a thread record, turn items and a fresh projection as fixtures, then checks the exact
// JSON text that each kind of thread stream item writes through to_json and append_json. Event and
// live items are compared with the text their embedded event or turn item writes on its own, so
// these tests pin only the wrapper keys and their order. The snapshot tests fix the projection's
// eighteen keys in order and show the history cursor and more-history flag appearing only when
// set. They also check the shape of visible entries. The copy test shows that a copied or assigned
// item holds its own projection, not a shared one.
AppThread thread_record() {
  AppThread t;
  t.id = "t1";
  t.title = "Fix build";
  t.provider_instance_id = "claude-main";
  t.model_selection = {"claude-main", "sonnet", {}};
  t.worktree_path = "/w/t1";
  t.lineage.root_thread_id = "t1";
  t.created_at = at("2024-06-30T12:00:00.000Z");
  t.updated_at = at("2024-06-30T12:00:00.000Z");
  return t;
}

TurnItem turn_item(std::string id, std::uint32_t ordinal) {
  TurnItem item;
  item.id = std::move(id);
  item.thread_id = "t1";
  item.ordinal = ordinal;
  item.updated_at = at("2024-06-30T12:01:00.000Z");
  return item;
}

ThreadProjection fresh_projection() {
  ThreadProjection p;
  p.thread = thread_record();
  // The projection's own timestamp is set equal to the thread's, which is why the fresh snapshot
  // text ends with the same updatedAt as its thread.
  p.updated_at = p.thread.updated_at;
  return p;
}

TEST(ThreadStreamJson, SynchronizedIsTheKindAlone) {
  EXPECT_EQ(to_json(ThreadStreamItem{stream::Synchronized{}}), R"({"kind":"synchronized"})");
}

TEST(ThreadStreamJson, EventItemEmbedsTheStoredEventText) {
  DomainEvent event;
  event.id = "event:1";
  event.thread_id = "t1";
  event.run_id = "run-1";
  event.occurred_at = at("2024-06-30T12:00:00.000Z");
  event.body = DomainEventBody::make<DomainEventType::thread_settled>(thread_record());

  // The sequence is the largest 64-bit unsigned value, and the expected text spells it out in full
  // digits, so no narrowing or floating conversion may happen on the way out.
  const ThreadStreamItem item{stream::Event{18446744073709551615ULL, Owned<DomainEvent>(event)}};
  EXPECT_EQ(to_json(item), R"({"kind":"event","sequence":18446744073709551615,"event":)" + to_json(event) + "}");

  // A non-empty buffer shows that append_json adds after what is already there rather than
  // replacing it.
  std::string buffer = "x";
  append_json(buffer, item);
  EXPECT_EQ(buffer, "x" + to_json(item));
}

TEST(ThreadStreamJson, LiveItemCarriesTheWholeTurnItem) {
  const auto item = turn_item("i1", 3);
  EXPECT_EQ(to_json(ThreadStreamItem{stream::Live{Owned<TurnItem>(item)}}),
            R"({"kind":"live","item":)" + write(item) + "}");
}

TEST(ThreadStreamJson, SnapshotOfAFreshThreadHasEveryProjectionKey) {
  // The last two members, the history cursor and the more-history flag, are left empty here, so
  // neither key is written.
  const ThreadStreamItem item{stream::Snapshot{5, Owned<ThreadProjection>(fresh_projection()), {}, {}}};
  EXPECT_EQ(to_json(item),
            R"({"kind":"snapshot","snapshotSequence":5,"projection":{"contextHandoffs":[],"contextTransfers":[],)"
            R"("thread":)" + to_json(thread_record()) +
                R"(,"runs":[],"attempts":[],"nodes":[],"subagents":[],"providerSessions":[],"providerThreads":[],)"
                R"("providerTurns":[],"runtimeRequests":[],"messages":[],"plans":[],"turnItems":[],)"
                R"("checkpointScopes":[],"checkpoints":[],"visibleTurnItems":[],)"
                R"("updatedAt":"2024-06-30T12:00:00.000Z"}})");
}

TEST(ThreadStreamJson, HistoryKeysAppearOnlyWhenPresent) {
  struct Case {
    std::optional<std::string> cursor;
    std::optional<bool> more;
    std::string_view tail;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "}"},
      {std::nullopt, false, R"(,"hasMoreHistory":false})"},
      {"c:7", std::nullopt, R"(,"historyCursor":"c:7"})"},
      {"c:7", true, R"(,"historyCursor":"c:7","hasMoreHistory":true})"},
  };
  const std::string projection = to_json(fresh_projection());
  for (const auto& c : cases) {
    // A snapshot sequence of zero is still written, unlike the optional history keys.
    const ThreadStreamItem item{stream::Snapshot{0, Owned<ThreadProjection>(fresh_projection()), c.cursor, c.more}};
    EXPECT_EQ(to_json(item), R"({"kind":"snapshot","snapshotSequence":0,"projection":)" + projection +
                                 std::string(c.tail));
  }
}

TEST(ThreadStreamJson, ProjectionWritesItsListsInOrderWithVisibleEntries) {
  auto p = fresh_projection();
  p.turn_items = {turn_item("i1", 0), turn_item("i2", 1)};
  // Positions come from the loop index, so i1 and i2 get positions 0 and 1.
  for (std::uint32_t i = 0; i < p.turn_items.size(); ++i) {
    p.visible_turn_items.push_back(
        {i, TurnItemVisibility::local, p.turn_items[i].thread_id, p.turn_items[i].id, p.turn_items[i]});
  }
  p.updated_at = at("2024-06-30T12:09:00.000Z");

  const auto value = boost::json::parse(to_json(p));
  const auto& o = value.as_object();
  const std::string_view keys[] = {
      "contextHandoffs",  "contextTransfers", "thread",        "runs",      "attempts",
      "nodes",            "subagents",        "providerSessions", "providerThreads", "providerTurns",
      "runtimeRequests",  "messages",         "plans",         "turnItems", "checkpointScopes",
      "checkpoints",      "visibleTurnItems", "updatedAt"};
  // Checking the size first keeps keys[k++] inside the array; boost::json objects keep insertion
  // order, so iterating them checks the written key order.
  ASSERT_EQ(o.size(), std::size(keys));
  std::size_t k = 0;
  for (const auto& member : o) EXPECT_EQ(member.key(), keys[k++]);

  ASSERT_EQ(o.at("turnItems").as_array().size(), 2U);
  EXPECT_EQ(o.at("turnItems").as_array()[1], boost::json::parse(write(p.turn_items[1])));
  const auto& visible = o.at("visibleTurnItems").as_array();
  ASSERT_EQ(visible.size(), 2U);
  EXPECT_EQ(boost::json::serialize(visible[1]),
            R"({"position":1,"visibility":"local","sourceThreadId":"t1","sourceItemId":"i2","item":)" +
                write(p.turn_items[1]) + "}");
  // A visible entry written on its own gives the same text it has inside the projection.
  EXPECT_EQ(to_json(p.visible_turn_items[0]),
            R"({"position":0,"visibility":"local","sourceThreadId":"t1","sourceItemId":"i1","item":)" +
                write(p.turn_items[0]) + "}");
  // The projection's updatedAt is written from its own field, which now differs from the thread's.
  EXPECT_EQ(o.at("updatedAt").as_string(), "2024-06-30T12:09:00.000Z");
}

TEST(ThreadStreamItemCopy, CopiesWhatItPointsTo) {
  const ThreadStreamItem original{stream::Snapshot{1, Owned<ThreadProjection>(fresh_projection()), {}, {}}};
  const std::string before = to_json(original);

  ThreadStreamItem copy = original;
  auto& projection = *std::get<stream::Snapshot>(copy).projection;
  projection.thread.title = "Renamed";
  projection.turn_items.push_back(turn_item("i9", 9));
  // The original still writes its old text after the copy's projection changed, so the copy holds
  // its own projection.
  EXPECT_EQ(to_json(original), before);
  EXPECT_NE(to_json(copy), before);

  // Assigning a copy over an item replaces its contents without sharing them.
  ThreadStreamItem assigned{stream::Synchronized{}};
  // The target held another alternative before, so assignment must also switch the kind for the
  // std::get below to succeed.
  assigned = copy;
  std::get<stream::Snapshot>(copy).projection->messages.emplace_back();
  EXPECT_TRUE(std::get<stream::Snapshot>(assigned).projection->messages.empty());
}

}  // namespace

}  // namespace agent_engine_contract_stream_test
