#pragma once

// The decisions that settle and reopen a thread: "thread.settle" (the user), "thread.auto-settle"
// (the engine, after the thread stayed unchanged) and "thread.unsettle". Settling records the time,
// forgets any usage-limit recovery and detaches the thread's provider sessions.

#include <expected>
#include <optional>

#include "agent/engine/contract/fwd.hpp"
#include "agent/engine/decide/decision.hpp"
#include "agent/engine/time.hpp"

namespace agent::engine::decide {

// The settling step both settle commands share: refused with "agent_archive_busy" while a request is
// pending, a run is under way or queued, or background work other than an open command runs; else
// emits "thread.settled" and one detach effect per provider session. A thread already settled with a
// time keeps its "settledAt" and "updatedAt"; otherwise both become the decision time, or
// "settledAt" the given time when there is one.
std::expected<void, Rejection> thread_settle(const contract::ThreadProjection& projection,
                                             std::optional<time::DateTimeUtc> settled_at, Draft& draft);

// "thread.settle".
std::expected<void, Rejection> decide_settle(const contract::ThreadProjection& projection,
                                             const contract::command::ThreadSettle& command, Draft& draft);

// "thread.auto-settle": refused with "Thread {} changed before automatic settlement." when the thread
// has an explicit settle state, changed after the snapshot, or waits for an automatic usage-limit
// resume; else the settling step.
std::expected<void, Rejection> decide_auto_settle(const contract::ThreadProjection& projection,
                                                  const contract::command::ThreadAutoSettle& command, Draft& draft);

// "thread.unsettle": emits "thread.unsettled" with "settledOverride" "active" (also when nothing
// changes); a thread already reopened keeps its times.
std::expected<void, Rejection> decide_unsettle(const contract::ThreadProjection& projection,
                                               const contract::command::ThreadUnsettle& command, Draft& draft);

}  // namespace agent::engine::decide
