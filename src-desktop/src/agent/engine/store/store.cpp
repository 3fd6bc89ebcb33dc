/*
 * Persists the engine's event log, and what goes with it, in SQLite. A Commit batch writes its
 * events, cancels or adds effects, upserts thread shells and stores a receipt in one transaction,
 * so either all of it remains or none does. Each event's row id becomes its global sequence, and
 * shells and receipts record the sequence the batch ended at; readers replay a thread's events
 * after a cursor in that order. A receipt already stored for the batch's command id cuts the
 * commit short, so a repeated command writes nothing new. commit_together stores several batches
 * without receipts, plus recovery marks, atomically.
 */
#include "agent/engine/store/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "agent/engine/store/time.hpp"
#include "model/json/reader.hpp"

namespace agent::engine::store {
namespace {

using storage::StorageError;

constexpr std::string_view insert_event_sql =
    "INSERT INTO engine_events\n"
    "             (event_id, thread_id, run_id, command_id, type, occurred_at, event)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

// Only the named thread's pending effects are cancelled; running effects and checkpoint captures
// are left as they are.
constexpr std::string_view cancel_pending_sql =
    "UPDATE engine_effects SET status = 'cancelled', updated_at = ?2\n"
    "             WHERE thread_id = ?1 AND status = 'pending'\n"
    "               AND json_extract(request, '$.type') <> 'checkpoint.capture'";

// created_at and updated_at both take ?5, the batch's written_at.
constexpr std::string_view insert_effect_sql =
    "INSERT INTO engine_effects\n"
    "             (id, command_id, thread_id, request, status, created_at, updated_at)\n"
    "             VALUES (?1, ?2, ?3, ?4, 'pending', ?5, ?5)";

// There is one shell row per thread, and a later write for the thread replaces every column.
constexpr std::string_view upsert_shell_sql =
    "INSERT INTO engine_thread_shells\n"
    "             (thread_id, worktree_path, sequence, shell, needs_recovery)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5)\n"
    "             ON CONFLICT (thread_id) DO UPDATE SET\n"
    "                 worktree_path = excluded.worktree_path,\n"
    "                 sequence = excluded.sequence,\n"
    "                 shell = excluded.shell,\n"
    "                 needs_recovery = excluded.needs_recovery";

constexpr std::string_view thread_events_sql =
    "SELECT sequence, command_id, event FROM engine_events\n"
    "         WHERE thread_id = ?1 AND sequence > ?2 ORDER BY sequence";

// coalesce gives 0 when no event has been stored yet.
constexpr std::string_view latest_sequence_sql = "SELECT coalesce(max(sequence), 0) FROM engine_events";

constexpr std::string_view shells_sql = "SELECT sequence, shell FROM engine_thread_shells";

constexpr std::string_view needing_recovery_sql =
    "SELECT thread_id FROM engine_thread_shells WHERE needs_recovery = 1";

constexpr std::string_view mark_recovery_sql =
    "UPDATE engine_thread_shells SET needs_recovery = ?2 WHERE thread_id = ?1";

// A sequence column: a non-negative integer, or the row is damaged.
std::expected<std::uint64_t, StorageError> read_sequence(const storage::Statement& stmt, int column) {
  // Negative or non-integer values are refused, so the cast to unsigned never wraps.
  if (stmt.column_type(column) != storage::ColumnType::Integer || stmt.column_int64(column) < 0) {
    return std::unexpected(StorageError::database("a stored sequence is not a non-negative integer"));
  }
  return static_cast<std::uint64_t>(stmt.column_int64(column));
}

// How deeply the arrays and objects of a JSON text nest, counted outside its strings.
int nesting(std::string_view text) {
  // For example, {"a":[1,"]"]} reaches depth 2, because the bracket inside the string is ignored
  // and closes nothing.
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // A backslash skips the next character, so an escaped quote does not end the string.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

std::expected<std::string_view, StorageError> read_text(const storage::Statement& stmt, int column) {
  if (stmt.column_type(column) != storage::ColumnType::Text) {
    return std::unexpected(StorageError::database(fmt::format("stored column {} is not text", column)));
  }
  return stmt.column_text(column);
}

}  // namespace

namespace {

// Writes the batch inside the open transaction `tx`, which the caller commits. Every early return
// leaves the transaction to roll back as it leaves the caller's scope, so that nothing of the commit
// remains; the error already carries SQLite's text of the failing step. The batch's events move into
// the stored list as they are written.
std::expected<std::vector<contract::StoredEvent>, StorageError> write(storage::Connection& conn,
                                                                       const storage::Transaction& tx,
                                                                       Commit& batch) {
  // Every event of the batch is stored with the receipt's command id, or NULL when the batch has
  // no receipt.
  const std::optional<std::string> command_id =
      batch.receipt ? std::optional<std::string>(batch.receipt->command_id) : std::nullopt;

  std::vector<contract::StoredEvent> stored;
  stored.reserve(batch.events.size());
  std::string text;
  for (contract::DomainEvent& event : batch.events) {
    text.clear();
    text.reserve(128);
    // The event is serialised once, and the same text is measured for nesting and then stored.
    contract::append_json(text, event);
    // An event the reader could not follow would lock its thread for good: refused before it is
    // stored, with the rest of the commit.
    if (const int levels = nesting(text); levels > ::json::max_nesting) {
      return std::unexpected(StorageError::json(
          fmt::format("an event nesting {} levels deep was not stored; at most {} read back", levels, ::json::max_nesting)));
    }
    auto stmt = conn.prepare(insert_event_sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    (*stmt)->bind_all(event.id, event.thread_id, event.run_id, command_id, event.body.type_name(),
                      time(event.occurred_at), text);
    if (auto done = (*stmt)->execute(); !done) return std::unexpected(std::move(done.error()));
    // SQLite's row id of the new event is taken as its sequence; the event is moved in, leaving
    // batch.events with moved-from values.
    stored.push_back(contract::StoredEvent{conn.last_insert_rowid(), command_id, std::move(event)});
  }

  std::uint64_t result_sequence = 0;
  // With events, the batch's sequence is its last event's: 43 for events stored as 41, 42 and 43.
  // With none, it is the global maximum, so shells and the receipt still name a real position in
  // the log.
  if (!stored.empty()) {
    result_sequence = static_cast<std::uint64_t>(stored.back().sequence);
  } else {
    auto latest = latest_sequence_in(conn, tx);
    if (!latest) return std::unexpected(std::move(latest.error()));
    result_sequence = *latest;
  }

  // Before this commit's own effects are inserted, so that they are never cancelled by it.
  if (batch.cancel_pending) {
    if (auto done = conn.execute(cancel_pending_sql, *batch.cancel_pending, time(batch.written_at)); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }

  // Effects are inserted as pending and dated with written_at, after any cancellation above.
  for (const effects::PendingEffect& effect : batch.effects) {
    if (auto done = conn.execute(insert_effect_sql, effect.id, effect.command_id, effect.thread_id,
                                 effects::to_json(effect.request), time(batch.written_at));
        !done) {
      return std::unexpected(std::move(done.error()));
    }
  }

  for (const ShellRow& row : batch.shells) {
    // Every shell of the batch records result_sequence, the point of the log its state reflects.
    if (auto done = conn.execute(upsert_shell_sql, row.shell.id, row.shell.worktree_path, result_sequence,
                                 contract::to_json(row.shell), row.needs_recovery);
        !done) {
      return std::unexpected(std::move(done.error()));
    }
  }

  if (batch.receipt) {
    // The receipt goes in last, with the same result_sequence and no error, because it is
    // accepted.
    if (auto done = insert_receipt(conn, *batch.receipt, result_sequence, std::nullopt); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }

  return stored;
}

}  // namespace

std::expected<Committed, StorageError> commit(storage::Connection& conn, Commit batch) {
  auto tx = conn.begin();
  if (!tx) return std::unexpected(std::move(tx.error()));
  // The lookup runs inside the transaction; a receipt found there returns no events and the
  // earlier receipt, and the uncommitted transaction rolls back.
  if (batch.receipt) {
    auto earlier = receipt(conn, batch.receipt->command_id);
    if (!earlier) return std::unexpected(std::move(earlier.error()));
    if (*earlier) return Committed{{}, std::move(*earlier)};
  }
  auto stored = write(conn, *tx, batch);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (auto done = tx->commit(); !done) return std::unexpected(std::move(done.error()));
  return Committed{std::move(*stored), std::nullopt};
}

std::expected<std::vector<std::vector<contract::StoredEvent>>, StorageError> commit_together(
    storage::Connection& conn, const std::vector<Commit>& batches, const std::vector<RecoveryMark>& marks) {
  auto tx = conn.begin();
  if (!tx) return std::unexpected(std::move(tx.error()));
  std::vector<std::vector<contract::StoredEvent>> out;
  out.reserve(batches.size());
  for (const Commit& given : batches) {
    // A receipt in a joint commit is refused outright, and nothing of the earlier batches stays,
    // since the transaction is never committed.
    if (given.receipt) return std::unexpected(StorageError::database("a commit stored with others carries a receipt"));
    // write moves events out of its batch, so each const batch is copied first.
    Commit batch = given;
    auto stored = write(conn, *tx, batch);
    if (!stored) return std::unexpected(std::move(stored.error()));
    out.push_back(std::move(*stored));
  }
  // Recovery marks are written after every batch, in the same transaction, so a mark is stored
  // only together with the batches' events.
  for (const RecoveryMark& mark : marks) {
    if (auto done = mark_recovery(conn, mark.thread_id, mark.mark); !done) return std::unexpected(std::move(done.error()));
  }
  if (auto done = tx->commit(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

std::expected<void, StorageError> each_thread_event(storage::Connection& conn, std::string_view thread_id,
                                                    std::uint64_t after,
                                                    const std::function<void(contract::StoredEvent&&)>& fn) {
  // No stored sequence exceeds the signed 64-bit range, so a larger cursor is past every event.
  constexpr auto max_sequence = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // A cursor of 2^64-1, for example, is clamped to 2^63-1, and the query then returns no row.
  if (after > max_sequence) after = max_sequence;
  auto stmt = conn.prepare(thread_events_sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  (*stmt)->bind_all(thread_id, after);
  for (;;) {
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    const storage::Statement& s = **stmt;
    auto sequence = read_sequence(s, 0);
    if (!sequence) return std::unexpected(std::move(sequence.error()));
    std::optional<std::string> command_id;
    // command_id is NULL for events stored without a receipt.
    if (!s.column_is_null(1)) {
      auto id = read_text(s, 1);
      if (!id) return std::unexpected(std::move(id.error()));
      command_id.emplace(*id);
    }
    auto text = read_text(s, 2);
    if (!text) return std::unexpected(std::move(text.error()));
    auto event = contract::read_domain_event(*text);
    // An event that no longer parses stops the replay with a JSON error, and events already passed
    // to fn stay delivered.
    if (!event) return std::unexpected(StorageError::json(std::move(event.error().message)));
    // The callback gets each event in ascending sequence as soon as it is read, before the next
    // row is stepped.
    fn(contract::StoredEvent{static_cast<std::int64_t>(*sequence), std::move(command_id), std::move(*event)});
  }
  return {};
}

std::expected<std::vector<contract::StoredEvent>, StorageError> thread_events(storage::Connection& conn,
                                                                               std::string_view thread_id,
                                                                               std::uint64_t after) {
  std::vector<contract::StoredEvent> out;
  auto read = each_thread_event(conn, thread_id, after, [&out](contract::StoredEvent&& event) {
    out.push_back(std::move(event));
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

std::expected<std::uint64_t, StorageError> latest_sequence(storage::Connection& conn) {
  auto stmt = conn.prepare(latest_sequence_sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // An aggregate query always yields one row, so its absence is reported as a database error.
  if (!*row) return std::unexpected(StorageError::database("the sequence query returned no row"));
  return read_sequence(**stmt, 0);
}

std::expected<std::uint64_t, StorageError> latest_sequence_in(storage::Connection& conn,
                                                              const storage::Transaction& /*open*/) {
  // The transaction parameter is not read; it only requires the caller to hold one, so the maximum
  // is read within it.
  return latest_sequence(conn);
}

std::expected<std::vector<std::pair<std::uint64_t, contract::ThreadShell>>, StorageError> shells(
    storage::Connection& conn) {
  auto stmt = conn.prepare(shells_sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<std::pair<std::uint64_t, contract::ThreadShell>> out;
  for (;;) {
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    const storage::Statement& s = **stmt;
    auto sequence = read_sequence(s, 0);
    if (!sequence) return std::unexpected(std::move(sequence.error()));
    auto text = read_text(s, 1);
    if (!text) return std::unexpected(std::move(text.error()));
    // Each shell is paired with the sequence its row was last written at.
    auto shell = contract::read_thread_shell(*text);
    if (!shell) return std::unexpected(StorageError::json(std::move(shell.error().message)));
    out.emplace_back(*sequence, std::move(*shell));
  }
  return out;
}

std::expected<std::vector<std::string>, StorageError> threads_needing_recovery(storage::Connection& conn) {
  auto stmt = conn.prepare(needing_recovery_sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<std::string> out;
  for (;;) {
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto id = read_text(**stmt, 0);
    if (!id) return std::unexpected(std::move(id.error()));
    out.emplace_back(*id);
  }
  return out;
}

std::expected<void, StorageError> mark_recovery(storage::Connection& conn, std::string_view thread_id, bool mark) {
  // A thread without a shell row matches nothing, and no error is reported.
  return conn.execute(mark_recovery_sql, thread_id, mark);
}

}  // namespace agent::engine::store
