/*
 * Keeps the engine's schema as numbered SQL batches and brings a connection up to the newest one.
 * apply first makes sure the schema_migrations table exists, reads the highest recorded version
 * through stored_version, refuses a database newer than this program, and then hands each later
 * entry of list to run_one. run_one runs one batch and its version row inside one transaction, so
 * the recorded version always matches what was committed. Each call of apply resumes after the
 * last recorded version, so a run that stopped halfway continues from there.
 */
#include "storage/migrations.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

namespace storage::migrations {
namespace {

// The engine's schema. Times in these tables are UTC text "YYYY-MM-DDTHH:MM:SS.mmmZ": the fixed
// width makes text order equal time order, which the effect queue's ORDER BY relies on.
constexpr std::string_view engine_schema = R"sql(
-- The event log: one row per domain event. The event's JSON is the truth (a thread's state is the
-- fold of its events in sequence order); the other columns copy what the engine filters on.
CREATE TABLE engine_events (
    -- Orders the events of all threads in one line; assigned on insert and never reused. A
    -- subscriber resumes from it.
    sequence INTEGER PRIMARY KEY AUTOINCREMENT,
    -- The event's "id".
    event_id TEXT NOT NULL UNIQUE,
    -- The event's "threadId".
    thread_id TEXT NOT NULL,
    -- The event's "runId"; NULL when the event has none.
    run_id TEXT,
    -- The command id of the receipt stored in the same commit; NULL when the commit had no receipt
    -- (events observed from a provider).
    command_id TEXT,
    -- The top-level "type" of the event's JSON: the event name.
    type TEXT NOT NULL,
    -- The event's "occurredAt".
    occurred_at TEXT NOT NULL,
    -- The whole event as compact JSON.
    event TEXT NOT NULL
);
-- A thread is read back as one range scan over its own events.
CREATE INDEX engine_events_thread ON engine_events (thread_id, sequence);

-- One row per command the engine answered, accepted or rejected. A command id that comes again is
-- answered from its row and repeats no event and no effect.
CREATE TABLE engine_command_receipts (
    -- The command id: one id has one answer.
    command_id TEXT PRIMARY KEY,
    -- The command's thread.
    thread_id TEXT NOT NULL,
    -- The command's tag.
    command_type TEXT NOT NULL,
    -- Whether the engine committed the command's decision or refused the command.
    status TEXT NOT NULL CHECK (status IN ('accepted', 'rejected')),
    -- Accepted: the sequence of the commit that stored the decision (its last event, or the global
    -- maximum when it stored no event). Rejected: the global maximum at the time of the refusal.
    result_sequence INTEGER NOT NULL,
    -- NULL when accepted; the refusal text when rejected.
    error TEXT,
    -- A digest of the command, so that an id reused with another body is refused.
    fingerprint TEXT NOT NULL,
    -- When the command was taken in, for rejected commands too.
    accepted_at TEXT NOT NULL
);

-- The engine's outbox: work outside the database that a command asked for, saved in the same
-- transaction as its events and done afterwards by the thread's effect worker.
CREATE TABLE engine_effects (
    -- The effect id.
    id TEXT PRIMARY KEY,
    -- The command whose decision produced the effect; NULL when no command did.
    command_id TEXT,
    -- The thread whose worker performs the effect.
    thread_id TEXT NOT NULL,
    -- The effect request as compact JSON.
    request TEXT NOT NULL,
    -- pending -> running -> completed or failed; pending effects may be cancelled.
    status TEXT NOT NULL
        CHECK (status IN ('pending', 'running', 'completed', 'failed', 'cancelled')),
    -- NULL, the failure text of a failed effect, or the reason it was retired at start.
    last_error TEXT,
    -- When the row was inserted.
    created_at TEXT NOT NULL,
    -- When the status last changed.
    updated_at TEXT NOT NULL
);
-- The worker and the start-up repair look only at open effects, oldest first.
CREATE INDEX engine_effects_open ON engine_effects (status, thread_id, created_at)
    WHERE status IN ('pending', 'running');

-- What the thread list shows, one row per thread, derived from the events and written with them so
-- that the list never replays a thread.
CREATE TABLE engine_thread_shells (
    -- The row's "id".
    thread_id TEXT PRIMARY KEY,
    -- The row's "worktreePath".
    worktree_path TEXT NOT NULL,
    -- The sequence of the commit that wrote the row: the row reflects every event up to it.
    sequence INTEGER NOT NULL,
    -- The thread-list row as compact JSON.
    shell TEXT NOT NULL
);
CREATE INDEX engine_thread_shells_worktree ON engine_thread_shells (worktree_path);
)sql";

// A database already at version 1 gets this batch in its own transaction; a fresh database runs
// migration 1 and then this one in the same apply call.
constexpr std::string_view recovery_mark = R"sql(
-- 1 when the thread holds work that needs a live provider process: an open run, a pending request,
-- an attached session, a subagent or a background task that still runs; else 0. Written with the
-- row. The default gives every row written before this column existed the mark, so each such thread
-- is looked at once at the next start.
ALTER TABLE engine_thread_shells ADD COLUMN needs_recovery INTEGER NOT NULL DEFAULT 1;
-- At start the engine settles only the marked threads and reads no other.
CREATE INDEX engine_thread_shells_recovery ON engine_thread_shells (thread_id)
    WHERE needs_recovery = 1;
)sql";

// apply walks this array front to back and latest reads its last entry, so a new migration goes at
// the end with the next number.
constexpr std::array<Migration, 2> list{{
    {1, engine_schema},
    {2, recovery_mark},
}};

// The default stamps applied_at with SQLite's current UTC time to the millisecond, in the same
// fixed-width text form the engine tables use.
constexpr std::string_view create_table = R"sql(
CREATE TABLE IF NOT EXISTS schema_migrations (
    version INTEGER PRIMARY KEY,
    applied_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
))sql";

std::expected<std::uint32_t, StorageError> stored_version(Connection& conn) {
  // coalesce turns the empty table of a fresh database into 0, so every migration in list is later
  // than it and runs.
  auto stmt = conn.prepare_uncached("SELECT coalesce(max(version), 0) FROM schema_migrations");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // An aggregate SELECT yields one row; this check turns an empty step into an error instead of
  // reading a missing column.
  if (!*row)
    return std::unexpected(StorageError::database("the schema version query returned no row"));
  // An SQLite column holds values of any type, so a text or real value in version is refused here
  // instead of being converted by column_int64.
  if (stmt->column_type(0) != ColumnType::Integer) {
    return std::unexpected(StorageError::database("the stored schema version is not an integer"));
  }
  const std::int64_t version = stmt->column_int64(0);
  // The cast below to uint32_t would wrap a negative or over-large value into a plausible version;
  // such a value is refused instead.
  if (version < 0 || version > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(StorageError::database(
        fmt::format("the stored schema version {} is out of range", version)));
  }
  return static_cast<std::uint32_t>(version);
}

// On any early return the transaction rolls back as it goes out of scope; the error already holds
// SQLite's text of the failing step, which the rollback would overwrite.
std::expected<void, StorageError> run_one(Connection& conn, const Migration& migration) {
  auto tx = conn.begin();
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto done = conn.exec(migration.sql); !done) return done;
  // The version row goes in the same transaction as the batch, so the schema change and its record
  // commit together or roll back together.
  if (auto done = conn.execute("INSERT INTO schema_migrations (version) VALUES (?1)",
                               static_cast<std::int64_t>(migration.version));
      !done) {
    return done;
  }
  // A failing commit is returned too; apply reports it under this migration's number.
  return tx->commit();
}

}  // namespace

std::span<const Migration> all() { return list; }

// list holds two entries, so back() always has one.
std::uint32_t latest() { return list.back().version; }

std::expected<void, StorageError> apply(Connection& conn) {
  // Runs on every call; IF NOT EXISTS leaves an existing table and its rows untouched.
  if (auto made = conn.exec(create_table); !made) return made;
  auto stored = stored_version(conn);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // A newer program may have changed the tables in ways this one would misread or damage.
  if (*stored > latest()) {
    return std::unexpected(StorageError::migration(
        *stored, fmt::format("the database was written by a newer version of Vantrel (it knows "
                             "migrations up to {})",
                             latest())));
  }
  for (const Migration& migration : list) {
    // Example: a stored version of 1 skips migration 1 and runs only 2; a stored 0 runs both in
    // order.
    if (migration.version <= *stored) continue;
    if (auto done = run_one(conn, migration); !done) {
      // Only the carried text of the failure is kept; its kind is replaced by Migration with the
      // failing version, and a Locked or Stopped error would carry an empty text.
      return std::unexpected(StorageError::migration(migration.version, done.error().error));
    }
  }
  return {};
}

}  // namespace storage::migrations
