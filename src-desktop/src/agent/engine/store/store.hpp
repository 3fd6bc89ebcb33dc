#pragma once

// The engine's durable state and the store operations on it. Events are the truth: a thread is the
// fold of its events in sequence order. The thread-list rows are derived from the events and written
// with them, so that listing threads never replays a thread. Every operation is a plain function that
// takes the connection first; the engine runs it as a job on the storage thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/engine/contract/event.hpp"
#include "agent/engine/contract/thread_shell.hpp"
#include "agent/engine/effects/request.hpp"
#include "agent/engine/store/receipt.hpp"
#include "agent/engine/time.hpp"
#include "storage/connection.hpp"
#include "storage/error.hpp"

namespace agent::engine::store {

// One thread-list row with its recovery mark. The stored row's thread id and worktree path are the
// shell's own "id" and "worktreePath".
struct ShellRow {
  contract::ThreadShell shell;
  // Whether the thread holds work that only a live provider process could finish.
  bool needs_recovery = false;

  bool operator==(const ShellRow&) const = default;
};

// Everything one decision (or one batch of observations) writes, in one transaction. It may hold the
// events, effects and rows of a thread and of its child threads.
struct Commit {
  std::vector<contract::DomainEvent> events;
  std::vector<effects::PendingEffect> effects;
  std::vector<ShellRow> shells;
  // Present for a command: stored as accepted, and its command id marks every event of the commit.
  std::optional<ReceiptInput> receipt;
  // The thread whose pending effects (all but checkpoint captures) this commit cancels, before it
  // stores its own effects.
  std::optional<std::string> cancel_pending;
  // The time the effect rows this commit stores or cancels are dated with: the engine clock's time
  // when the commit was made.
  time::DateTimeUtc written_at;
};

// What a commit came to: the events it stored in the order given, or, when a receipt under its
// command id was already stored, that receipt, and then nothing was written.
struct Committed {
  std::vector<contract::StoredEvent> events;
  std::optional<Receipt> earlier;
};

// Writes the commit in one deferred transaction. A command id that already has a receipt is answered
// by it instead; the receipt is read inside the same transaction, so no other commit comes between
// the look-up and the write. Any failure rolls back the whole commit: no event, effect, row or
// receipt of it remains. The batch's events move into the answer.
std::expected<Committed, storage::StorageError> commit(storage::Connection& conn, Commit batch);

// The recovery mark to store on one thread's row.
struct RecoveryMark {
  std::string thread_id;
  bool mark = false;
};

// Commits of different threads, none of them with a receipt, and the recovery marks of further
// threads, written in one deferred transaction: for each commit the events it stored, in the order
// given. Any failure rolls back all of it, so that every thread is either written in full or not at
// all.
std::expected<std::vector<std::vector<contract::StoredEvent>>, storage::StorageError> commit_together(
    storage::Connection& conn, const std::vector<Commit>& batches, const std::vector<RecoveryMark>& marks);

// The thread's events with a sequence greater than `after`, ascending. One row that does not read
// fails the whole list.
std::expected<std::vector<contract::StoredEvent>, storage::StorageError> thread_events(storage::Connection& conn,
                                                                                        std::string_view thread_id,
                                                                                        std::uint64_t after);
// The same events handed to `fn` one by one as they are read, so that a caller folding them holds
// no list; a row that does not read ends the walk with its error.
std::expected<void, storage::StorageError> each_thread_event(storage::Connection& conn, std::string_view thread_id,
                                                             std::uint64_t after,
                                                             const std::function<void(contract::StoredEvent&&)>& fn);

// The highest sequence of any thread; 0 on an empty log.
std::expected<std::uint64_t, storage::StorageError> latest_sequence(storage::Connection& conn);
// The same, read inside a transaction the caller holds open.
std::expected<std::uint64_t, storage::StorageError> latest_sequence_in(storage::Connection& conn,
                                                                       const storage::Transaction& open);

// Every thread-list row with the sequence of the commit that wrote it, in no defined order. One row
// that does not read fails the whole list.
std::expected<std::vector<std::pair<std::uint64_t, contract::ThreadShell>>, storage::StorageError> shells(
    storage::Connection& conn);

// The threads whose row carries the recovery mark, in no defined order.
std::expected<std::vector<std::string>, storage::StorageError> threads_needing_recovery(storage::Connection& conn);

// Sets the recovery mark of a thread's row; a thread without a row changes nothing.
std::expected<void, storage::StorageError> mark_recovery(storage::Connection& conn, std::string_view thread_id,
                                                         bool mark);

}  // namespace agent::engine::store
