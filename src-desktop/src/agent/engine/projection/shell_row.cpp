/*
 * Builds the thread-list row of a thread from its projection, and answers two related questions:
 * what background work is still open, and whether the thread needs recovery. shell copies the
 * thread's settings, then scans the run list from the back for three runs: the latest, the last
 * running one and the last in flight. For a provider-created subagent thread it also takes the
 * first runless root turn, whose times and status override the runs' where the root has them. The
 * last error, the newest pending request, the newest user-message time, plan state, item counts
 * and, when nothing is in flight, the background work fill the rest of the row.
 */
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <variant>

#include "agent/engine/projection/shell_row.hpp"

#include "agent/engine/contract/projection.hpp"
#include "agent/engine/contract/thread_shell.hpp"

namespace agent::engine::projection {

using namespace agent::engine::contract;

namespace {

// Queued and waiting runs are not counted as running here, so active_run_id names only a run that
// is preparing, starting or running.
bool is_running(RunStatus status) {
  return status == RunStatus::preparing || status == RunStatus::starting || status == RunStatus::running;
}

// The last run that counts as the thread's latest: a run cancelled before it started and a queued run
// on hold are passed over.
const Run* latest_run(const ThreadProjection& projection) {
  for (auto it = projection.runs.rbegin(); it != projection.runs.rend(); ++it) {
    if (it->status == RunStatus::cancelled && !it->started_at) continue;
    // A queued run whose hold is unset or false still counts as the latest.
    if (it->status == RunStatus::queued && it->queue_held == true) continue;
    return &*it;
  }
  return nullptr;
}

// The predicate sees only the status. Returns the last run in list order whose status matches, or
// nullptr.
template <class Pred>
const Run* last_run_where(const ThreadProjection& projection, Pred pred) {
  for (auto it = projection.runs.rbegin(); it != projection.runs.rend(); ++it) {
    if (pred(it->status)) return &*it;
  }
  return nullptr;
}

// The first root-turn node that belongs to no run: the turn of a thread that an agent started on its
// own, which has no runs of the application.
const ExecutionNode* first_runless_root(const ThreadProjection& projection) {
  for (const auto& node : projection.nodes) {
    if (node.kind == ExecutionNodeKind::root_turn && !node.run_id) return &node;
  }
  return nullptr;
}

// Both conditions are needed. A subagent thread the application created, or a provider-created
// thread that is not a subagent, is reported from its runs.
bool is_provider_subagent_thread(const AppThread& thread) {
  return thread.lineage.relationship_to_parent == ThreadRelationship::subagent &&
         thread.creation_source == CreationSource::provider;
}

// Maps each run status to the row status of the same name. The idle after the switch is reached
// only for a value outside the listed enumerators.
ShellThreadStatus row_status(RunStatus status) {
  switch (status) {
    case RunStatus::preparing: return ShellThreadStatus::preparing;
    case RunStatus::queued: return ShellThreadStatus::queued;
    case RunStatus::starting: return ShellThreadStatus::starting;
    case RunStatus::running: return ShellThreadStatus::running;
    case RunStatus::waiting: return ShellThreadStatus::waiting;
    case RunStatus::completed: return ShellThreadStatus::completed;
    case RunStatus::interrupted: return ShellThreadStatus::interrupted;
    case RunStatus::failed: return ShellThreadStatus::failed;
    case RunStatus::cancelled: return ShellThreadStatus::cancelled;
    case RunStatus::rolled_back: return ShellThreadStatus::rolled_back;
  }
  return ShellThreadStatus::idle;
}

// A cancelled root turn reads as interrupted in the list.
ShellThreadStatus row_status(ExecutionNodeStatus status) {
  switch (status) {
    case ExecutionNodeStatus::idle: return ShellThreadStatus::idle;
    case ExecutionNodeStatus::pending: return ShellThreadStatus::starting;
    case ExecutionNodeStatus::running: return ShellThreadStatus::running;
    case ExecutionNodeStatus::waiting: return ShellThreadStatus::waiting;
    case ExecutionNodeStatus::completed: return ShellThreadStatus::completed;
    case ExecutionNodeStatus::interrupted: return ShellThreadStatus::interrupted;
    case ExecutionNodeStatus::failed: return ShellThreadStatus::failed;
    case ExecutionNodeStatus::cancelled: return ShellThreadStatus::interrupted;
    case ExecutionNodeStatus::rolled_back: return ShellThreadStatus::rolled_back;
  }
  return ShellThreadStatus::idle;
}

// Collapses run statuses to four activity states; every status not named, running included, reads
// as running. shell passes only a run chosen by is_in_flight.
ActivityRunStatus activity_status(RunStatus status) {
  switch (status) {
    case RunStatus::preparing: return ActivityRunStatus::preparing;
    case RunStatus::starting: return ActivityRunStatus::starting;
    case RunStatus::waiting: return ActivityRunStatus::waiting;
    default: return ActivityRunStatus::running;
  }
}

// Only called for a node in flight (pending, running or waiting).
ActivityRunStatus activity_status(ExecutionNodeStatus status) {
  switch (status) {
    case ExecutionNodeStatus::pending: return ActivityRunStatus::starting;
    case ExecutionNodeStatus::waiting: return ActivityRunStatus::waiting;
    default: return ActivityRunStatus::running;
  }
}

// Saturates instead of wrapping when the count does not fit in 32 bits; for example, 5000000000
// becomes 4294967295.
std::uint32_t count_of(std::size_t n) { return n > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(n); }

// For a failed latest run, takes the message, class and usage-limit reset time from the newest
// top-level ErrorBody item of that run, then stops. Otherwise, or when no such item exists, it
// falls back to the last_error of the newest session of the thread's provider instance. That
// fallback leaves the class and the reset time unset.
void fill_last_error(const ThreadProjection& projection, const Run* latest, ThreadShell& row) {
  if (latest != nullptr && latest->status == RunStatus::failed) {
    for (auto it = projection.turn_items.rbegin(); it != projection.turn_items.rend(); ++it) {
      // Items of other runs and child items (those with a parent id) are skipped.
      if (it->run_id != latest->id || it->parent_item_id) continue;
      const auto* error = std::get_if<ErrorBody>(&it->body);
      if (error == nullptr) continue;
      row.last_error = error->failure.message;
      row.last_error_class = error->failure.class_;
      row.usage_limit_reset_at = error->failure.reset_at;
      return;
    }
  }
  const ProviderSession* newest = nullptr;
  for (const auto& session : projection.provider_sessions) {
    if (session.provider_instance_id != projection.thread.provider_instance_id) continue;
    // With >=, the later session in the list wins when update times are equal.
    if (newest == nullptr || session.updated_at >= newest->updated_at) newest = &session;
  }
  if (newest != nullptr) row.last_error = newest->last_error;
}

}  // namespace

std::vector<PendingBackgroundTask> background_work(const ThreadProjection& projection) {
  std::vector<PendingBackgroundTask> tasks;
  for (const auto& subagent : projection.subagents) {
    if (!contract::is_unfinished(subagent.status)) continue;
    // The description is the title when there is one, otherwise the progress text.
    tasks.emplace_back(pending_task::Subagent{
        .task_id = subagent.id,
        .description = subagent.title ? subagent.title : subagent.progress,
        .child_thread_id = subagent.child_thread_id,
    });
  }
  // Provider-thread tasks are appended as they are, after all subagent tasks.
  for (const auto& thread : projection.provider_threads) {
    tasks.insert(tasks.end(), thread.pending_background_tasks.begin(), thread.pending_background_tasks.end());
  }
  return tasks;
}

ThreadShell shell(const ThreadProjection& projection) {
  const AppThread& thread = projection.thread;
  ThreadShell row;
  row.created_by = thread.created_by;
  row.creation_source = thread.creation_source;
  row.id = thread.id;
  row.title = thread.title;
  row.provider_instance_id = thread.provider_instance_id;
  row.model_selection = thread.model_selection;
  row.runtime_mode = thread.runtime_mode;
  row.interaction_mode = thread.interaction_mode;
  row.branch = thread.branch;
  row.worktree_path = thread.worktree_path;
  row.pull_requests = thread.pull_requests;
  row.lineage = thread.lineage;
  row.forked_from = thread.forked_from;
  row.limit_recovery = thread.limit_recovery;
  row.active_provider_thread_id = thread.active_provider_thread_id;

  // The three picks can differ. latest skips runs cancelled before they started and held queued
  // runs; running excludes waiting; activity is any in-flight run.
  const Run* latest = latest_run(projection);
  const Run* running = last_run_where(projection, is_running);
  const Run* activity = last_run_where(projection, [](RunStatus status) { return contract::is_in_flight(status); });
  // A thread that an agent started as its subagent reports its runless root turn instead of runs.
  const ExecutionNode* root = is_provider_subagent_thread(thread) ? first_runless_root(projection) : nullptr;
  // The root counts as active only while it is in flight. A finished root still supplies times and
  // status, but no activity.
  const ExecutionNode* active_root = root != nullptr && contract::is_in_flight(root->status) ? root : nullptr;

  if (latest != nullptr) row.latest_run_id = latest->id;
  // A root with a start time gives both the requested and the started time, because only its start
  // is known. A root without one leaves both fields to the latest run.
  if (root != nullptr && root->started_at) {
    row.latest_run_requested_at = root->started_at;
    row.latest_run_started_at = root->started_at;
  } else if (latest != nullptr) {
    row.latest_run_requested_at = latest->requested_at;
    row.latest_run_started_at = latest->started_at;
  }
  if (root != nullptr && root->completed_at) {
    row.latest_run_completed_at = root->completed_at;
  } else if (latest != nullptr) {
    row.latest_run_completed_at = latest->completed_at;
  }
  // active_run_id stays unset when no run is preparing, starting or running, even if a run is
  // waiting.
  if (running != nullptr) row.active_run_id = running->id;

  if (active_root != nullptr && active_root->started_at) {
    row.activity_run_started_at = active_root->started_at;
  } else if (activity != nullptr) {
    // An in-flight run that has not started yet reports its request time as the activity start.
    row.activity_run_started_at = activity->started_at.value_or(activity->requested_at);
  }
  if (active_root != nullptr) {
    row.activity_run_status = activity_status(active_root->status);
  } else if (activity != nullptr) {
    row.activity_run_status = activity_status(activity->status);
  }

  // With neither a root nor a latest run, status keeps the row's default value.
  if (root != nullptr) {
    row.status = row_status(root->status);
  } else if (latest != nullptr) {
    row.status = row_status(latest->status);
  }

  fill_last_error(projection, latest, row);

  // Picks the newest pending request by creation time; with >=, the later one in the list wins a
  // tie.
  const RuntimeRequest* pending = nullptr;
  for (const auto& request : projection.runtime_requests) {
    if (request.status != RuntimeRequestStatus::pending) continue;
    if (pending == nullptr || request.created_at >= pending->created_at) pending = &request;
  }
  if (pending != nullptr) {
    row.pending_runtime_request = PendingRuntimeRequestSummary{
        .id = pending->id,
        .kind = pending->kind,
        .created_at = pending->created_at,
    };
  }

  for (const auto& message : projection.messages) {
    if (message.role != MessageRole::user) continue;
    // Keeps the largest updated_at across user messages; the field stays unset when the thread has
    // none.
    if (!row.latest_user_message_at || message.updated_at >= *row.latest_user_message_at) {
      row.latest_user_message_at = message.updated_at;
    }
  }

  // Only an active plan whose content is a ProposedPlan counts as actionable.
  row.has_actionable_proposed_plan = std::any_of(projection.plans.begin(), projection.plans.end(), [](const auto& plan) {
    return plan.status == PlanStatus::active && std::holds_alternative<ProposedPlan>(plan.content);
  });
  // Background work is listed only when no run is in flight; while one is, the list stays empty.
  if (activity == nullptr) row.pending_background_tasks = background_work(projection);
  // item_count covers all turn items, visible_item_count only those in visible_turn_items; both
  // saturate through count_of.
  row.item_count = count_of(projection.turn_items.size());
  row.visible_item_count = count_of(projection.visible_turn_items.size());

  row.created_at = thread.created_at;
  row.updated_at = projection.updated_at;
  row.archived_at = thread.archived_at;
  row.settled_override = thread.settled_override;
  row.settled_at = thread.settled_at;
  row.unsettled_at = thread.unsettled_at;
  return row;
}

bool needs_recovery(const ThreadProjection& projection) {
  const auto any = [](const auto& list, auto pred) { return std::any_of(list.begin(), list.end(), pred); };
  if (any(projection.runs, [](const Run& run) {
        // A queued run counts unless its hold is set to true; a run whose hold is unset counts.
        return contract::is_in_flight(run.status) || (run.status == RunStatus::queued && run.queue_held != true);
      })) {
    return true;
  }
  if (any(projection.runtime_requests,
          [](const RuntimeRequest& request) { return request.status == RuntimeRequestStatus::pending; })) {
    return true;
  }
  if (any(projection.provider_sessions, [](const ProviderSession& session) {
        // Every session that is neither stopped nor in error counts as live.
        return session.status != ProviderSessionStatus::stopped && session.status != ProviderSessionStatus::error;
      })) {
    return true;
  }
  if (any(projection.provider_threads, [](const ProviderThread& thread) {
        // A provider thread counts if it still names a session, is idle or active, or has pending
        // background tasks.
        return thread.provider_session_id || thread.status == ProviderThreadStatus::idle ||
               thread.status == ProviderThreadStatus::active || !thread.pending_background_tasks.empty();
      })) {
    return true;
  }
  if (any(projection.provider_turns, [](const ProviderTurn& turn) {
        // A turn with a completion time never counts, whatever its status.
        return !turn.completed_at &&
               (turn.status == ProviderTurnStatus::pending || turn.status == ProviderTurnStatus::running);
      })) {
    return true;
  }
  if (any(projection.subagents, [](const Subagent& subagent) { return contract::is_unfinished(subagent.status); })) {
    return true;
  }
  // Unlike shell, this checks the first runless root for every thread, not only for provider
  // subagent threads.
  const ExecutionNode* root = first_runless_root(projection);
  return root != nullptr && contract::is_in_flight(root->status);
}

void sort_newest_first(std::vector<ThreadShell>& rows) {
  // Sorts in place; the comparator stays strict (>) as stable_sort requires.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ThreadShell& a, const ThreadShell& b) { return a.updated_at > b.updated_at; });
}

}  // namespace agent::engine::projection
