// The effect queue on a real SQLite file: claiming oldest first per thread, finishing, and the repair
// of open effects at start-up.

#include "agent/engine/store/effects.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "store_fixture.hpp"

namespace store_test {
namespace agent_engine_store_effects_test {
namespace {

// Tests the effect queue through the store calls on a migrated file, using the raw handle to
// arrange and read rows directly. Effects enter only through store::commit. claim_next_effect then
// takes a thread's oldest pending effect and marks it running, and finish_effect records completed
// or failed. At start-up, retire_open_effects cancels open starts and puts captures back to
// pending. Several tests overwrite created_at or status directly, so ordering and repair depend
// only on the values they set. Claims within a test run one after another, so each claim sees the
// rows the previous one changed.
class StoreEffectQueue : public StoreTest {
 protected:
  // The time the queue's calls are given, unless a test gives its own.
  static DateTimeUtc now() { return at("2024-05-01T12:00:00Z"); }

  // Commits a batch that holds only effects, so nothing else in the tables is touched; a failed
  // commit records a fatal failure and returns from this helper only.
  void store_effects(std::vector<effects::PendingEffect> list) {
    store::Commit batch;
    batch.effects = std::move(list);
    auto done = store::commit(conn(), batch);
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }

  // The id of the claimed effect, "" when none.
  std::string claim(std::string_view thread) {
    // The outer expected carries a storage error and the inner optional is empty when nothing is
    // pending. Both cases become "" so tests can compare ids with EXPECT_EQ, and a claimed effect
    // must belong to the thread asked for.
    auto claimed = store::claim_next_effect(conn(), thread, now());
    EXPECT_TRUE(claimed.has_value()) << claimed.error().message();
    if (!claimed || !claimed->has_value()) return {};
    EXPECT_EQ((*claimed)->thread_id, thread);
    return (*claimed)->id;
  }

  // Gives status and last_error joined by "|", with a null error written as NULL, e.g. "failed|The
  // agent exited."; the id is put into the SQL text as it stands.
  std::string status(std::string_view id) {
    return one("SELECT status || '|' || coalesce(last_error, 'NULL') FROM engine_effects WHERE id = '" +
               std::string(id) + "'");
  }
};

// A's three effects are interleaved with B's in one commit, so A's claims must skip b1, and B's
// claim must still find b1 after A's queue is empty.
TEST_F(StoreEffectQueue, ClaimsInCommitOrderWithinOneMillisecondAndPerThread) {
  store_effects({start_effect("a1", "A", "r1", "cmd-1"), start_effect("b1", "B", "r2"),
                 capture_effect("a2", "A", "r1"), start_effect("a3", "A", "r3")});
  // Whatever the clock gave, force one creation time so that only the insertion order decides.
  raw().exec("UPDATE engine_effects SET created_at = '2024-05-01T10:00:00.000Z'");

  auto first = store::claim_next_effect(conn(), "A", now());
  ASSERT_TRUE(first.has_value() && first->has_value());
  // The claimed effect names the command that produced it, or none.
  EXPECT_EQ(**first, (store::StoredEffect{"a1", "A", effects::request::ProviderTurnStart{"r1"}, "cmd-1"}));
  // A successful claim moves the row to running and leaves last_error null.
  EXPECT_EQ(status("a1"), "running|NULL");
  auto second = store::claim_next_effect(conn(), "A", now());
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ((*second)->id, "a2");
  // capture_effect passes no command, so the claimed capture carries nullopt.
  EXPECT_EQ((*second)->command_id, std::nullopt);
  EXPECT_EQ(claim("A"), "a3");
  // An empty id here means the inner optional was empty: A has no pending effect left.
  EXPECT_EQ(claim("A"), "");
  EXPECT_EQ(claim("B"), "b1");
}

// "later" gets the earlier created_at (09:00 against 10:00), so it is claimed first although it
// was inserted second.
TEST_F(StoreEffectQueue, OrderFollowsTheStoredTimeNotTheInsertion) {
  store_effects({start_effect("old", "A", "r1"), start_effect("later", "A", "r2")});
  // The clock was set back before "later" was stored.
  raw().exec("UPDATE engine_effects SET created_at = '2024-05-01T10:00:00.000Z' WHERE id = 'old'");
  raw().exec("UPDATE engine_effects SET created_at = '2024-05-01T09:00:00.000Z' WHERE id = 'later'");
  EXPECT_EQ(claim("A"), "later");
  EXPECT_EQ(claim("A"), "old");
}

// With every effect completed, claims for A and for an unknown thread both return "". updated_at
// stays 'then', which shows the claim wrote nothing. in_transaction is false afterwards, so the
// claim closes its transaction even when it finds nothing.
TEST_F(StoreEffectQueue, AClaimWithNothingPendingChangesNothing) {
  store_effects({start_effect("a1", "A", "r1")});
  raw().exec("UPDATE engine_effects SET status = 'completed', updated_at = 'then'");
  EXPECT_EQ(claim("A"), "");
  EXPECT_EQ(claim("nobody"), "");
  EXPECT_EQ(one("SELECT status, updated_at FROM engine_effects"), "completed|then");
  EXPECT_FALSE(conn().in_transaction());
}

TEST_F(StoreEffectQueue, AnUnreadableRequestFailsTheClaimAfterMarkingItRunning) {
  store_effects({start_effect("bad", "A", "r1"), start_effect("good", "A", "r2")});
  // The stored request keeps its type but loses its run id, so it no longer decodes into a
  // request.
  raw().exec("UPDATE engine_effects SET request = '{\"type\":\"provider-turn.start\"}' WHERE id = 'bad'");
  auto claimed = store::claim_next_effect(conn(), "A", now());
  // The claim fails with a Json error carrying the fixed message prefix, yet the row has already
  // been switched to running in the database.
  ASSERT_FALSE(claimed.has_value());
  EXPECT_EQ(claimed.error().kind, storage::StorageError::Json);
  EXPECT_EQ(claimed.error().message().rfind("a stored value could not be read: ", 0), 0u)
      << claimed.error().message();
  // It is not claimed again: the next claim moves on.
  EXPECT_EQ(status("bad"), "running|NULL");
  // Because "bad" is running rather than pending, the next claim passes over it instead of failing
  // on it again.
  EXPECT_EQ(claim("A"), "good");
}

// finish_effect with failed=false writes completed and a null error; with failed=true it writes
// failed and the given text.
TEST_F(StoreEffectQueue, FinishRecordsTheOutcome) {
  store_effects({start_effect("ok", "A", "r1"), start_effect("bad", "A", "r2")});
  ASSERT_EQ(claim("A"), "ok");
  ASSERT_TRUE(store::finish_effect(conn(), "ok", false, std::nullopt, now()).has_value());
  ASSERT_EQ(claim("A"), "bad");
  ASSERT_TRUE(store::finish_effect(conn(), "bad", true, std::string("The agent exited."), now()).has_value());
  EXPECT_EQ(status("ok"), "completed|NULL");
  EXPECT_EQ(status("bad"), "failed|The agent exited.");
  // A length of 24 matches the store time format, e.g. "2024-05-01T12:00:00.000Z" is 10+1+8+4+1 =
  // 24 characters, so both finishes dated their rows.
  EXPECT_EQ(one("SELECT count(*) FROM engine_effects WHERE length(updated_at) = 24"), "2");

  // An id that names no effect: no error, no change.
  ASSERT_TRUE(store::finish_effect(conn(), "missing", true, std::string("x"), now()).has_value());
  // Finishing an unknown id succeeds and neither adds nor changes a row.
  EXPECT_EQ(one("SELECT count(*) FROM engine_effects"), "2");
}

// Six effects cover each case at start-up: start and capture, each running or pending, plus one
// completed and one failed row.
TEST_F(StoreEffectQueue, RetireAtStartCancelsOpenWorkButRequeuesCaptures) {
  store_effects({start_effect("start-running", "A", "r1"), capture_effect("capture-running", "A", "r1"),
                 start_effect("start-pending", "A", "r2"), capture_effect("capture-pending", "B", "r3"),
                 start_effect("done", "A", "r0"), start_effect("broken", "B", "r4")});
  raw().exec("UPDATE engine_effects SET status = 'running' WHERE id IN ('start-running', 'capture-running')");
  raw().exec("UPDATE engine_effects SET status = 'completed', updated_at = 'kept' WHERE id = 'done'");
  raw().exec(
      "UPDATE engine_effects SET status = 'failed', last_error = 'boom', updated_at = 'kept' WHERE id = 'broken'");

  // This runs as the app would at start-up, after the rows were left open.
  ASSERT_TRUE(store::retire_open_effects(conn(), now()).has_value());

  // Open starts, running or pending, become cancelled with "The app restarted.". Open captures
  // become pending with no error. Completed and failed rows keep their status and error.
  EXPECT_EQ(raw().rows("SELECT id, status, coalesce(last_error, 'NULL') FROM engine_effects ORDER BY rowid"),
            (std::vector<std::string>{"start-running|cancelled|The app restarted.",
                                      "capture-running|pending|NULL", "start-pending|cancelled|The app restarted.",
                                      "capture-pending|pending|NULL", "done|completed|NULL", "broken|failed|boom"}));
  // The finished rows keep updated_at 'kept', so retiring does not touch them at all.
  EXPECT_EQ(raw().rows("SELECT updated_at FROM engine_effects WHERE id IN ('done', 'broken')"),
            (std::vector<std::string>{"kept", "kept"}));

  // The capture that was running is claimed again.
  EXPECT_EQ(claim("A"), "capture-running");
  // capture-pending belongs to thread B, so once capture-running is claimed A has nothing left.
  EXPECT_EQ(claim("A"), "");
}

// Every change dates the rows it touches with the time its caller gives, never with a clock of its
// own, and leaves the rows it does not touch as they were.
TEST_F(StoreEffectQueue, EveryChangeDatesItsRowsWithTheTimeGiven) {
  // Lists each row as id|status|created_at|updated_at in insertion order, so one comparison checks
  // every date.
  auto times = [this] {
    return raw().rows("SELECT id || '|' || status || '|' || created_at || '|' || updated_at FROM engine_effects "
                      "ORDER BY rowid");
  };
  store::Commit stored;
  // written_at dates the new effects: both created_at and updated_at take it, with milliseconds
  // kept.
  stored.written_at = at("2024-05-01T10:00:00.001Z");
  stored.effects = {start_effect("first", "A", "r1"), start_effect("second", "A", "r2"),
                    start_effect("third", "B", "r3")};
  ASSERT_TRUE(store::commit(conn(), stored).has_value());
  EXPECT_EQ(times(), (std::vector<std::string>{
                         "first|pending|2024-05-01T10:00:00.001Z|2024-05-01T10:00:00.001Z",
                         "second|pending|2024-05-01T10:00:00.001Z|2024-05-01T10:00:00.001Z",
                         "third|pending|2024-05-01T10:00:00.001Z|2024-05-01T10:00:00.001Z"}));

  // The claim for A takes "first", the oldest pending effect of A, and dates it 10:00:02.
  auto claimed = store::claim_next_effect(conn(), "A", at("2024-05-01T10:00:02Z"));
  ASSERT_TRUE(claimed.has_value() && claimed->has_value());
  // Finishing "first" at 10:00:03 makes it completed, so the later cancellation does not reach it.
  ASSERT_TRUE(store::finish_effect(conn(), "first", false, std::nullopt, at("2024-05-01T10:00:03Z")).has_value());
  // B's only effect "third" is claimed at 10:00:04 and stays running through the next commit.
  auto claimed_third = store::claim_next_effect(conn(), "B", at("2024-05-01T10:00:04Z"));
  ASSERT_TRUE(claimed_third.has_value() && claimed_third->has_value());

  // A commit that cancels the thread's pending effects dates them, and its own, with its time.
  store::Commit interrupt;
  // The commit's written_at dates both the rows it cancels and the effect it adds.
  interrupt.written_at = at("2024-05-01T10:00:05Z");
  // Only A's pending "second" is cancelled. "first" is completed and "third" belongs to B.
  interrupt.cancel_pending = "A";
  interrupt.effects = {start_effect("fourth", "A", "r4")};
  ASSERT_TRUE(store::commit(conn(), interrupt).has_value());
  EXPECT_EQ(times(), (std::vector<std::string>{
                         "first|completed|2024-05-01T10:00:00.001Z|2024-05-01T10:00:03.000Z",
                         "second|cancelled|2024-05-01T10:00:00.001Z|2024-05-01T10:00:05.000Z",
                         "third|running|2024-05-01T10:00:00.001Z|2024-05-01T10:00:04.000Z",
                         "fourth|pending|2024-05-01T10:00:05.000Z|2024-05-01T10:00:05.000Z"}));

  // Retiring at 10:00:06 cancels the running "third" and the pending start "fourth", while the
  // already finished "first" and "second" keep their times.
  ASSERT_TRUE(store::retire_open_effects(conn(), at("2024-05-01T10:00:06Z")).has_value());
  EXPECT_EQ(times(), (std::vector<std::string>{
                         "first|completed|2024-05-01T10:00:00.001Z|2024-05-01T10:00:03.000Z",
                         "second|cancelled|2024-05-01T10:00:00.001Z|2024-05-01T10:00:05.000Z",
                         "third|cancelled|2024-05-01T10:00:00.001Z|2024-05-01T10:00:06.000Z",
                         "fourth|cancelled|2024-05-01T10:00:05.000Z|2024-05-01T10:00:06.000Z"}));
}

// A has two pending effects but must appear once, and C's only effect is running, so C is left
// out.
TEST_F(StoreEffectQueue, ThreadsWithPendingEffectsAreListedOnce) {
  store_effects({start_effect("a1", "A", "r1"), start_effect("a2", "A", "r2"), start_effect("b1", "B", "r3"),
                 start_effect("c1", "C", "r4")});
  raw().exec("UPDATE engine_effects SET status = 'running' WHERE id = 'c1'");
  auto threads = store::threads_with_pending_effects(conn());
  ASSERT_TRUE(threads.has_value()) << threads.error().message();
  // The call promises no order, so the result is sorted before comparing.
  std::sort(threads->begin(), threads->end());
  EXPECT_EQ(*threads, (std::vector<std::string>{"A", "B"}));
}

}  // namespace
}  // namespace agent_engine_store_effects_test
}  // namespace store_test
