/*
 * Decides "message.dispatch". It checks the context, turns a continuation that no longer matches
 * into a thread event that changes nothing, checks the id, resending, content and dispatch mode,
 * and hands steering of a run that is not completed to `queue::steer`. It then decides whether the
 * new run must wait behind others, resolves the provider and derives the run, attempt and node ids
 * from the next run ordinal. Events follow in a fixed order: thread update or unsettle, provider
 * thread, run, attempt, node, checkpoint scope, message, and, only for a run that starts now, the
 * user item with its "provider-turn.start" effect. A refusal from `queue::joined` comes after
 * thread events were emitted; the refused outcome discards them.
 */
#include "agent/engine/decide/message.hpp"

#include <fmt/format.h>

#include "agent/engine/checkpoints/checkpoints.hpp"
#include "agent/engine/context/context.hpp"
#include "agent/engine/contract/command.hpp"
#include "agent/engine/contract/projection.hpp"
#include "agent/engine/decide/closing.hpp"
#include "agent/engine/decide/queue.hpp"
#include "agent/engine/ids.hpp"
#include "agent/engine/limits/limits.hpp"
#include "agent/engine/projection/projection.hpp"
#include "base/text.hpp"

namespace agent::engine::decide {
namespace {

using contract::DomainEventType;
using contract::Run;
using contract::RunStatus;
using contract::ThreadProjection;
using MessageDispatch = contract::command::MessageDispatch;

// Whether a usage-limit continuation still matches the thread: its recovery is due now, names this
// run and this request, and the run ran on the thread's provider.
bool continuation_current(const ThreadProjection& projection, const MessageDispatch& command, time::DateTimeUtc now) {
  // Only a continuation that starts at once can still match; any other mode makes it stale.
  if (!std::holds_alternative<contract::dispatch::StartImmediately>(command.dispatch_mode)) return false;
  const contract::ThreadShell row = projection::shell(projection);
  if (!limits::continuation(row, now)) return false;
  // Dereferences the continuation run id without a check: the only caller tests that it is set
  // first.
  if (!row.limit_recovery || row.limit_recovery->run_id != *command.usage_limit_continuation_of_run_id) return false;
  if (row.limit_recovery->request_id != command.usage_limit_recovery_request_id) return false;
  const Run* run = projection::run(projection, *command.usage_limit_continuation_of_run_id);
  // The run must still exist in the projection and have run on the thread's current provider
  // instance.
  return run != nullptr && run->provider_instance_id == projection.thread.provider_instance_id;
}

contract::ConversationMessage message_of(const ThreadProjection& projection, const MessageDispatch& command,
                                         time::DateTimeUtc now) {
  // The message has no run or node yet; a new run sets them below, while steering receives it as
  // built here.
  contract::ConversationMessage message;
  message.id = command.message_id;
  message.thread_id = projection.thread.id;
  message.text = command.text;
  message.attachments = command.attachments;
  message.context = command.context;
  message.created_by = command.created_by;
  message.creation_source = command.creation_source;
  message.role = contract::MessageRole::user;
  message.streaming = false;
  message.created_at = now;
  message.updated_at = now;
  return message;
}

}  // namespace

std::expected<void, Rejection> message_dispatch(const ThreadProjection& projection, const MessageDispatch& command,
                                                const ProviderResolver& resolver, Draft& draft) {
  const time::DateTimeUtc now = draft.now();
  const contract::AppThread& thread = projection.thread;

  // The context is checked before the staleness test, so a bad context is refused even for a stale
  // continuation.
  if (command.context) {
    if (auto failure = context::validate(*command.context)) return invalid(std::move(*failure));
  }

  // A continuation that no longer matches is accepted and does nothing: the thread, unchanged.
  if (command.usage_limit_continuation_of_run_id && !continuation_current(projection, command, now)) {
    // The engine refuses a decision without events, so emitting the unchanged thread is what lets
    // a stale continuation be accepted.
    draft.emitter.emit<DomainEventType::thread_metadata_updated>(thread, EventContext::none());
    return {};
  }

  if (!valid_id(command.message_id)) return invalid("A message id is 1 to 80 letters, digits, or hyphens.");

  // A message may be sent again only when it was steered into a run it did not start.
  std::optional<time::DateTimeUtc> created_at;
  // A resend is accepted only when the message belongs to an existing run that some other message
  // started; the original creation time is then carried over to the new message.
  if (const contract::ConversationMessage* sent = projection::message(projection, command.message_id)) {
    const Run* run = sent->run_id ? projection::run(projection, *sent->run_id) : nullptr;
    if (run == nullptr || run->user_message_id == command.message_id)
      return invalid(fmt::format("Message {} was already sent.", command.message_id));
    created_at = sent->created_at;
  }

  // Text that trims to nothing counts as no text.
  if (base::trim(command.text).empty() && command.attachments.empty())
    return invalid("A message needs text or an attachment.");

  bool queue_after_active = false;
  if (std::holds_alternative<contract::dispatch::DeferStart>(command.dispatch_mode) ||
      std::holds_alternative<contract::dispatch::RestartActive>(command.dispatch_mode)) {
    return not_available("message.dispatch with this dispatchMode");
  }
  if (const auto* steer = std::get_if<contract::dispatch::SteerActive>(&command.dispatch_mode)) {
    const Run* target = projection::run(projection, steer->target_run_id);
    // Only a target that exists and is completed skips steering: such a message falls through and
    // starts a run of its own, with queue_after_active left false; a missing target still goes to
    // `queue::steer`.
    if (target == nullptr || target->status != RunStatus::completed) {
      return queue::steer(projection, draft, steer->target_run_id, message_of(projection, command, now),
                          contract::UserMessageInputIntent::steer);
    }
  } else {
    queue_after_active = std::holds_alternative<contract::dispatch::QueueAfterActive>(command.dispatch_mode);
  }

  bool queued = false;
  for (const Run& run : projection.runs) {
    // Any in-flight run makes the new run wait; with "queue after active" a run already queued
    // does too. With "start immediately", a queued run alone does not.
    if (contract::is_in_flight(run.status) || (queue_after_active && run.status == RunStatus::queued)) queued = true;
  }

  // The command's selection overrides the thread's; a different provider instance is refused as
  // not available.
  const contract::ModelSelection selection = command.model_selection.value_or(thread.model_selection);
  if (selection.instance_id != thread.provider_instance_id)
    return not_available("message.dispatch on another provider than the thread's");
  const std::optional<std::string> driver = resolver(selection.instance_id);
  // The resolver gives the instance's driver, or nothing when the instance is not configured.
  if (!driver) return invalid(fmt::format("The provider {} is not configured.", selection.instance_id));
  const EventContext instance = EventContext::instance(selection.instance_id);

  // One more than the last run in the list: runs ending at ordinal 4 give run 5; a thread without
  // runs starts at 1.
  const std::uint32_t ordinal = projection.runs.empty() ? 1 : projection.runs.back().ordinal + 1;
  const std::string run_id = ids::run(thread.id, ordinal);
  const std::string attempt_id = ids::run_attempt(run_id);
  const std::string root_node_id = ids::root_node(run_id);

  // The instance's main provider thread, made on first use.
  const contract::ProviderThread* found = projection::main_provider_thread(projection, selection.instance_id);
  contract::ProviderThread provider_thread;
  if (found == nullptr) {
    // Numbered by the count of provider threads plus one: with two existing, the new one is number
    // 3.
    provider_thread.id =
        ids::provider_thread(thread.id, static_cast<std::uint32_t>(projection.provider_threads.size() + 1));
    provider_thread.driver = *driver;
    provider_thread.provider_instance_id = selection.instance_id;
    provider_thread.app_thread_id = thread.id;
    provider_thread.status = contract::ProviderThreadStatus::not_loaded;
    // A waiting run does not become the provider thread's first or last run; those ordinals change
    // only for a run that starts now.
    if (!queued) {
      provider_thread.first_run_ordinal = ordinal;
      provider_thread.last_run_ordinal = ordinal;
    }
    provider_thread.created_at = now;
    provider_thread.updated_at = now;
  } else {
    provider_thread = *found;
    // For a waiting run the found thread is copied unchanged, so the provider-thread event below
    // is skipped.
    if (!queued) {
      provider_thread.last_run_ordinal = ordinal;
      provider_thread.updated_at = now;
    }
  }

  contract::AppThread copy = thread;
  copy.active_provider_thread_id = provider_thread.id;
  // A title seed applies only before the thread's first run, and a blank seed is ignored.
  if (command.title_seed && projection.runs.empty()) {
    const std::string_view seed = base::trim(*command.title_seed);
    if (!seed.empty()) copy.title = std::string(seed);
  }
  // Any pending usage-limit recovery ends with this message.
  copy.limit_recovery = std::nullopt;
  if (!thread.settled_override && !thread.settled_at) {
    // Compared before "updatedAt" is set, so the timestamp alone never produces an event.
    if (copy != thread) {
      copy.updated_at = now;
      draft.emitter.emit<DomainEventType::thread_metadata_updated>(std::move(copy), instance);
    }
  } else {
    // The thread is settled or has an override: both are cleared, and "unsettledAt" is stamped
    // unless the override was "active".
    if (thread.settled_override != contract::SettledOverride::active) copy.unsettled_at = now;
    copy.settled_override = std::nullopt;
    copy.settled_at = std::nullopt;
    if (copy != thread) {
      copy.updated_at = now;
      draft.emitter.emit<DomainEventType::thread_unsettled>(std::move(copy), instance);
    }
  }

  // Emitted for a newly made provider thread or one whose ordinals changed.
  if (found == nullptr || provider_thread != *found)
    draft.emitter.emit<DomainEventType::provider_thread_updated>(provider_thread, instance);

  Run run;
  run.id = run_id;
  run.ordinal = ordinal;
  run.thread_id = thread.id;
  run.provider_instance_id = selection.instance_id;
  run.model_selection = selection;
  run.user_message_id = command.message_id;
  run.provider_thread_id = provider_thread.id;
  run.root_node_id = root_node_id;
  run.active_attempt_id = attempt_id;
  run.requested_at = now;
  run.status = RunStatus::starting;
  if (queued) {
    // A waiting run is placed by `queue::joined`, which may change it or refuse it.
    auto placed = queue::joined(projection, std::move(run));
    if (!placed) return std::unexpected(std::move(placed.error()));
    run = std::move(*placed);
  }

  contract::RunAttempt attempt;
  attempt.id = attempt_id;
  attempt.run_id = run_id;
  attempt.root_node_id = root_node_id;
  attempt.provider_instance_id = selection.instance_id;
  attempt.provider_thread_id = provider_thread.id;
  attempt.attempt_ordinal = 1;
  attempt.reason = contract::RunAttemptReason::initial;
  attempt.status = contract::RunAttemptStatus::pending;

  // May yield no scope; the node names a scope and its event is emitted only when one exists.
  const std::optional<contract::CheckpointScope> scope = checkpoints::scope(thread.worktree_path, run, now);

  contract::ExecutionNode node;
  node.id = root_node_id;
  node.root_node_id = root_node_id;
  node.thread_id = thread.id;
  node.run_id = run_id;
  node.provider_thread_id = provider_thread.id;
  if (scope) node.checkpoint_scope_id = scope->id;
  node.kind = contract::ExecutionNodeKind::root_turn;
  node.status = contract::ExecutionNodeStatus::pending;
  node.counts_for_run = true;

  contract::ConversationMessage message = message_of(projection, command, now);
  message.run_id = run_id;
  message.node_id = root_node_id;
  // Keeps the first send's time for a resent message.
  if (created_at) message.created_at = *created_at;

  const EventContext in_run = EventContext::of_run(run);
  std::optional<contract::TurnItem> item;
  // Only a run that starts now gets its user item and turn-start effect; a waiting run gets
  // neither here.
  if (!queued)
    item = user_item(projection, message, run, std::nullopt, contract::UserMessageInputIntent::turn_start, now);

  // The run's events go after the thread and provider-thread events, in this order, so their
  // numbers follow it.
  draft.emitter.emit<DomainEventType::run_created>(run, in_run);
  draft.emitter.emit<DomainEventType::run_attempt_created>(std::move(attempt), in_run);
  draft.emitter.emit<DomainEventType::node_updated>(std::move(node), in_run);
  if (scope) draft.emitter.emit<DomainEventType::checkpoint_scope_created>(*scope, in_run);
  draft.emitter.emit<DomainEventType::message_updated>(std::move(message), in_run);
  if (item) {
    draft.emitter.emit<DomainEventType::turn_item_updated>(std::move(*item), in_run);
    // Keyed by the run id, so the effect id names the run whose turn it starts.
    draft.effects.push_back(effects::PendingEffect{
        effect_id(draft.command_id(), "provider-turn.start", run_id),
        draft.thread_id(),
        draft.command_id(),
        effects::request::ProviderTurnStart{run_id},
    });
  }
  return {};
}

}  // namespace agent::engine::decide
