/*
 * Turns an agent program's subagent reports into Subagent records, their execution nodes and the
 * provider thread's pending background-task list, returned as rows for the caller to commit; the
 * projection is only read. task_event sends agent-kind tasks to subagent_task and every other kind
 * to background_task, while call_item builds the same record from a subagent call item. Both look
 * up a prior record with known and merge into it, so whichever report comes first creates the
 * record and later ones update it. Node rows come from node, and a node shares its subagent's id.
 */
#include "agent/engine/ingest/subagents.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "agent/engine/ids.hpp"
#include "agent/engine/ingest/items.hpp"
#include "agent/engine/projection/projection.hpp"

namespace agent::engine::ingest::subagents {

namespace {

namespace am = agent::model;
using contract::DomainEventBody;
using contract::DomainEventType;
using contract::WorkStatus;

// Null when the id is absent or the projection has no run with that id; subagent_task then builds
// the node under the current run instead.
const contract::Run* run_by_id(const contract::ThreadProjection& projection, const std::optional<std::string>& id) {
  return id ? projection::run(projection, *id) : nullptr;
}

// Pending, running, waiting and paused count as active; the four terminal statuses take a
// background task off the pending list.
bool task_active(am::SubagentTask::Status status) {
  using S = am::SubagentTask::Status;
  return status != S::completed && status != S::failed && status != S::stopped && status != S::interrupted;
}

// The key is the tool-use id when given, else the task id. The prior record is looked up by task
// id first, then by tool-use id, and known also matches on native task id. A node row is emitted
// only for a new record or a status change, and a subagent row only when the merged record differs
// from the prior one.
Ingested subagent_task(const contract::ThreadProjection& projection, const Session& session, const contract::Run& run,
                       const am::SubagentTask& task, time::DateTimeUtc now) {
  const auto& key = task.tool_use_id ? *task.tool_use_id : task.task_id;
  const auto* prior = known(projection.subagents, session.provider_thread_id, task.task_id);
  if (prior == nullptr && task.tool_use_id) prior = known(projection.subagents, session.provider_thread_id, *task.tool_use_id);

  contract::Subagent record;
  // First report: ids derive from the key, and run, root node, title, model and progress come
  // straight from this task.
  if (prior == nullptr) {
    record.id = subagent_id(session.provider_thread_id, key);
    record.child_thread_id = child_thread_id(session.provider_thread_id, key);
    record.run_id = run.id;
    record.parent_node_id = run.root_node_id.value_or("");
    record.title = task.subagent_type;
    record.model = task.model;
    record.progress = task.description;
    record.started_at = adapter_time(task.started_at);
    if (task.completed_at) record.completed_at = adapter_time(*task.completed_at);
  } else {
    record.id = prior->id;
    record.child_thread_id = prior->child_thread_id;
    record.prompt = prior->prompt;
    record.parent_node_id = prior->parent_node_id;
    // A prior owning run stays, so a task reported during a later run still points at the run it
    // was first seen in.
    record.run_id = prior->run_id ? prior->run_id : std::optional<std::string>(run.id);
    record.title = task.subagent_type ? task.subagent_type : prior->title;
    record.model = task.model ? task.model : prior->model;
    record.progress = task.description ? task.description : prior->progress;
    record.result = prior->result;
    record.started_at = prior->started_at ? prior->started_at : std::optional(adapter_time(task.started_at));
    record.completed_at = task.completed_at ? std::optional(adapter_time(*task.completed_at)) : prior->completed_at;
  }
  record.thread_id = projection.thread.id;
  record.driver = std::string(session.driver);
  record.provider_instance_id = run.provider_instance_id;
  record.provider_thread_id.reset();
  // Always rebuilt from the task id, even when the ids were derived from the tool-use id.
  record.native_task_ref = native(session.driver, task.task_id);
  record.status = task_status(task.status);
  record.origin = contract::SubagentOrigin::provider_native;
  record.created_by = contract::Actor::agent;
  record.updated_at = now;

  Ingested out;
  // The node is built under the record's owning run when the projection still has it, else under
  // the current run. The observation itself is always filed in the current run.
  if (prior == nullptr || prior->status != record.status) {
    const auto* owner_run = run_by_id(projection, record.run_id);
    if (auto made = node(projection, session, owner_run != nullptr ? *owner_run : run, record, std::nullopt)) {
      out.observations.push_back(
          contract::Observation::in_run(run, DomainEventBody::make<DomainEventType::node_updated>(std::move(*made))));
    }
  }
  if (prior == nullptr || *prior != record) {
    out.observations.push_back(
        contract::Observation::in_run(run, DomainEventBody::make<DomainEventType::subagent_updated>(std::move(record))));
  }
  return out;
}

// The task's entry is removed and, while the task is active, appended again at the end. Example:
// list [A, B] with A still running gives [B, A], which differs and is emitted; A completed gives
// [B]. Nothing is emitted without a provider thread or when the list comes out equal.
Ingested background_task(const contract::ThreadProjection& projection, const Session& session,
                         const contract::Run& run, const am::SubagentTask& task, time::DateTimeUtc now) {
  const auto* thread = projection::provider_thread(projection, session.provider_thread_id);
  if (thread == nullptr) return {};
  auto tasks = background(thread->pending_background_tasks, task.task_id);
  if (task_active(task.status)) {
    // The description falls back to the subagent type; both may be absent.
    auto description = task.description ? task.description : task.subagent_type;
    switch (task.kind) {
      case am::SubagentTask::Kind::shell:
        tasks.emplace_back(contract::pending_task::Command{task.task_id, std::move(description)});
        break;
      case am::SubagentTask::Kind::monitor:
        tasks.emplace_back(contract::pending_task::Monitor{task.task_id, std::move(description)});
        break;
      default:
        tasks.emplace_back(contract::pending_task::BackgroundTask{task.task_id, std::move(description)});
        break;
    }
  }
  if (tasks == thread->pending_background_tasks) return {};
  auto updated = *thread;
  updated.pending_background_tasks = std::move(tasks);
  updated.updated_at = now;
  Ingested out;
  out.observations.push_back(
      contract::Observation::in_run(run, DomainEventBody::make<DomainEventType::provider_thread_updated>(std::move(updated))));
  return out;
}

// Every alternative of the pending-task variant has a task_id, so one generic visitor reads it.
std::string_view task_id_of(const contract::PendingBackgroundTask& task) {
  return std::visit([](const auto& t) -> std::string_view { return t.task_id; },
                    static_cast<const contract::PendingBackgroundTask::variant&>(task));
}

}  // namespace

std::string subagent_id(std::string_view provider_thread_id, std::string_view key) {
  return ids::join("node", {"provider-thread", provider_thread_id, "subagent", key});
}

std::string child_thread_id(std::string_view provider_thread_id, std::string_view key) {
  return ids::join("thread", {"provider-thread", provider_thread_id, "subagent", key});
}

// Paused maps to idle and stopped to cancelled; a value outside the enumeration falls through to
// idle.
WorkStatus task_status(am::SubagentTask::Status status) noexcept {
  using S = am::SubagentTask::Status;
  switch (status) {
    case S::pending: return WorkStatus::pending;
    case S::running: return WorkStatus::running;
    case S::waiting: return WorkStatus::waiting;
    case S::paused: return WorkStatus::idle;
    case S::completed: return WorkStatus::completed;
    case S::failed: return WorkStatus::failed;
    case S::stopped: return WorkStatus::cancelled;
    case S::interrupted: return WorkStatus::interrupted;
  }
  return WorkStatus::idle;
}

// Idle and running both give running, which is also the fallback for a value outside the
// enumeration.
contract::ExecutionNodeStatus node_status(WorkStatus status) noexcept {
  using N = contract::ExecutionNodeStatus;
  switch (status) {
    case WorkStatus::idle:
    case WorkStatus::running: return N::running;
    case WorkStatus::pending: return N::pending;
    case WorkStatus::waiting: return N::waiting;
    case WorkStatus::completed: return N::completed;
    case WorkStatus::failed: return N::failed;
    case WorkStatus::cancelled: return N::cancelled;
    case WorkStatus::interrupted: return N::interrupted;
  }
  return N::running;
}

// Both tests run on each element before moving on, so the earliest element matching either wins;
// no match, or an empty span, gives null.
const contract::Subagent* known(std::span<const contract::Subagent> subagents, std::string_view provider_thread_id,
                                std::string_view key) {
  const auto id = subagent_id(provider_thread_id, key);
  for (const auto& subagent : subagents) {
    if (subagent.id == id) return &subagent;
    if (subagent.native_task_ref && subagent.native_task_ref->native_id == key) return &subagent;
  }
  return nullptr;
}

// The node hangs directly under the run's root node and never counts toward the run.
std::optional<contract::ExecutionNode> node(const contract::ThreadProjection& projection, const Session& session,
                                            const contract::Run& run, const contract::Subagent& subagent,
                                            std::optional<std::string_view> native_item_id) {
  if (!run.root_node_id) return std::nullopt;
  contract::ExecutionNode made;
  made.id = subagent.id;
  made.thread_id = projection.thread.id;
  made.root_node_id = *run.root_node_id;
  made.parent_node_id = run.root_node_id;
  made.run_id = run.id;
  made.provider_thread_id = std::string(session.provider_thread_id);
  // The provider turn comes from the run's active attempt; it stays unset when there is none or
  // the projection lacks it.
  if (run.active_attempt_id) {
    for (const auto& attempt : projection.attempts) {
      if (attempt.id == *run.active_attempt_id) {
        made.provider_turn_id = attempt.provider_turn_id;
        break;
      }
    }
  }
  // A given native item id wins. Without one (task events pass none) the reference is copied from
  // an existing node with the same id, so a rebuild from a task event keeps what a call item set.
  if (native_item_id) {
    made.native_item_ref = native(session.driver, *native_item_id);
  } else {
    for (const auto& existing : projection.nodes) {
      if (existing.id == subagent.id) {
        made.native_item_ref = existing.native_item_ref;
        break;
      }
    }
  }
  made.started_at = subagent.started_at;
  made.completed_at = subagent.completed_at;
  made.counts_for_run = false;
  made.status = node_status(subagent.status);
  made.kind = contract::ExecutionNodeKind::subagent;
  return made;
}

std::optional<std::string> text(const std::optional<boost::json::value>& value) {
  if (!value || value->is_null()) return std::nullopt;
  if (value->is_string()) return std::string(value->get_string());
  return boost::json::serialize(*value);
}

std::vector<contract::PendingBackgroundTask> background(std::span<const contract::PendingBackgroundTask> tasks,
                                                        std::string_view task_id) {
  std::vector<contract::PendingBackgroundTask> kept;
  for (const auto& task : tasks) {
    if (task_id_of(task) != task_id) kept.push_back(task);
  }
  return kept;
}

// Without a current run a task event records nothing.
Ingested task_event(const contract::ThreadProjection& projection, const Session& session, const am::SubagentTask& task,
                    time::DateTimeUtc now) {
  const auto* run = current_run(projection);
  if (run == nullptr) return {};
  if (task.kind == am::SubagentTask::Kind::agent) return subagent_task(projection, session, *run, task, now);
  return background_task(projection, session, *run, task, now);
}

// Unlike task events, the ids derive from the item id, and run and parent node always come from
// the given run. The prior record is looked up by item id, then by child id.
Call call_item(const contract::ThreadProjection& projection, const Session& session, const contract::Run& run,
               const am::Item& item, const am::item_body::Subagent& call, time::DateTimeUtc now) {
  const auto* prior = known(projection.subagents, session.provider_thread_id, item.id);
  if (prior == nullptr && call.child_id) prior = known(projection.subagents, session.provider_thread_id, *call.child_id);

  std::optional<std::string> prompt;
  std::optional<std::string> subagent_type;
  std::optional<std::string> description;
  // Arguments are read only from a JSON object; a member that is not a string keeps its JSON text,
  // so a number 3 gives "3".
  if (call.arguments && call.arguments->is_object()) {
    const auto& args = call.arguments->get_object();
    const auto member = [&](std::string_view name) -> std::optional<std::string> {
      const auto* found = args.if_contains(name);
      return found != nullptr ? text(*found) : std::nullopt;
    };
    prompt = member("prompt");
    subagent_type = member("subagent_type");
    description = member("description");
  }

  contract::Subagent record;
  record.id = prior != nullptr ? prior->id : subagent_id(session.provider_thread_id, item.id);
  record.child_thread_id =
      prior != nullptr ? prior->child_thread_id : std::optional(child_thread_id(session.provider_thread_id, item.id));
  record.thread_id = projection.thread.id;
  record.parent_node_id = run.root_node_id.value_or("");
  record.run_id = run.id;
  record.driver = std::string(session.driver);
  record.provider_instance_id = run.provider_instance_id;
  // A native task reference already on the prior record is kept over the child id.
  if (prior != nullptr && prior->native_task_ref) {
    record.native_task_ref = prior->native_task_ref;
  } else if (call.child_id) {
    record.native_task_ref = native(session.driver, *call.child_id);
  }
  // The prompt from the arguments wins, then the prior prompt, then an empty string.
  record.prompt = prompt ? *prompt : (prior != nullptr ? prior->prompt : std::string());
  // Title and progress prefer the prior record's values over the call's arguments.
  record.title = prior != nullptr && prior->title ? prior->title : subagent_type;
  if (prior != nullptr) record.model = prior->model;
  record.progress = prior != nullptr && prior->progress ? prior->progress : description;
  // The call's result wins; a call without one keeps the prior result.
  record.result = text(call.result);
  if (!record.result && prior != nullptr) record.result = prior->result;
  record.started_at =
      prior != nullptr && prior->started_at ? prior->started_at : std::optional(adapter_time(item.started_at));
  record.completed_at = item.completed_at ? std::optional(adapter_time(*item.completed_at))
                                          : (prior != nullptr ? prior->completed_at : std::nullopt);
  record.status = item_status(item.status);
  // A pending prior status is promoted to running, since the call is underway.
  if (item.status == am::ItemStatus::in_progress && prior != nullptr) {
    // While the call runs, the task events own the status.
    record.status = prior->status == WorkStatus::pending ? WorkStatus::running : prior->status;
  }
  record.origin = contract::SubagentOrigin::provider_native;
  record.created_by = contract::Actor::agent;
  record.updated_at = now;

  Call out;
  // The node row is emitted on every call item when the run has a root node, with the item id as
  // its native item reference. The body is returned even when no subagent row is.
  if (auto made = node(projection, session, run, record, std::string_view(item.id))) {
    out.rows.push_back(DomainEventBody::make<DomainEventType::node_updated>(std::move(*made)));
  }
  out.body = contract::SubagentBody{record.id,     contract::SubagentOrigin::provider_native,
                                    record.driver, record.provider_instance_id,
                                    record.child_thread_id, record.prompt,
                                    record.progress, record.result};
  if (prior == nullptr || *prior != record) {
    out.rows.push_back(DomainEventBody::make<DomainEventType::subagent_updated>(std::move(record)));
  }
  return out;
}

}  // namespace agent::engine::ingest::subagents
