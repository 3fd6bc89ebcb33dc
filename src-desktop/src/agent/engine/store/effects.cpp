/*
 * Keeps the per-thread queue of effect rows in SQLite. claim_next_effect moves a thread's oldest
 * pending row to running in one transaction, and finish_effect settles a row as completed or
 * failed. retire_open_effects clears what an earlier run of the app left open, and
 * threads_with_pending_effects tells which threads still have queued work. Status only moves
 * forward, from pending through running to a final state, except that retire_open_effects puts a
 * running checkpoint capture back to pending.
 */
#include "agent/engine/store/effects.hpp"

#include <fmt/format.h>

#include "agent/engine/store/time.hpp"

namespace agent::engine::store {
namespace {

using storage::StorageError;

// Effects inserted by one commit share one created_at, so ties fall back to rowid, which is
// insertion order.
constexpr std::string_view claim_select_sql =
    "SELECT id, request, command_id FROM engine_effects\n"
    "             WHERE thread_id = ?1 AND status = 'pending'\n"
    "             ORDER BY created_at, rowid LIMIT 1";

constexpr std::string_view claim_update_sql =
    "UPDATE engine_effects SET status = 'running', updated_at = ?2 WHERE id = ?1";

constexpr std::string_view finish_sql =
    "UPDATE engine_effects SET status = ?2, last_error = ?3, updated_at = ?4 WHERE id = ?1";

// The type is read from the stored JSON request by SQLite's json_extract.
constexpr std::string_view requeue_captures_sql =
    "UPDATE engine_effects SET status = 'pending', updated_at = ?1\n"
    "         WHERE status = 'running' AND json_extract(request, '$.type') = 'checkpoint.capture'";

// Pending captures are touched by neither this statement nor the one before, so they stay queued.
constexpr std::string_view retire_others_sql =
    "UPDATE engine_effects\n"
    "         SET status = 'cancelled', last_error = 'The app restarted.', updated_at = ?1\n"
    "         WHERE status IN ('pending', 'running')\n"
    "           AND json_extract(request, '$.type') <> 'checkpoint.capture'";

constexpr std::string_view pending_threads_sql =
    "SELECT DISTINCT thread_id FROM engine_effects WHERE status = 'pending'";

// A NULL or numeric column is reported as a damaged row instead of being read as empty text.
std::expected<std::string, StorageError> text_column(const storage::Statement& stmt, int column) {
  if (stmt.column_type(column) != storage::ColumnType::Text) {
    return std::unexpected(StorageError::database(fmt::format("stored column {} is not text", column)));
  }
  return std::string(stmt.column_text(column));
}

}  // namespace

std::expected<std::optional<StoredEffect>, StorageError> claim_next_effect(storage::Connection& conn,
                                                                            std::string_view thread_id,
                                                                            time::DateTimeUtc now) {
  std::string id;
  std::string request;
  std::optional<std::string> command_id;
  {
    // Leaving this block early rolls the claim back: the effect stays pending.
    auto tx = conn.begin();
    if (!tx) return std::unexpected(std::move(tx.error()));
    {
      auto stmt = conn.prepare(claim_select_sql);
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      (*stmt)->bind(1, thread_id);
      auto row = (*stmt)->step();
      if (!row) return std::unexpected(std::move(row.error()));
      // With no pending effect, the transaction is rolled back explicitly, and an error from that
      // rollback is returned in place of the empty answer.
      if (!*row) {
        if (auto done = tx->rollback(); !done) return std::unexpected(std::move(done.error()));
        return std::optional<StoredEffect>();
      }
      auto read_id = text_column(**stmt, 0);
      if (!read_id) return std::unexpected(std::move(read_id.error()));
      auto read_request = text_column(**stmt, 1);
      if (!read_request) return std::unexpected(std::move(read_request.error()));
      id = std::move(*read_id);
      request = std::move(*read_request);
      // command_id may be NULL; any other non-text value is still refused as damage.
      if ((*stmt)->column_type(2) != storage::ColumnType::Null) {
        auto read_command = text_column(**stmt, 2);
        if (!read_command) return std::unexpected(std::move(read_command.error()));
        command_id = std::move(*read_command);
      }
    }
    // The update runs in the same transaction as the select, so the row marked running is the row
    // just read.
    if (auto done = conn.execute(claim_update_sql, id, time(now)); !done) {
      return std::unexpected(std::move(done.error()));
    }
    if (auto done = tx->commit(); !done) return std::unexpected(std::move(done.error()));
  }
  // Read after the claim: a request that does not read stays running until the next start retires
  // it, rather than being claimed and failing again on every wake-up.
  auto parsed = effects::read_effect_request(request);
  // A parse failure becomes a JSON storage error, after the row is already committed as running.
  if (!parsed) return std::unexpected(StorageError::json(std::move(parsed.error().message)));
  return std::optional<StoredEffect>(StoredEffect{std::move(id), std::string(thread_id), std::move(*parsed), std::move(command_id)});
}

std::expected<void, StorageError> finish_effect(storage::Connection& conn, std::string_view effect_id, bool failed,
                                                const std::optional<std::string>& last_error, time::DateTimeUtc now) {
  // The status is only ever "failed" or "completed"; last_error is written as given, NULL when
  // absent, even for a completed effect.
  const std::string_view status = failed ? "failed" : "completed";
  return conn.execute(finish_sql, effect_id, status, last_error, time(now));
}

std::expected<void, StorageError> retire_open_effects(storage::Connection& conn, time::DateTimeUtc now) {
  const std::string at = time(now);
  // In this order: the captures put back to pending first are then not retired by the second.
  if (auto done = conn.execute(requeue_captures_sql, at); !done) return done;
  return conn.execute(retire_others_sql, at);
}

std::expected<std::vector<std::string>, StorageError> threads_with_pending_effects(storage::Connection& conn) {
  auto stmt = conn.prepare(pending_threads_sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<std::string> out;
  // Steps until no row is left; one damaged row fails the whole call and discards the ids gathered
  // so far.
  for (;;) {
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto thread = text_column(**stmt, 0);
    if (!thread) return std::unexpected(std::move(thread.error()));
    out.push_back(std::move(*thread));
  }
  return out;
}

}  // namespace agent::engine::store
