#pragma once

// What the thread list shows of one thread, derived from its projection: the list row, the
// thread's pending background work and the recovery mark (whether the thread holds work that only
// a live agent process could finish). All of it is a pure read of a projection the caller holds.

#include <vector>

#include "agent/engine/contract/fwd.hpp"

namespace agent::engine::projection {

// The thread-list row of the thread. Every value is a copy; nothing is shared with the projection.
contract::ThreadShell shell(const contract::ThreadProjection& projection);

// The thread's background work: one "subagent" task per open subagent (list order), then every
// pending task of every provider thread (list order, each provider thread's tasks in their order).
std::vector<contract::PendingBackgroundTask> background_work(const contract::ThreadProjection& projection);

// True while the thread holds work that only a live agent process could finish: an active or
// unheld queued run, a pending request, a live session, a loaded or busy provider thread, an open
// provider turn, an open subagent, or an open root node of a provider-created thread.
bool needs_recovery(const contract::ThreadProjection& projection);

// Orders rows for presentation: newest "updatedAt" first; rows with equal times keep their order.
void sort_newest_first(std::vector<contract::ThreadShell>& rows);

}  // namespace agent::engine::projection
