/*
 * Settles and unsettles a thread. `thread_settle` is shared by the user command and automatic
 * settlement: it refuses while the thread is busy, emits the thread with its settled fields, and
 * pushes one detach effect for each provider session. Automatic settlement first refuses a thread
 * that changed after the command's snapshot. Unsettling never refuses.
 */
#include "agent/engine/decide/settle.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "agent/engine/contract/command.hpp"
#include "agent/engine/contract/projection.hpp"
#include "agent/engine/decide/closing.hpp"
#include "agent/engine/projection/projection.hpp"

namespace agent::engine::decide {

namespace {

using contract::RunStatus;
using contract::SettledOverride;

// An open command does not keep a thread from settling; every other kind of background work does.
bool busy(const contract::ThreadProjection& projection) {
  // Busy means a pending request, a run in flight or queued, or pending background work of any
  // kind but a command.
  const bool pending_request =
      std::any_of(projection.runtime_requests.begin(), projection.runtime_requests.end(),
                  [](const auto& request) { return request.status == contract::RuntimeRequestStatus::pending; });
  const bool open_run = std::any_of(projection.runs.begin(), projection.runs.end(), [](const contract::Run& run) {
    return contract::is_in_flight(run.status) || run.status == RunStatus::queued;
  });
  if (pending_request || open_run) return true;
  const auto tasks = projection::background_work(projection);
  return std::any_of(tasks.begin(), tasks.end(), [](const contract::PendingBackgroundTask& task) {
    return !std::holds_alternative<contract::pending_task::Command>(task);
  });
}

}  // namespace

std::expected<void, Rejection> thread_settle(const contract::ThreadProjection& projection,
                                             std::optional<time::DateTimeUtc> settled_at, Draft& draft) {
  if (busy(projection)) return invalid("agent_archive_busy");
  contract::AppThread copy = projection.thread;
  // A thread already settled keeps its settled and updated times, so settling again moves no
  // timestamps, yet the event is still emitted and limit recovery is still cleared.
  const bool already_settled = copy.settled_override == SettledOverride::settled && copy.settled_at.has_value();
  if (!already_settled) {
    copy.updated_at = draft.now();
    // An explicit settle time wins; otherwise the draft's current time is used.
    copy.settled_at = settled_at.value_or(draft.now());
  }
  copy.limit_recovery = std::nullopt;
  copy.settled_override = SettledOverride::settled;
  copy.unsettled_at = std::nullopt;
  draft.emitter.emit<contract::DomainEventType::thread_settled>(std::move(copy), EventContext::none());
  // Every provider session in the projection gets a detach effect, whatever its state.
  for (const contract::ProviderSession& session : projection.provider_sessions) {
    draft.effects.push_back(detach_effect(draft.command_id(), draft.thread_id(), session.id));
  }
  return {};
}

std::expected<void, Rejection> decide_settle(const contract::ThreadProjection& projection,
                                             const contract::command::ThreadSettle& command, Draft& draft) {
  return thread_settle(projection, command.settled_at, draft);
}

std::expected<void, Rejection> decide_auto_settle(const contract::ThreadProjection& projection,
                                                  const contract::command::ThreadAutoSettle& command, Draft& draft) {
  const contract::AppThread& thread = projection.thread;
  const bool awaits_resume = thread.limit_recovery && thread.limit_recovery->auto_resume;
  // Any settled override blocks automatic settlement, whether settled or active, as does an update
  // after the snapshot or a pending auto-resume. A thread updated after the snapshot time is
  // refused.
  if (thread.settled_override || thread.updated_at > command.snapshot_at || awaits_resume) {
    return invalid(fmt::format("Thread {} changed before automatic settlement.", thread.id));
  }
  return thread_settle(projection, command.settled_at, draft);
}

std::expected<void, Rejection> decide_unsettle(const contract::ThreadProjection& projection,
                                               const contract::command::ThreadUnsettle&, Draft& draft) {
  contract::AppThread copy = projection.thread;
  // Timestamps change only when the thread was not already active; the settled time is cleared and
  // the event emitted every time.
  if (copy.settled_override != SettledOverride::active) {
    copy.updated_at = draft.now();
    copy.unsettled_at = draft.now();
  }
  copy.settled_at = std::nullopt;
  copy.settled_override = SettledOverride::active;
  draft.emitter.emit<contract::DomainEventType::thread_unsettled>(std::move(copy), EventContext::none());
  return {};
}

}  // namespace agent::engine::decide
