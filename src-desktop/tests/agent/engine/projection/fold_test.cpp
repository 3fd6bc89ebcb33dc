/*
 * Folds event logs into a ThreadProjection and checks the result: which list each payload lands
 * in, updates in place against new ids appended, runs and turn items kept in ordinal order with
 * ties in arrival order, a second creation starting over, session detach and the updated time.
 * Logs are built from created() and event<Type>(payload, time) and folded with fold, which gives
 * no projection when nothing created the thread; some tests then apply more events with
 * projection::apply or call upsert_turn_item on an empty projection. The visible turn-item list is
 * checked through its positions, source item ids and source thread.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "agent/engine/projection/projection.hpp"
#include "agent/engine/projection/projection_test_support.hpp"

namespace agent_engine_projection_fold_test {

namespace {

using namespace projection_test;
namespace projection = agent::engine::projection;

// Flattens the visible list to its positions, so a test can compare the whole numbering at once.
std::vector<std::uint32_t> positions(const ThreadProjection& p) {
  std::vector<std::uint32_t> out;
  for (const auto& entry : p.visible_turn_items) out.push_back(entry.position);
  return out;
}

// Flattens the visible list to the ids of the items its entries were made for.
std::vector<std::string> visible_ids(const ThreadProjection& p) {
  std::vector<std::string> out;
  for (const auto& entry : p.visible_turn_items) out.push_back(entry.source_item_id);
  return out;
}

// Each record ends as its last update: the run completed, the root node done, the answer item with
// its finished body, the thread archived, and updated_at at 11, the time of the last event.
TEST(ProjectionFold, FoldsTheLifeOfOneRun) {
  RunRecord queued = run("r1", 0, RunStatus::starting);
  RunRecord running = queued;
  running.status = RunStatus::running;
  running.started_at = at(3);
  RunRecord done = running;
  done.status = RunStatus::completed;
  done.completed_at = at(9);

  RunAttempt attempt;
  attempt.id = "a1";
  attempt.run_id = "r1";
  ExecutionNode root = node("n1", ExecutionNodeKind::root_turn, ExecutionNodeStatus::running, "r1");
  ExecutionNode root_done = root;
  root_done.status = ExecutionNodeStatus::completed;

  TurnItem user = item("i-user", 0, "please");
  TurnItem answer = item("i-answer", 1, "work");
  answer.status = WorkStatus::running;
  TurnItem answer_done = answer;
  answer_done.status = WorkStatus::completed;
  answer_done.body = ReasoningBody{.text = "worked", .streaming = false};

  AppThread archived = app_thread();
  archived.archived_at = at(11);
  archived.updated_at = at(11);

  const auto p = fold({
      created(),
      event<Type::message_updated>(message("m1"), at(1)),
      event<Type::run_created>(queued, at(2)),
      event<Type::run_attempt_created>(attempt, at(2)),
      event<Type::node_updated>(root, at(2)),
      event<Type::turn_item_updated>(user, at(2)),
      event<Type::run_updated>(running, at(3)),
      event<Type::turn_item_updated>(answer, at(4)),
      event<Type::turn_item_updated>(answer_done, at(8)),
      event<Type::node_updated>(root_done, at(9)),
      event<Type::run_updated>(done, at(9)),
      event<Type::thread_archived>(archived, at(11)),
  });

  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->thread, archived);
  ASSERT_EQ(p->runs.size(), 1u);
  EXPECT_EQ(p->runs[0], done);
  EXPECT_EQ(ids(p->attempts), std::vector<std::string>{"a1"});
  ASSERT_EQ(p->nodes.size(), 1u);
  EXPECT_EQ(p->nodes[0], root_done);
  EXPECT_EQ(ids(p->messages), std::vector<std::string>{"m1"});
  EXPECT_EQ(ids(p->turn_items), (std::vector<std::string>{"i-user", "i-answer"}));
  EXPECT_EQ(p->turn_items[1], answer_done);
  EXPECT_EQ(positions(*p), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(p->visible_turn_items[1].item, answer_done);
  // An item folded from this thread's own events gets a local entry that names this thread as its
  // source.
  EXPECT_EQ(p->visible_turn_items[1].visibility, TurnItemVisibility::local);
  EXPECT_EQ(p->visible_turn_items[1].source_thread_id, "t1");
  EXPECT_EQ(p->updated_at, at(11));
}

// A run created before the thread exists is dropped: alone it gives no projection, and before a
// creation it leaves no run and does not move updated_at away from the creation's time.
TEST(ProjectionFold, EventsBeforeCreationAreDropped) {
  const auto none = fold({event<Type::run_created>(run("r1", 0))});
  EXPECT_FALSE(none.has_value());

  const auto p = fold({event<Type::run_created>(run("r1", 0)), created()});
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->runs.empty());
  EXPECT_EQ(p->updated_at, at(0));
}

// The second thread_created clears every list built so far and takes the new thread, so runs,
// items, visible entries and sessions are all empty.
TEST(ProjectionFold, SecondCreationStartsOver) {
  AppThread again = app_thread();
  again.title = "Again";
  again.updated_at = at(50);
  const auto p = fold({
      created(),
      event<Type::run_created>(run("r1", 0), at(5)),
      event<Type::turn_item_updated>(item("i1", 0), at(6)),
      event<Type::provider_session_attached>(session("s1"), at(7)),
      // The creation's own time is the thread's "updatedAt", not the event's.
      event<Type::thread_created>(again, at(60)),
  });
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->thread.title, "Again");
  EXPECT_TRUE(p->runs.empty());
  EXPECT_TRUE(p->turn_items.empty());
  EXPECT_TRUE(p->visible_turn_items.empty());
  EXPECT_TRUE(p->provider_sessions.empty());
  EXPECT_EQ(p->updated_at, at(50));
}

// Runs are ordered by ordinal with equal ordinals in arrival order; run_updated for an unknown id
// adds the run just as run_created does, which is how r2 gets in.
TEST(ProjectionFold, RunsStayInOrdinalOrder) {
  RunRecord five = run("r5", 5);
  RunRecord two = run("r2", 2);
  RunRecord twin_a = run("twin-a", 3);
  RunRecord twin_b = run("twin-b", 3);
  auto p = fold({created(), event<Type::run_created>(five), event<Type::run_updated>(two),
                 event<Type::run_created>(twin_a), event<Type::run_created>(twin_b)});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(ids(p->runs), (std::vector<std::string>{"r2", "twin-a", "twin-b", "r5"}));

  // An update keeps equal ordinals in their order, and a changed ordinal moves the run.
  twin_a.status = RunStatus::failed;
  // Moving r5 from ordinal 5 to 1 takes it to the front, while the update of twin-a leaves it
  // ahead of twin-b.
  five.ordinal = 1;
  projection::apply(p, event<Type::run_updated>(twin_a));
  projection::apply(p, event<Type::run_updated>(five));
  EXPECT_EQ(ids(p->runs), (std::vector<std::string>{"r5", "r2", "twin-a", "twin-b"}));
  EXPECT_EQ(p->runs[2].status, RunStatus::failed);
}

TEST(ProjectionFold, UpdatesReplaceInPlaceAndNewIdsAppend) {
  ConversationMessage first = message("m1");
  ConversationMessage second = message("m2");
  ConversationMessage first_edit = first;
  first_edit.text = "edited";
  // Ids compare byte for byte: "M1" is another message.
  const auto p = fold({created(), event<Type::message_updated>(first), event<Type::message_updated>(second),
                       event<Type::message_updated>(first_edit), event<Type::message_updated>(message("M1"))});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(ids(p->messages), (std::vector<std::string>{"m1", "m2", "M1"}));
  EXPECT_EQ(p->messages[0].text, "edited");
}

// Detaching an id that is not attached changes no list but still moves updated_at to that event's
// time.
TEST(ProjectionFold, DetachRemovesOnlyTheNamedSession) {
  ProviderSessionDetached unknown{.provider_session_id = "nope", .detached_at = at(20), .reason = std::nullopt};
  auto p = fold({created(), event<Type::provider_session_attached>(session("s1"), at(1)),
                 event<Type::provider_session_updated>(session("s2"), at(2)),
                 event<Type::provider_session_detached>(unknown, at(3))});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(ids(p->provider_sessions), (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(p->updated_at, at(3));

  ProviderSessionDetached first{.provider_session_id = "s1", .detached_at = at(4), .reason = "done"};
  // Only the session named in the detach is removed.
  projection::apply(p, event<Type::provider_session_detached>(first, at(4)));
  EXPECT_EQ(ids(p->provider_sessions), (std::vector<std::string>{"s2"}));
}

// updated_at takes the time of the last event folded, even when it is earlier than the one before,
// and here ignores the thread's own updated_at of 100, unlike a creation.
TEST(ProjectionFold, UpdatedAtFollowsTheLastEventEvenBackwards) {
  AppThread renamed = app_thread();
  renamed.title = "Renamed";
  renamed.updated_at = at(100);
  const auto p = fold({created(), event<Type::message_updated>(message("m1"), at(30)),
                       event<Type::thread_metadata_updated>(renamed, at(20))});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->thread.title, "Renamed");
  EXPECT_EQ(p->updated_at, at(20));
}

// Each payload lands in its own list.
TEST(ProjectionFold, EveryKindGoesToItsList) {
  ContextHandoff handoff;
  handoff.id = "h1";
  ContextTransfer transfer;
  transfer.id = "x1";
  PlanArtifact plan;
  plan.id = "p1";
  CheckpointScope scope;
  scope.id = "cs1";
  Checkpoint checkpoint;
  checkpoint.id = "c1";
  const auto p = fold({
      created(),
      event<Type::context_handoff_updated>(handoff),
      event<Type::context_transfer_created>(transfer),
      event<Type::subagent_updated>(subagent("sa1", WorkStatus::running)),
      event<Type::provider_thread_updated>(provider_thread("pt1")),
      event<Type::provider_turn_updated>(provider_turn("tu1", ProviderTurnStatus::running)),
      event<Type::runtime_request_updated>(request("rq1")),
      event<Type::plan_updated>(plan),
      event<Type::checkpoint_scope_created>(scope),
      event<Type::checkpoint_captured>(checkpoint),
  });
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(ids(p->context_handoffs), std::vector<std::string>{"h1"});
  EXPECT_EQ(ids(p->context_transfers), std::vector<std::string>{"x1"});
  EXPECT_EQ(ids(p->subagents), std::vector<std::string>{"sa1"});
  EXPECT_EQ(ids(p->provider_threads), std::vector<std::string>{"pt1"});
  EXPECT_EQ(ids(p->provider_turns), std::vector<std::string>{"tu1"});
  EXPECT_EQ(ids(p->runtime_requests), std::vector<std::string>{"rq1"});
  EXPECT_EQ(ids(p->plans), std::vector<std::string>{"p1"});
  EXPECT_EQ(ids(p->checkpoint_scopes), std::vector<std::string>{"cs1"});
  EXPECT_EQ(ids(p->checkpoints), std::vector<std::string>{"c1"});
  // The lists that no event here feeds stay empty.
  EXPECT_TRUE(p->runs.empty());
  EXPECT_TRUE(p->attempts.empty());
  EXPECT_TRUE(p->nodes.empty());
  EXPECT_TRUE(p->provider_sessions.empty());
  EXPECT_TRUE(p->messages.empty());
  EXPECT_TRUE(p->turn_items.empty());
}

// A whole log replayed at once comes to what folding its events one by one gives (the helper checks
// it), also where lists are re-sorted, lose records, or start over, and records are found after that.
TEST(ProjectionFold, ReplayedLogAgreesAcrossSortsRemovalsAndRestarts) {
  // Traced: r9 and r2 sort as r2, r9 until r9 moves to ordinal 1, giving r9, r2; items one, three,
  // two sort as one, two, three until one moves to 8, giving two, three, one.
  RunRecord late = run("r9", 9);
  RunRecord moved = late;
  moved.ordinal = 1;
  moved.status = RunStatus::failed;
  TurnItem three = item("three", 3);
  TurnItem three_edit = item("three", 3, "edited");
  TurnItem one_moved = item("one", 8, "moved");
  ProviderSessionDetached detach{.provider_session_id = "s1", .detached_at = at(9), .reason = std::nullopt};
  ProviderSession s2_later = session("s2", ProviderSessionStatus::ready);
  s2_later.provider_instance_id = "later";
  const std::vector<DomainEvent> log = {
      created(),
      event<Type::run_created>(late),
      event<Type::run_created>(run("r2", 2)),
      event<Type::run_updated>(moved),
      event<Type::run_updated>(run("r2", 2, RunStatus::failed)),
      event<Type::turn_item_updated>(item("one", 1)),
      event<Type::turn_item_updated>(three),
      event<Type::turn_item_updated>(item("two", 2)),
      event<Type::turn_item_updated>(three_edit),
      event<Type::turn_item_updated>(one_moved),
      event<Type::turn_item_updated>(item("two", 2, "after the move")),
      event<Type::provider_session_attached>(session("s1"), at(5)),
      event<Type::provider_session_attached>(session("s2"), at(6)),
      event<Type::provider_session_detached>(detach, at(9)),
      event<Type::provider_session_updated>(s2_later, at(10)),
      event<Type::message_updated>(message("m1")),
  };
  auto p = fold(log);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(ids(p->runs), (std::vector<std::string>{"r9", "r2"}));
  EXPECT_EQ(ids(p->turn_items), (std::vector<std::string>{"two", "three", "one"}));
  EXPECT_EQ(p->turn_items[0], item("two", 2, "after the move"));
  EXPECT_EQ(visible_ids(*p), (std::vector<std::string>{"two", "three", "one"}));
  ASSERT_EQ(p->provider_sessions.size(), 1u);
  EXPECT_EQ(p->provider_sessions[0].provider_instance_id, "later");

  // Appending a creation restarts the projection, so only the item and run written after it
  // remain, each found fresh by id.
  std::vector<DomainEvent> again = log;
  again.push_back(created(app_thread("t1")));
  again.push_back(event<Type::turn_item_updated>(item("three", 1)));
  again.push_back(event<Type::run_updated>(run("r9", 4)));
  auto restarted = fold(again);
  ASSERT_TRUE(restarted.has_value());
  EXPECT_EQ(ids(restarted->turn_items), std::vector<std::string>{"three"});
  EXPECT_EQ(ids(restarted->runs), std::vector<std::string>{"r9"});
}

// An update that gives an item another thread changes the item, not the identity of its visible
// entry: the entry keeps the thread it was made for, also when a later move rebuilds the list, and a
// log replayed at once agrees with the events folded in turn (the helper checks it).
TEST(ProjectionFold, VisibleEntryKeepsItsSourceThreadWhenItsItemChangesThread) {
  // The same item moved to thread t2; its visible entry must still name t1.
  TurnItem elsewhere = item("one", 1, "elsewhere");
  elsewhere.thread_id = "t2";
  TurnItem back = item("one", 1, "back");
  const std::vector<DomainEvent> changed = {
      created(),
      event<Type::turn_item_updated>(item("one", 1)),
      event<Type::turn_item_updated>(item("two", 2)),
      event<Type::turn_item_updated>(elsewhere),
  };
  struct Case {
    const char* name;
    std::vector<DomainEvent> more;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {"updated in place", {}, {"one", "two"}},
      {"then the list rebuilt", {event<Type::turn_item_updated>(item("zero", 0))}, {"zero", "one", "two"}},
      {"then back and rebuilt", {event<Type::turn_item_updated>(back), event<Type::turn_item_updated>(item("zero", 0))},
       {"zero", "one", "two"}},
  };
  // In every case each entry keeps t1 as its source, whether the list was updated in place or
  // rebuilt when item zero at ordinal 0 arrived in front.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<DomainEvent> log = changed;
    log.insert(log.end(), c.more.begin(), c.more.end());
    const auto p = fold(log);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(visible_ids(*p), c.order);
    for (const auto& entry : p->visible_turn_items) EXPECT_EQ(entry.source_thread_id, "t1") << entry.source_item_id;
  }
  const auto p = fold(changed);
  ASSERT_TRUE(p.has_value());
  // The entry holds the changed item even though its source thread stays t1.
  EXPECT_EQ(p->visible_turn_items[0].item, elsewhere);
}

// Item three arrives before two; two's arrival puts it between them and renumbers the visible list
// from 0.
TEST(ProjectionTurnItems, OutOfOrderArrivalSortsAndRebuilds) {
  auto p = fold({created(), event<Type::turn_item_updated>(item("one", 1)),
                 event<Type::turn_item_updated>(item("three", 3)), event<Type::turn_item_updated>(item("two", 2))});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(ids(p->turn_items), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(visible_ids(*p), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(positions(*p), (std::vector<std::uint32_t>{0, 1, 2}));

  // Equal ordinals keep their arrival order and extend the visible list in step.
  projection::apply(p, event<Type::turn_item_updated>(item("three-b", 3)));
  EXPECT_EQ(ids(p->turn_items), (std::vector<std::string>{"one", "two", "three", "three-b"}));
  EXPECT_EQ(positions(*p), (std::vector<std::uint32_t>{0, 1, 2, 3}));
}

// Directly upserting into an empty projection shows how an update keeps an existing visible entry
// and how a move rebuilds the list.
TEST(ProjectionTurnItems, UpdateInPlaceKeepsTheVisibleEntry) {
  ThreadProjection p = empty_projection();
  projection::upsert_turn_item(p, item("a", 1));
  projection::upsert_turn_item(p, item("b", 2));
  // An entry of another origin stands between: an in-place update leaves it alone.
  ProjectedTurnItem inherited{.position = 7,
                              .visibility = TurnItemVisibility::inherited,
                              .source_thread_id = "parent",
                              .source_item_id = "x",
                              .item = item("x", 0)};
  p.visible_turn_items.insert(p.visible_turn_items.begin(), inherited);

  TurnItem b2 = item("b", 2, "changed");
  projection::upsert_turn_item(p, b2);
  ASSERT_EQ(p.visible_turn_items.size(), 3u);
  EXPECT_EQ(p.visible_turn_items[0], inherited);
  // Item b's entry keeps position 1 and sits at index 2 only because the inherited entry was put
  // in front.
  EXPECT_EQ(p.visible_turn_items[2].position, 1u);
  EXPECT_EQ(p.visible_turn_items[2].item, b2);
  EXPECT_EQ(p.turn_items[1], b2);

  // A new item at the end is appended with the next position of the visible list.
  projection::upsert_turn_item(p, item("c", 5));
  ASSERT_EQ(p.visible_turn_items.size(), 4u);
  // Position 3 is the entry count before the append, not one past the inherited entry's position
  // 7.
  EXPECT_EQ(p.visible_turn_items[3].position, 3u);

  // A move rebuilds the list from the items alone: the inherited entry is gone.
  projection::upsert_turn_item(p, item("a", 9));
  EXPECT_EQ(ids(p.turn_items), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(visible_ids(p), (std::vector<std::string>{"b", "c", "a"}));
  // After the rebuild the positions run 0, 1, 2 again.
  EXPECT_EQ(positions(p), (std::vector<std::uint32_t>{0, 1, 2}));
}

// Even with a single item, a changed ordinal rebuilds the list, which resets the position 9 to 0.
TEST(ProjectionTurnItems, OrdinalChangeOfTheOnlyItemRebuildsOneEntry) {
  ThreadProjection p = empty_projection();
  projection::upsert_turn_item(p, item("only", 4));
  p.visible_turn_items[0].position = 9;  // as an earlier, foreign list might have left it
  projection::upsert_turn_item(p, item("only", 2, "moved"));
  ASSERT_EQ(p.visible_turn_items.size(), 1u);
  EXPECT_EQ(p.visible_turn_items[0].position, 0u);
  EXPECT_EQ(p.visible_turn_items[0].item.ordinal, 2u);
}

// Items numbered in shuffled order, as a provider's can arrive, end in ordinal order, in the visible
// list too, however the log is folded (the helper checks that a replay agrees).
TEST(ProjectionTurnItems, ShuffledNumberingEndsInOrdinalOrder) {
  // A fixed seed of 7 keeps the shuffle the same on every run; item "iN" has ordinal N, so after
  // folding index, ordinal and position all agree.
  constexpr std::uint32_t count = 400;
  std::vector<std::uint32_t> ordinals(count);
  std::iota(ordinals.begin(), ordinals.end(), 0u);
  std::mt19937 random(7);
  std::shuffle(ordinals.begin(), ordinals.end(), random);
  std::vector<DomainEvent> log = {created()};
  for (const std::uint32_t ordinal : ordinals) {
    log.push_back(event<Type::turn_item_updated>(item("i" + std::to_string(ordinal), ordinal)));
  }
  const auto p = fold(log);
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->turn_items.size(), count);
  ASSERT_EQ(p->visible_turn_items.size(), count);
  for (std::uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(p->turn_items[i].ordinal, i);
    EXPECT_EQ(p->visible_turn_items[i].source_item_id, "i" + std::to_string(i));
    EXPECT_EQ(p->visible_turn_items[i].position, i);
  }
}

// The order of the items is the one that a stable sort by ordinal after every event gives (the
// model below): new items, updates in place and renumberings up and down, with many items sharing
// an ordinal, so that which of two equal items comes first depends on the whole history. Folded in
// turn, each move carries the item's visible entry along; replayed, the list is built at the end;
// the helper checks that both agree.
TEST(ProjectionTurnItems, ArrivalsAndRenumberingsKeepTheOrderOfASortAfterEveryEvent) {
  // Six fixed seeds give six reproducible histories of 300 events each.
  for (const unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    // below(n) draws uniformly from 0 to n - 1, so n must be greater than zero.
    auto below = [&random](std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random); };
    std::vector<DomainEvent> log = {created()};
    std::vector<TurnItem> model;
    for (int step = 0; step < 300; ++step) {
      // Few ordinals for many items: ties everywhere.
      TurnItem next = item("i" + std::to_string(below(60)), below(12), "step " + std::to_string(step));
      if (below(6) == 0) next.thread_id = "t2";  // the visible entry keeps the thread it was made for
      log.push_back(event<Type::turn_item_updated>(next));
      // The model does what the fold should: replace the item with the same id or append a new
      // one, then stable-sort by ordinal after every event.
      const auto held = std::ranges::find(model, next.id, &TurnItem::id);
      if (held != model.end()) {
        *held = next;
      } else {
        model.push_back(next);
      }
      std::ranges::stable_sort(model, {}, &TurnItem::ordinal);
    }
    const auto p = fold(log);
    ASSERT_TRUE(p.has_value());
    // Ids, whole items and the visible order all have to match the model.
    EXPECT_EQ(ids(p->turn_items), ids(model));
    EXPECT_EQ(p->turn_items, model);
    EXPECT_EQ(visible_ids(*p), ids(model));
  }
}

}  // namespace

}  // namespace agent_engine_projection_fold_test
