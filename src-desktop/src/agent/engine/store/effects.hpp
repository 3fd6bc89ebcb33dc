#pragma once

// The effect queue: the pending effects that commits stored, claimed by the thread's worker one at a
// time, oldest first, and finished with their outcome. Effect rows are never deleted; "completed",
// "failed" and "cancelled" are final. Every change dates the row with the time the caller gives (the
// engine's clock, which dates the events too).

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/engine/effects/request.hpp"
#include "agent/engine/time.hpp"
#include "storage/connection.hpp"
#include "storage/error.hpp"

namespace agent::engine::store {

// The last error of every effect still open when the application stopped, other than a capture.
inline constexpr std::string_view app_restarted = "The app restarted.";

// Claims the thread's oldest pending effect (lowest creation time, then insertion order) and marks it
// running, in one deferred transaction; absent when the thread has none. The request is read after
// the claim is committed: a request that does not read leaves its effect running and fails the call.
std::expected<std::optional<StoredEffect>, storage::StorageError> claim_next_effect(storage::Connection& conn,
                                                                                     std::string_view thread_id,
                                                                                     time::DateTimeUtc now);

// Records the outcome of a claimed effect: "failed" with `last_error` when `failed`, else
// "completed". An id that names no effect changes nothing.
std::expected<void, storage::StorageError> finish_effect(storage::Connection& conn, std::string_view effect_id,
                                                         bool failed, const std::optional<std::string>& last_error,
                                                         time::DateTimeUtc now);

// At start, before any worker runs: a checkpoint capture left running goes back to the queue; every
// other pending or running effect is cancelled with "The app restarted.".
std::expected<void, storage::StorageError> retire_open_effects(storage::Connection& conn, time::DateTimeUtc now);

// The distinct threads with at least one pending effect, in no defined order.
std::expected<std::vector<std::string>, storage::StorageError> threads_with_pending_effects(
    storage::Connection& conn);

}  // namespace agent::engine::store
