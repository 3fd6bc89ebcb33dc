// The engine tables on a real SQLite file: the one transaction of a commit, the event log and its
// cursors, the thread-list rows and their recovery marks.

#include "agent/engine/store/store.hpp"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>

#include "agent/engine/contract/turn_item.hpp"
#include "agent/engine/store/effects.hpp"
#include "agent/jsonrpc/nesting.hpp"
#include "agent/engine/store/time.hpp"
#include "storage/database.hpp"
#include "store_fixture.hpp"

namespace store_test {
namespace agent_engine_store_store_test {
namespace {

using contract::StoredEvent;

// Drives store::commit and the readers on a migrated file. One commit writes events, effects,
// thread-list rows and an optional receipt in a single transaction, and a failing statement rolls
// all of it back while the connection stays usable. Events get rising sequences shared across
// threads. thread_events reads one thread after a cursor, latest_sequence gives the global
// maximum, and rows written without events take that maximum. Damaged stored text fails a whole
// read, and events nested deeper than the reader accepts are refused at commit. sequences reduces
// read events to their numbers for comparison.
std::vector<std::int64_t> sequences(const std::vector<StoredEvent>& events) {
  std::vector<std::int64_t> out;
  for (const auto& e : events) out.push_back(e.sequence);
  return out;
}

class StoreCommit : public StoreTest {};

TEST_F(StoreCommit, WritesEventsEffectsRowsAndReceiptTogether) {
  store::Commit batch;
  batch.events = {created("e1", "t1"), archived("e2", "t1", "run-1")};
  batch.effects = {start_effect("fx1", "t1", "run-1", "cmd-1"), capture_effect("fx2", "t1", "run-1")};
  batch.shells = {row("t1", "/work/t1", true)};
  batch.receipt = receipt_for("cmd-1", "t1");

  auto stored = store::commit(conn(), batch);
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  ASSERT_EQ(stored->events.size(), 2u);
  // Events get sequences in the order given in the batch.
  EXPECT_LT(stored->events[0].sequence, stored->events[1].sequence);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(stored->events[i].event, batch.events[i]);
    // The receipt's command id is attached to every event of the commit.
    EXPECT_EQ(stored->events[i].command_id, std::optional<std::string>("cmd-1"));
  }
  const std::string last = std::to_string(stored->events[1].sequence);

  // The filter columns copy the event; the command id of the receipt marks every event.
  EXPECT_EQ(raw().rows("SELECT event_id, thread_id, run_id, command_id, type, occurred_at FROM engine_events "
                       "ORDER BY sequence"),
            (std::vector<std::string>{"e1|t1|NULL|cmd-1|thread.created|2024-05-01T10:00:00.000Z",
                                      "e2|t1|run-1|cmd-1|thread.archived|2024-05-01T11:00:00.250Z"}));
  // The event column holds to_json of the whole event; the other columns only copy fields for
  // filtering.
  EXPECT_EQ(one("SELECT event FROM engine_events WHERE event_id = 'e2'"), contract::to_json(batch.events[1]));

  // Requests are stored as JSON of the request variant, and a new effect has created_at equal to
  // updated_at, shown as 1.
  EXPECT_EQ(raw().rows("SELECT id, command_id, thread_id, request, status, last_error, created_at = updated_at "
                       "FROM engine_effects ORDER BY rowid"),
            (std::vector<std::string>{
                R"(fx1|cmd-1|t1|{"type":"provider-turn.start","runId":"run-1"}|pending|NULL|1)",
                R"(fx2|NULL|t1|{"type":"checkpoint.capture","runId":"run-1","scopeId":"scope-run-1"}|pending|NULL|1)"}));

  // The shell row takes the last sequence of the commit, and its recovery flag is stored as 1.
  EXPECT_EQ(one("SELECT thread_id, worktree_path, sequence, needs_recovery FROM engine_thread_shells"),
            "t1|/work/t1|" + last + "|1");
  EXPECT_EQ(one("SELECT shell FROM engine_thread_shells"), contract::to_json(batch.shells[0].shell));

  EXPECT_EQ(one("SELECT command_id, thread_id, command_type, status, result_sequence, error, fingerprint, "
                "accepted_at FROM engine_command_receipts"),
            "cmd-1|t1|thread.create|accepted|" + last + "|NULL|" + std::string(64, 'a') +
                "|2024-05-01T09:59:59.999Z");
}

TEST_F(StoreCommit, WithoutReceiptLeavesTheCommandColumnNull) {
  store::Commit batch;
  batch.events = {created("e1", "t1")};
  auto stored = store::commit(conn(), batch);
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  // Without a receipt, neither the returned events nor the stored rows carry a command id, and no
  // receipt row appears.
  EXPECT_EQ(stored->events[0].command_id, std::nullopt);
  EXPECT_EQ(one("SELECT command_id FROM engine_events"), "NULL");
  EXPECT_EQ(one("SELECT count(*) FROM engine_command_receipts"), "0");
}

TEST_F(StoreCommit, WithoutEventsUsesTheCurrentMaximumSequence) {
  // On an empty log the rows and the receipt get 0.
  store::Commit empty;
  empty.shells = {row("t1", "/w", false)};
  empty.receipt = receipt_for("cmd-0", "t1");
  auto first = store::commit(conn(), empty);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(first->events.empty());
  // With no events ever written, the current maximum is 0 for both the shell row and the receipt.
  EXPECT_EQ(one("SELECT sequence FROM engine_thread_shells"), "0");
  EXPECT_EQ(one("SELECT result_sequence FROM engine_command_receipts"), "0");

  // After events of another thread, the global maximum.
  store::Commit other;
  other.events = {created("e1", "t2"), created("e2", "t2")};
  auto stored = store::commit(conn(), other);
  ASSERT_TRUE(stored.has_value());
  store::Commit again;
  again.shells = {row("t1", "/w", false)};
  again.receipt = receipt_for("cmd-1", "t1");
  ASSERT_TRUE(store::commit(conn(), again).has_value());
  const std::string max = std::to_string(stored->events.back().sequence);
  // The maximum comes from thread t2's events although the row and receipt belong to t1.
  EXPECT_EQ(one("SELECT sequence FROM engine_thread_shells WHERE thread_id = 't1'"), max);
  EXPECT_EQ(one("SELECT result_sequence FROM engine_command_receipts WHERE command_id = 'cmd-1'"), max);
}

// A commit that fails at any statement leaves nothing of itself behind.
struct FailureCase {
  // arrange changes the batch so that one statement fails, and error_part is text the failure
  // message must contain.
  std::string_view name;
  void (*arrange)(store::Commit&);
  std::string_view error_part;
};

// gtest prints each case by its name instead of by the bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class StoreCommitFailure : public StoreTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StoreCommitFailure, RollsBackEverything) {
  // Earlier state that must survive untouched: one event, one receipt, one effect, one row.
  store::Commit earlier;
  earlier.events = {created("old", "t0")};
  earlier.effects = {start_effect("fx-old", "t0", "r0")};
  earlier.shells = {row("t0", "/w0", true)};
  earlier.receipt = receipt_for("cmd-old", "t0");
  ASSERT_TRUE(store::commit(conn(), earlier).has_value());

  store::Commit batch;
  batch.events = {created("e1", "t1"), archived("e2", "t1", "r1")};
  batch.effects = {start_effect("fx1", "t1", "r1")};
  batch.shells = {row("t1", "/w1", true)};
  batch.receipt = receipt_for("cmd-new", "t1");
  // If the commit went through, this would cancel fx-old, so fx-old staying pending shows the
  // cancellation was rolled back too.
  batch.cancel_pending = "t0";
  GetParam().arrange(batch);

  auto result = store::commit(conn(), batch);
  ASSERT_FALSE(result.has_value());
  // A constraint failure surfaces as a Database error whose message starts with the fixed prefix.
  EXPECT_EQ(result.error().kind, storage::StorageError::Database);
  EXPECT_NE(result.error().message().find(GetParam().error_part), std::string::npos) << result.error().message();
  EXPECT_EQ(result.error().message().rfind("the database failed: ", 0), 0u) << result.error().message();

  EXPECT_EQ(raw().rows("SELECT event_id FROM engine_events"), std::vector<std::string>{"old"});
  EXPECT_EQ(raw().rows("SELECT id, status FROM engine_effects"), std::vector<std::string>{"fx-old|pending"});
  EXPECT_EQ(raw().rows("SELECT thread_id FROM engine_thread_shells"), std::vector<std::string>{"t0"});
  EXPECT_EQ(raw().rows("SELECT command_id FROM engine_command_receipts"), std::vector<std::string>{"cmd-old"});
  // No transaction is left open after the rollback.
  EXPECT_FALSE(conn().in_transaction());

  // The connection goes on working: the same batch without the fault commits.
  batch.receipt = receipt_for("cmd-fixed", "t1");
  // Events and effects are rebuilt because arrange may have renamed an event or added a clashing
  // effect.
  batch.events = {created("e1", "t1"), archived("e2", "t1", "r1")};
  batch.effects = {start_effect("fx1", "t1", "r1")};
  EXPECT_TRUE(store::commit(conn(), batch).has_value());
}

// Each case repeats an id from the earlier commit: the second event's id, or an added effect's id,
// breaks that column's uniqueness.
INSTANTIATE_TEST_SUITE_P(
    Store, StoreCommitFailure,
    ::testing::Values(
        FailureCase{"second_event_repeats_an_event_id",
                    [](store::Commit& b) { b.events[1].id = "old"; }, "engine_events.event_id"},
        FailureCase{"repeated_effect_id",
                    [](store::Commit& b) { b.effects.push_back(start_effect("fx-old", "t1", "r2")); },
                    "engine_effects.id"}),
    [](const auto& info) { return std::string(info.param.name); });

// cancel_pending for A cancels only a-start. A's capture, A's running effect, B's effect and the
// commit's own new effect stay as they were, and cancelled rows get no error text here.
TEST_F(StoreCommit, CancelsTheNamedThreadsPendingEffectsButNotCapturesRunningOthersOrItsOwn) {
  store::Commit setup;
  setup.effects = {start_effect("a-start", "A", "r1"), capture_effect("a-capture", "A", "r1"),
                   start_effect("a-running", "A", "r0"), start_effect("b-start", "B", "r2")};
  ASSERT_TRUE(store::commit(conn(), setup).has_value());
  raw().exec("UPDATE engine_effects SET status = 'running' WHERE id = 'a-running'");

  store::Commit interrupt;
  interrupt.cancel_pending = "A";
  interrupt.effects = {start_effect("a-new", "A", "r3")};
  ASSERT_TRUE(store::commit(conn(), interrupt).has_value());

  EXPECT_EQ(raw().rows("SELECT id, status, last_error FROM engine_effects ORDER BY rowid"),
            (std::vector<std::string>{"a-start|cancelled|NULL", "a-capture|pending|NULL", "a-running|running|NULL",
                                      "b-start|pending|NULL", "a-new|pending|NULL"}));
}

// The second write of t1 changes worktree, recovery flag, title and sequence, so every column is
// replaced rather than merged.
TEST_F(StoreCommit, WritingARowAgainReplacesAllItsColumns) {
  store::Commit first;
  first.events = {created("e1", "t1")};
  first.shells = {row("t1", "/old", true, "Old")};
  ASSERT_TRUE(store::commit(conn(), first).has_value());
  store::Commit second;
  second.events = {created("e2", "t1")};
  second.shells = {row("t1", "/new", false, "New")};
  auto stored = store::commit(conn(), second);
  ASSERT_TRUE(stored.has_value());

  EXPECT_EQ(raw().rows("SELECT thread_id, worktree_path, sequence, needs_recovery FROM engine_thread_shells"),
            std::vector<std::string>{"t1|/new|" + std::to_string(stored->events.back().sequence) + "|0"});
  auto listed = store::shells(conn());
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  // shells returns (sequence, shell) pairs, and the shell reads back equal to the one written.
  EXPECT_EQ((*listed)[0].first, static_cast<std::uint64_t>(stored->events.back().sequence));
  EXPECT_EQ((*listed)[0].second, second.shells[0].shell);
}

// Both rows get the commit's last sequence, not the sequence of their own thread's event.
TEST_F(StoreCommit, EveryRowOfOneCommitGetsTheSameSequence) {
  store::Commit batch;
  batch.events = {created("e1", "parent"), created("e2", "child")};
  batch.shells = {row("parent", "/w", true), row("child", "/w", false)};
  auto stored = store::commit(conn(), batch);
  ASSERT_TRUE(stored.has_value());
  const std::string last = std::to_string(stored->events.back().sequence);
  EXPECT_EQ(raw().rows("SELECT thread_id, sequence FROM engine_thread_shells ORDER BY thread_id"),
            (std::vector<std::string>{"child|" + last, "parent|" + last}));
}

class StoreEvents : public StoreTest {};

TEST_F(StoreEvents, InterleaveInOneSequenceAndReadBackPerThreadAfterACursor) {
  std::vector<StoredEvent> all;
  // Each commit writes A's event, then B's, so A's sequences alternate with B's.
  for (int i = 0; i < 3; ++i) {
    store::Commit batch;
    batch.events = {created("a" + std::to_string(i), "A"), created("b" + std::to_string(i), "B")};
    auto stored = store::commit(conn(), batch);
    ASSERT_TRUE(stored.has_value());
    all.insert(all.end(), stored->events.begin(), stored->events.end());
  }
  std::vector<std::int64_t> a_seq;
  for (const auto& e : all) {
    if (e.event.thread_id == "A") a_seq.push_back(e.sequence);
  }

  struct Case {
    std::uint64_t after;
    std::vector<std::int64_t> expected;
  };
  const std::int64_t last_a = a_seq.back();
  // The cursor is exclusive. A cursor past the last event, even the largest uint64, returns an
  // empty list, not an error.
  const std::vector<Case> cases{
      {0, a_seq},
      {static_cast<std::uint64_t>(a_seq[0]), {a_seq[1], a_seq[2]}},
      // A cursor on another thread's event between A's events.
      {static_cast<std::uint64_t>(a_seq[1] + 1), {a_seq[2]}},
      {static_cast<std::uint64_t>(last_a), {}},
      {static_cast<std::uint64_t>(last_a + 100), {}},
      {std::numeric_limits<std::uint64_t>::max(), {}},
  };
  for (const Case& c : cases) {
    auto read = store::thread_events(conn(), "A", c.after);
    ASSERT_TRUE(read.has_value()) << c.after << ": " << read.error().message();
    EXPECT_EQ(sequences(*read), c.expected) << "after " << c.after;
    for (const auto& e : *read) EXPECT_EQ(e.event.thread_id, "A");
  }
  auto full = store::thread_events(conn(), "A", 0);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ((*full)[1].event, created("a1", "A"));
  // Events committed without a receipt read back with no command id.
  EXPECT_EQ((*full)[1].command_id, std::nullopt);

  // An unknown thread gives an empty list, not an error.
  auto none = store::thread_events(conn(), "nobody", 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(StoreEvents, LatestSequenceIsZeroOnAnEmptyLogThenTheGlobalMaximum) {
  // An empty log reports 0, then the maximum over both threads.
  auto empty = store::latest_sequence(conn());
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, 0u);
  store::Commit batch;
  batch.events = {created("e1", "A"), created("e2", "B")};
  auto stored = store::commit(conn(), batch);
  ASSERT_TRUE(stored.has_value());
  auto latest = store::latest_sequence(conn());
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(*latest, static_cast<std::uint64_t>(stored->events.back().sequence));
}

// A stored text that no longer reads fails the whole read, never skips the row.
struct DamageCase {
  // sql damages event e2 in place, and kind is the error every read must then give.
  std::string_view name;
  std::string_view sql;
  storage::StorageError::Kind kind;
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class StoreDamagedEvent : public StoreTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(StoreDamagedEvent, FailsEveryLaterReadOfTheThread) {
  store::Commit batch;
  batch.events = {created("e1", "A"), created("e2", "A"), created("e3", "A")};
  ASSERT_TRUE(store::commit(conn(), batch).has_value());
  raw().exec(std::string(GetParam().sql));

  // The same read fails twice, so the row is neither skipped nor repaired by a failing read.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto read = store::thread_events(conn(), "A", 0);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, GetParam().kind) << read.error().message();
  }
  // Json failures carry the fixed message prefix.
  if (GetParam().kind == storage::StorageError::Json) {
    auto read = store::thread_events(conn(), "A", 0);
    EXPECT_EQ(read.error().message().rfind("a stored value could not be read: ", 0), 0u) << read.error().message();
  }
}

// Text that is not JSON, has trailing text or names an unknown type fails as Json; a blob in the
// column fails as Database.
INSTANTIATE_TEST_SUITE_P(
    Store, StoreDamagedEvent,
    ::testing::Values(
        DamageCase{"not_json", "UPDATE engine_events SET event = 'nonsense' WHERE event_id = 'e2'",
                   storage::StorageError::Json},
        DamageCase{"trailing_text", "UPDATE engine_events SET event = event || ' x' WHERE event_id = 'e2'",
                   storage::StorageError::Json},
        DamageCase{"unknown_type",
                   "UPDATE engine_events SET event = replace(event, 'thread.created', 'thread.gone') "
                   "WHERE event_id = 'e2'",
                   storage::StorageError::Json},
        DamageCase{"blob_column", "UPDATE engine_events SET event = x'7b7d' WHERE event_id = 'e2'",
                   storage::StorageError::Database}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StoreEvents, TrailingWhiteSpaceAfterTheStoredTextIsRead) {
  store::Commit batch;
  batch.events = {created("e1", "A")};
  ASSERT_TRUE(store::commit(conn(), batch).has_value());
  // Trailing space, tab, carriage return and line feed after the JSON are accepted.
  raw().exec("UPDATE engine_events SET event = event || ' ' || char(9) || char(13) || char(10)");
  auto read = store::thread_events(conn(), "A", 0);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->size(), 1u);
}

// A tool item of the thread whose input is `levels` arrays inside each other.
contract::DomainEvent deep_tool(std::string id, std::string thread, int levels) {
  // Wraps "bottom" in `levels` arrays, e.g. levels 2 gives [["bottom"]].
  boost::json::value input = "bottom";
  for (int i = 0; i < levels; ++i) {
    boost::json::array outer;
    outer.push_back(std::move(input));
    input = std::move(outer);
  }
  contract::TurnItem item;
  item.id = "item-" + id;
  item.thread_id = thread;
  item.updated_at = at("2024-05-01T10:00:01Z");
  item.body = contract::DynamicToolBody{"deep", std::nullopt, std::move(input), std::nullopt};
  contract::DomainEvent e;
  e.id = std::move(id);
  e.thread_id = std::move(thread);
  e.occurred_at = item.updated_at;
  e.body = contract::DomainEventBody::make<contract::DomainEventType::turn_item_updated>(std::move(item));
  return e;
}

// What is stored always reads back: a value as deep as an agent's can arrive is read back after the
// file is reopened, and an event deeper than the reader follows is refused with its whole commit,
// so that it never locks its thread.
TEST_F(StoreEvents, TheDeepestAgentValueReadsBackAfterReopeningAndDeeperEventsAreRefused) {
  // Nesting up to the agent limit is stored and must later read back.
  store::Commit batch;
  batch.events = {created("e1", "A"), deep_tool("e2", "A", agent::jsonrpc::max_agent_nesting)};
  ASSERT_TRUE(store::commit(conn(), batch).has_value());

  store::Commit deeper;
  // Nesting at json::max_nesting is refused, and the shell row in the same batch shows the whole
  // commit is dropped.
  deeper.events = {created("e3", "A"), deep_tool("e4", "A", ::json::max_nesting)};
  deeper.shells = {row("A", "/w", false)};
  auto refused = store::commit(conn(), deeper);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, storage::StorageError::Json) << refused.error().message();
  // The refusal is a Json error whose message says the value was not stored.
  EXPECT_NE(refused.error().message().find("was not stored"), std::string::npos) << refused.error().message();
  EXPECT_EQ(raw().rows("SELECT event_id FROM engine_events ORDER BY sequence"), (std::vector<std::string>{"e1", "e2"}));
  EXPECT_TRUE(raw().rows("SELECT thread_id FROM engine_thread_shells").empty());

  // A fresh connection on the same file reads the deep event back equal to what was written.
  storage::Connection reopened = open(file_);
  auto read = store::thread_events(reopened, "A", 0);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[1].event, batch.events[1]);
}

class StoreRows : public StoreTest {};

TEST_F(StoreRows, ADamagedShellFailsTheWholeList) {
  store::Commit batch;
  batch.shells = {row("t1", "/w", false), row("t2", "/w", false)};
  ASSERT_TRUE(store::commit(conn(), batch).has_value());
  // One extra brace in t2's shell makes the whole list fail with a Json error, although t1's row
  // is intact.
  raw().exec("UPDATE engine_thread_shells SET shell = shell || '}' WHERE thread_id = 't2'");
  auto listed = store::shells(conn());
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().kind, storage::StorageError::Json);
}

TEST_F(StoreRows, RecoveryMarksAreListedAndSet) {
  store::Commit batch;
  batch.shells = {row("t1", "/w", true), row("t2", "/w", false), row("t3", "/w", true)};
  ASSERT_TRUE(store::commit(conn(), batch).has_value());

  auto marked = store::threads_needing_recovery(conn());
  ASSERT_TRUE(marked.has_value());
  std::sort(marked->begin(), marked->end());
  EXPECT_EQ(*marked, (std::vector<std::string>{"t1", "t3"}));

  // mark_recovery sets the flag both ways: t1 is cleared and t2 is marked.
  ASSERT_TRUE(store::mark_recovery(conn(), "t1", false).has_value());
  ASSERT_TRUE(store::mark_recovery(conn(), "t2", true).has_value());
  // A thread without a row: nothing changes, and it is no error.
  ASSERT_TRUE(store::mark_recovery(conn(), "missing", true).has_value());
  marked = store::threads_needing_recovery(conn());
  ASSERT_TRUE(marked.has_value());
  std::sort(marked->begin(), marked->end());
  EXPECT_EQ(*marked, (std::vector<std::string>{"t2", "t3"}));
  // Marking a thread without a row adds no row, so there are still 3.
  EXPECT_EQ(one("SELECT count(*) FROM engine_thread_shells"), "3");
}

TEST(StoreTime, WritesMillisecondsAndZ) {
  // Times are written in UTC with three-digit milliseconds and Z. An offset of +01:00 moves
  // 23:59:59.5 back to 22:59:59.500Z, and a time 5 ms before the epoch is written as the epoch.
  EXPECT_EQ(store::time(DateTimeUtc()), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(store::time(at("2024-02-29T23:59:59.5+01:00")), "2024-02-29T22:59:59.500Z");
  EXPECT_EQ(store::time(DateTimeUtc::from_ms(-5)), "1970-01-01T00:00:00.000Z");
}

// The store operations as the engine runs them: jobs on the storage thread of a database opened
// with its pragmas and migrations.
TEST(StoreOnTheStorageThread, CommitsAndReadsThroughJobs) {
  // Database::open is given a path under a folder not yet created in the temporary directory.
  storage::test::TempDir dir;
  auto db = storage::Database::open(dir / "data" / "state.sqlite");
  ASSERT_TRUE(db.has_value()) << db.error().message();

  // call_blocking runs the job on the storage thread and returns the job's result to this thread.
  auto stored = db->call_blocking([](storage::Connection& c) {
    store::Commit batch;
    batch.events = {created("e1", "t1")};
    batch.effects = {start_effect("fx1", "t1", "r1", "cmd-1")};
    batch.shells = {row("t1", "/w", true)};
    batch.receipt = receipt_for("cmd-1", "t1");
    return store::commit(c, batch);
  });
  ASSERT_TRUE(stored.has_value()) << stored.error().message();

  using Snapshot = std::pair<std::uint64_t, std::vector<std::pair<std::uint64_t, contract::ThreadShell>>>;
  // Either read's error becomes the job's error, so the snapshot is whole or absent.
  auto snapshot = db->call_blocking([](storage::Connection& c) -> std::expected<Snapshot, storage::StorageError> {
    auto latest = store::latest_sequence(c);
    if (!latest) return std::unexpected(latest.error());
    auto rows = store::shells(c);
    if (!rows) return std::unexpected(rows.error());
    return Snapshot{*latest, std::move(*rows)};
  });
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().message();
  // With one event stored, the latest sequence equals that event's.
  EXPECT_EQ(snapshot->first, static_cast<std::uint64_t>(stored->events.front().sequence));
  ASSERT_EQ(snapshot->second.size(), 1u);
  EXPECT_EQ(snapshot->second[0].second.id, "t1");

  // The effect committed by the first job can be claimed by a later one.
  auto claimed = db->call_blocking(
      [](storage::Connection& c) { return store::claim_next_effect(c, "t1", at("2024-05-01T12:00:00Z")); });
  ASSERT_TRUE(claimed.has_value()) << claimed.error().message();
  ASSERT_TRUE(claimed->has_value());
  EXPECT_EQ((*claimed)->id, "fx1");
}

}  // namespace
}  // namespace agent_engine_store_store_test
}  // namespace store_test
