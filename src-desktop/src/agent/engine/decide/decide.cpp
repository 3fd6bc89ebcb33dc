/*
 * Decides each command against the thread's projection. decide refuses commands on a provider-made
 * subagent thread except metadata updates. It creates a thread only when no projection exists and
 * refuses archive and unarchive as not available. Every other kind goes to on_thread, which
 * switches on the command type to the local decisions here or to those of closing, queue, respond,
 * settle, links and message. A decision either returns a Rejection from invalid or emits events
 * and effects into the Draft. decide finishes the draft only when the step succeeded, so a refused
 * step commits nothing it emitted.
 */
#include "agent/engine/decide/decide.hpp"

#include <fmt/format.h>

#include "agent/engine/contract/command.hpp"
#include "agent/engine/contract/projection.hpp"
#include "agent/engine/decide/closing.hpp"
#include "agent/engine/decide/links.hpp"
#include "agent/engine/decide/message.hpp"
#include "agent/engine/decide/queue.hpp"
#include "agent/engine/decide/respond.hpp"
#include "agent/engine/decide/settle.hpp"
#include "agent/engine/limits/limits.hpp"
#include "agent/engine/projection/projection.hpp"
#include "base/text.hpp"

namespace agent::engine::decide {
namespace {

namespace command = contract::command;
using contract::AppThread;
using contract::DomainEventType;
using contract::ThreadProjection;

using Step = std::expected<void, Rejection>;

// The shared refusal when a command would leave the thread unchanged.
constexpr std::string_view nothing_to_change = "Nothing to change.";

// A thread that a provider created as a subagent; decide refuses changes to it except metadata
// updates.
bool read_only(const ThreadProjection& projection) {
  const AppThread& thread = projection.thread;
  return thread.lineage.relationship_to_parent == contract::ThreadRelationship::subagent &&
         thread.creation_source == contract::CreationSource::provider;
}

Step thread_create(const command::ThreadCreate& c, const ProviderResolver& resolver, Draft& draft) {
  // Checks run in order and the first failure is the refusal.
  if (!valid_id(c.thread_id)) return invalid("A thread id is 1 to 80 letters, digits, or hyphens.");
  const std::string_view title = base::trim(c.title);
  if (title.empty()) return invalid("A thread needs a title.");
  // A path counts as absolute only when it starts with '/'.
  if (!c.worktree_path.starts_with('/')) return invalid("A thread needs the absolute path of its worktree.");
  // The resolver returning a falsy value for the instance id means the provider is not configured.
  if (!resolver(c.model_selection.instance_id))
    return invalid(fmt::format("The provider {} is not configured.", c.model_selection.instance_id));

  AppThread thread;
  thread.id = c.thread_id;
  thread.title = std::string(title);
  thread.created_by = c.created_by;
  thread.creation_source = c.creation_source;
  thread.model_selection = c.model_selection;
  thread.runtime_mode = c.runtime_mode;
  thread.interaction_mode = c.interaction_mode;
  thread.worktree_path = c.worktree_path;
  thread.branch = c.branch;
  thread.provider_instance_id = c.model_selection.instance_id;
  // A new thread is the root of its own lineage.
  thread.lineage.root_thread_id = c.thread_id;
  thread.created_at = draft.now();
  thread.updated_at = draft.now();
  draft.emitter.emit<DomainEventType::thread_created>(std::move(thread),
                                                      EventContext::instance(c.model_selection.instance_id));
  return {};
}

// Whether a limit recovery set by the user still names the thread's last run and its reset time.
bool recovery_matches(const ThreadProjection& projection, const contract::LimitRecoveryUpdate& update) {
  // auto_resume is optional; an absent value never matches.
  if (!update.auto_resume) return false;
  const contract::ThreadShell row = projection::shell(projection);
  // The update must name the shell's current latest run and reset time, and the run must have used
  // the thread's current provider instance. A stale update is refused with
  // agent_limit_recovery_changed.
  if (!limits::recoverable(row)) return false;
  if (row.latest_run_id != update.run_id) return false;
  if (row.usage_limit_reset_at != update.reset_at) return false;
  const contract::Run* run = projection::run(projection, update.run_id);
  return run != nullptr && run->provider_instance_id == projection.thread.provider_instance_id;
}

Step metadata_update(const ThreadProjection& projection, const command::MetadataUpdate& c, Draft& draft) {
  // Each present field edits a copy; absent fields keep their current values.
  AppThread copy = projection.thread;
  if (c.title) {
    const std::string_view title = base::trim(*c.title);
    if (title.empty()) return invalid("A thread needs a title.");
    copy.title = std::string(title);
  }
  if (c.branch) {
    const std::string_view branch = base::trim(*c.branch);
    if (branch.empty()) return invalid("A branch needs a name.");
    copy.branch = std::string(branch);
  }
  if (c.limit_recovery) {
    // A present but empty limit_recovery clears the recovery.
    if (!*c.limit_recovery) {
      copy.limit_recovery = std::nullopt;
    } else {
      const contract::LimitRecoveryUpdate& update = **c.limit_recovery;
      if (!recovery_matches(projection, update)) return invalid("agent_limit_recovery_changed");
      // The recovery records the command that set it.
      copy.limit_recovery = contract::LimitRecovery{c.command_id, update.run_id, update.reset_at, *update.auto_resume};
    }
  }
  // Compared before the time stamp changes, so a command whose trimmed values equal the current
  // ones is refused.
  if (copy == projection.thread) return invalid(std::string(nothing_to_change));
  copy.updated_at = draft.now();
  draft.emitter.emit<DomainEventType::thread_metadata_updated>(std::move(copy), EventContext::none());
  return {};
}

// The member pointer lets one template serve both the runtime mode and the interaction mode; K
// picks the event type.
template <DomainEventType K, class Mode>
Step mode_set(const ThreadProjection& projection, Mode AppThread::*field, Mode mode, Draft& draft) {
  if (projection.thread.*field == mode) return invalid(std::string(nothing_to_change));
  AppThread copy = projection.thread;
  copy.*field = mode;
  copy.updated_at = draft.now();
  draft.emitter.emit<K>(std::move(copy), EventContext::none());
  return {};
}

// A run under way or waiting in the queue, a pending request, or background work that holds the thread.
bool busy(const ThreadProjection& projection) {
  for (const contract::Run& run : projection.runs) {
    // A queued run counts as busy, as well as one in flight.
    if (contract::is_in_flight(run.status) || run.status == contract::RunStatus::queued) return true;
  }
  for (const contract::RuntimeRequest& request : projection.runtime_requests) {
    if (request.status == contract::RuntimeRequestStatus::pending) return true;
  }
  return projection::holds_background_work(projection);
}

Step model_selection_set(const ThreadProjection& projection, const command::ModelSelectionSet& c,
                         const ProviderResolver& resolver, Draft& draft) {
  const contract::ModelSelection& selection = c.model_selection;
  const AppThread& thread = projection.thread;
  // On the same provider only the selection changes, and no busy check applies.
  if (selection.instance_id == thread.provider_instance_id) {
    if (selection == thread.model_selection) return invalid(std::string(nothing_to_change));
    AppThread copy = thread;
    copy.model_selection = selection;
    copy.updated_at = draft.now();
    draft.emitter.emit<DomainEventType::thread_model_selection_updated>(std::move(copy), EventContext::none());
    return {};
  }

  // Switching provider requires an idle thread and a provider the resolver knows.
  if (busy(projection)) return invalid("agent_provider_switch_busy");
  if (!resolver(selection.instance_id)) return invalid("agent_provider_unavailable");
  AppThread copy = thread;
  copy.provider_instance_id = selection.instance_id;
  // The switch drops the limit recovery and the active provider thread. It then adopts the new
  // instance's main provider thread when the projection has one.
  copy.limit_recovery = std::nullopt;
  copy.active_provider_thread_id = std::nullopt;
  if (const contract::ProviderThread* main = projection::main_provider_thread(projection, selection.instance_id))
    copy.active_provider_thread_id = main->id;
  // Every provider session of the thread gets a detach effect.
  for (const contract::ProviderSession& session : projection.provider_sessions)
    draft.effects.push_back(detach_effect(draft.command_id(), draft.thread_id(), session.id));
  // This refusal comes after effects were pushed, but decide drops the whole draft on a refusal,
  // so none of them is committed.
  if (selection == copy.model_selection) return invalid(std::string(nothing_to_change));
  copy.model_selection = selection;
  copy.updated_at = draft.now();
  draft.emitter.emit<DomainEventType::thread_provider_switched>(std::move(copy), EventContext::none());
  return {};
}

Step session_detach(const ThreadProjection& projection, const command::ProviderSessionDetach& c, Draft& draft) {
  const contract::ProviderSession* found = nullptr;
  for (const contract::ProviderSession& session : projection.provider_sessions) {
    if (session.id == c.provider_session_id) {
      found = &session;
      break;
    }
  }
  // Only a session in this thread's projection can be detached.
  if (found == nullptr) {
    return invalid(fmt::format("Provider session {} does not belong to thread {}.", c.provider_session_id,
                               c.thread_id));
  }
  draft.emitter.emit<DomainEventType::provider_session_detached>(
      contract::ProviderSessionDetached{c.provider_session_id, draft.now(), c.reason},
      EventContext::instance(found->provider_instance_id));
  draft.effects.push_back(detach_effect(draft.command_id(), draft.thread_id(), c.provider_session_id));
  return {};
}

// The decision of a command that needs the thread's projection.
Step on_thread(const ThreadProjection& projection, const contract::AgentCommand& command,
               const ProviderResolver& resolver, Draft& draft) {
  using T = contract::CommandType;
  switch (command.type()) {
    case T::thread_settle:
      return decide_settle(projection, std::get<command::ThreadSettle>(command), draft);
    case T::thread_auto_settle:
      return decide_auto_settle(projection, std::get<command::ThreadAutoSettle>(command), draft);
    case T::thread_unsettle:
      return decide_unsettle(projection, std::get<command::ThreadUnsettle>(command), draft);
    case T::thread_pull_request_link:
      return decide_pull_request_link(projection, std::get<command::PullRequestLink>(command), draft);
    case T::thread_pull_request_unlink:
      return decide_pull_request_unlink(projection, std::get<command::PullRequestUnlink>(command), draft);
    case T::thread_pull_request_link_sync:
      return decide_pull_request_sync(projection, std::get<command::PullRequestLinkSync>(command), draft);
    case T::thread_metadata_update:
      return metadata_update(projection, std::get<command::MetadataUpdate>(command), draft);
    case T::thread_runtime_mode_set:
      return mode_set<DomainEventType::thread_runtime_mode_updated>(
          projection, &AppThread::runtime_mode, std::get<command::RuntimeModeSet>(command).runtime_mode, draft);
    case T::thread_interaction_mode_set:
      return mode_set<DomainEventType::thread_interaction_mode_updated>(
          projection, &AppThread::interaction_mode, std::get<command::InteractionModeSet>(command).interaction_mode,
          draft);
    case T::thread_model_selection_set:
      return model_selection_set(projection, std::get<command::ModelSelectionSet>(command), resolver, draft);
    case T::provider_session_detach:
      return session_detach(projection, std::get<command::ProviderSessionDetach>(command), draft);
    case T::message_dispatch:
      return message_dispatch(projection, std::get<command::MessageDispatch>(command), resolver, draft);
    case T::run_interrupt: {
      const auto& c = std::get<command::RunInterrupt>(command);
      // holdQueue defaults to false when absent.
      return run_interrupt(projection, draft, c.run_id, c.hold_queue.value_or(false));
    }
    case T::queued_message_promote_to_steer: {
      const auto& c = std::get<command::PromoteToSteer>(command);
      return queue::promote_to_steer(projection, draft, c.queued_run_id, c.target_run_id);
    }
    case T::queue_resume: {
      const auto& c = std::get<command::QueueResume>(command);
      return queue::resume(projection, draft, c.run_id);
    }
    case T::queued_run_reorder: {
      const auto& c = std::get<command::QueuedRunReorder>(command);
      return queue::reorder(projection, draft, c.run_id, c.before_run_id);
    }
    case T::queued_run_cancel:
      return queue::cancel(projection, draft, std::get<command::QueuedRunCancel>(command).run_id);
    case T::queued_run_edit: {
      const auto& c = std::get<command::QueuedRunEdit>(command);
      return queue::edit(projection, draft, c.run_id, c.text, c.attachments.has_value(), c.context);
    }
    case T::runtime_request_respond:
      return decide_respond(projection, std::get<command::RuntimeRequestRespond>(command), draft);
    // These kinds reach on_thread only by mistake; they fall through to not_available.
    case T::thread_create:
    case T::thread_archive:
    case T::thread_unarchive:
      break;  // decided without a projection, by `decide`
  }
  return not_available(std::string(command.type_name()));
}

}  // namespace

Outcome decide(const std::optional<contract::ThreadProjection>& projection, const contract::AgentCommand& command,
               const ProviderResolver& resolver, time::DateTimeUtc now) {
  using T = contract::CommandType;
  const T type = command.type();
  // The metadata update is exempt, so a read-only thread can still have its metadata changed. Any
  // other command on such a thread, even thread_create, gets this refusal first.
  if (projection && type != T::thread_metadata_update && read_only(*projection))
    return invalid("A subagent's thread is read-only. Open its parent thread.");

  Draft draft(command.command_id(), command.thread_id(), now);
  Step step;
  switch (type) {
    case T::thread_create:
      // Creating a thread that already has a projection is refused.
      if (projection) return invalid(fmt::format("Thread {} already exists.", command.thread_id()));
      step = thread_create(std::get<command::ThreadCreate>(command), resolver, draft);
      break;
    case T::thread_archive:
    case T::thread_unarchive:
      return not_available(std::string(command.type_name()));
    default:
      if (!projection) return invalid(fmt::format("Thread {} does not exist.", command.thread_id()));
      step = on_thread(*projection, command, resolver, draft);
  }
  // On a refusal the draft is discarded with its events and effects.
  if (!step) return std::unexpected(std::move(step.error()));
  return std::move(draft).finish();
}

}  // namespace agent::engine::decide
